// Libraries loaded on first use on Windows: LoadLibraryExW, the program's modules
// from the program's own folder (never from the working folder or PATH).
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/win32/text_win32.h"

#ifndef VORREL_MODULE_DIR
#define VORREL_MODULE_DIR ""
#endif

namespace vorrel::platform {

Result<void*> Library::symbol(const char* name) const {
  void* p = handle_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)) : nullptr;
  if (!p)
    return fail(Error::with_cause("库 " + name_ + " 中缺少 " + name,
                                  handle_ ? win32::win32_text(GetLastError()) : std::string("库未加载")));
  return p;
}

Result<Library> load_library(const std::string& file) {
  std::filesystem::path p = utf8_path(file);
  // A bare name is a system library: only the system folder is searched, so a file
  // of that name in the working folder is never loaded. A path is loaded with its
  // own folder searched for what it needs.
  DWORD flags = p.has_parent_path() ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                                    : LOAD_LIBRARY_SEARCH_SYSTEM32;
  if (p.has_parent_path()) p = std::filesystem::absolute(p);
  HMODULE h = LoadLibraryExW(p.c_str(), nullptr, flags);
  if (!h) return fail(Error::with_cause("无法加载库 " + file, win32::win32_text(GetLastError())));
  Library lib;
  lib.handle_ = h;
  lib.name_ = file;
  return lib;
}

Result<Library> load_curl_library() { return load_program_module("vorrel-curl"); }

std::string program_module_file(const std::string& name) { return name.ends_with(".dll") ? name : name + ".dll"; }

Result<Library> load_program_module(const std::string& name) {
  namespace fs = std::filesystem;
  const std::string file_name = program_module_file(name);
  std::error_code ec;
  auto self = executable_path();
  fs::path beside = self ? self->parent_path() / utf8_path(file_name) : fs::path();
  if (!beside.empty() && fs::exists(beside, ec)) return load_library(path_text(beside));
  const fs::path built = utf8_path(VORREL_MODULE_DIR) / utf8_path(file_name);
  if (*VORREL_MODULE_DIR && fs::exists(built, ec)) return load_library(path_text(built));
  return fail(
      Error::with_cause("无法加载模块 " + file_name, "程序目录中没有该文件: " + path_text(beside.parent_path())));
}

}  // namespace vorrel::platform
