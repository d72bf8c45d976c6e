#pragma once
// What a sanitizer build changes for tests that bound time or memory: the program
// runs several times slower, and the process keeps shadow memory beside its own.
// The normal build keeps every bound as written.

namespace vorrel::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool UNDER_SANITIZER = true;
// ThreadSanitizer: 5–15 times slower; every 8 bytes of the program's memory have
// 32 bytes of shadow and more of metadata.
inline constexpr int SANITIZER_SLOWDOWN = 15;
inline constexpr int SANITIZER_RSS_FACTOR = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr bool UNDER_SANITIZER = true;
// AddressSanitizer: about 2 times slower; freed memory is held back in a quarantine
// and every block has red zones around it.
inline constexpr int SANITIZER_SLOWDOWN = 4;
inline constexpr int SANITIZER_RSS_FACTOR = 4;
#else
inline constexpr bool UNDER_SANITIZER = false;
inline constexpr int SANITIZER_SLOWDOWN = 1;
inline constexpr int SANITIZER_RSS_FACTOR = 1;
#endif

}  // namespace vorrel::test
