#pragma once
// Libraries that only some features use, loaded the first time one of them is needed
// rather than by the system's loader before the program starts: every library mapped
// at start delays the window. A library once loaded stays for the life of the process
// (toolkits cannot be unloaded safely). Any thread.
#include <initializer_list>
#include <string>
#include <type_traits>

#include "base/error.h"

namespace vorrel::platform {

// A loaded library; symbols are looked up by name.
class Library {
 public:
  Library() = default;
  // The address of the symbol `name`; an error naming it and the library when absent.
  Result<void*> symbol(const char* name) const;
  // Looks up each of `names` into `out` (same order, same count); the first missing
  // one fails the whole lookup.
  template <class... Fns>
  Result<void> symbols(std::initializer_list<const char*> names, Fns*&... out) const {
    auto it = names.begin();
    Result<void> status;
    auto one = [&](auto*& fn) {
      if (!status) return;
      auto p = symbol(*it++);
      if (!p) {
        status = fail(p.error());
        return;
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(*p);
    };
    (one(out), ...);
    return status;
  }
  const std::string& name() const { return name_; }

 private:
  friend Result<Library> load_library(const std::string& file);
  void* handle_ = nullptr;
  std::string name_;
};

// Loads a system library by its file name (as the system's loader finds it, e.g.
// "libcurl.so.4" or "bcrypt.dll") or a path. The error says which library is missing and why, so that
// a package that is not installed can be named.
Result<Library> load_library(const std::string& file);

// One of the program's own modules (a library built with it that holds the code on top
// of a large library), by its name without the system's suffix ("vorrel-pdf" is the
// file vorrel-pdf.so or vorrel-pdf.dll; a name that ends in the suffix already is taken
// as it is): looked for next to the running program, then where the build put it.
Result<Library> load_program_module(const std::string& name);

// libcurl, the HTTP client: the system's own where the system has one (Linux's
// libcurl.so.4), else the program's module vorrel-curl built from curl's sources
// (Windows, with Schannel for TLS).
Result<Library> load_curl_library();

// The file name of the program's module `name` on this system.
std::string program_module_file(const std::string& name);

}  // namespace vorrel::platform
