#pragma once
// setenv and unsetenv, which the tests use to edit their own environment, on top of
// the C runtime's _putenv_s (the Windows C runtime has neither).
#ifdef __cplusplus
#include <cstdlib>
#else
#include <stdlib.h>
#endif

static inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value);
}

// An empty value removes the variable.
static inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

#ifdef __cplusplus
// A path's own characters as the value (std::filesystem::path::c_str() is wide here).
static inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  wchar_t wide_name[256];
  size_t i = 0;
  for (; name[i] && i + 1 < sizeof(wide_name) / sizeof(wide_name[0]); ++i) wide_name[i] = static_cast<wchar_t>(name[i]);
  wide_name[i] = L'\0';
  return _wputenv_s(wide_name, value);
}
#endif
