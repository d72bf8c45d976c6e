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
