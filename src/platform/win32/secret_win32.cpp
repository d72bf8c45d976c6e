/*
 * Seals and opens bytes through the system's data protection, with both directions built alike:
 * the input is lent as a blob, the system allocates the output, and take_blob turns that into a
 * string. Both pass the same entropy, or none for an empty scope, since opening needs what sealing
 * used.
 */
#include "platform/win32/secret_win32.h"

#include <windows.h>
// windows.h first: dpapi.h uses its types.
#include <dpapi.h>

#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace {

constexpr std::string_view UNPROTECT_FAILED = "数据无法解密";

DATA_BLOB blob_of(std::string_view bytes) {
  // The blob borrows the bytes, which must outlive the call it is given to; the cast only
  // satisfies its non-const pointer.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string take_blob(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // After unprotect this buffer holds the plain text, so it is wiped before it is freed.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

}  // namespace

Result<std::string> Win32Secret::protect(std::string_view plain) {
  // Keeps the size within the blob's 32-bit count, which blob_of casts to.
  if (plain.size() > MAXDWORD / 2) return fail("无法加密: 数据过大");
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB entropy = blob_of(scope_);
  DATA_BLOB out{};
  // No prompt may ever appear: the program protects keys while it saves settings.
  if (!CryptProtectData(&in, L"Vorrel", scope_.empty() ? nullptr : &entropy, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(win32_error("无法加密", GetLastError()));
  return take_blob(out);
}

Result<std::string> Win32Secret::unprotect(std::string_view sealed) {
  if (sealed.empty() || sealed.size() > MAXDWORD / 2) return fail(std::string(UNPROTECT_FAILED));
  DATA_BLOB in = blob_of(sealed);
  DATA_BLOB entropy = blob_of(scope_);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, scope_.empty() ? nullptr : &entropy, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(win32_error(std::string(UNPROTECT_FAILED), GetLastError()));
  return take_blob(out);
}

}  // namespace vorrel::platform::win32
