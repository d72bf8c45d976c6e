/*
 * Opens shared libraries with dlopen and looks up symbols in them, turning dlerror texts into the
 * program's errors. The specific loaders end in load_library; a program module is looked for
 * beside the running executable first, then in the folder set at build time.
 */
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "platform/library.h"

#ifndef VORREL_MODULE_DIR
#define VORREL_MODULE_DIR ""
#endif

namespace vorrel::platform {

namespace {

std::string last_dl_error() {
  const char* e = dlerror();
  return e ? e : "?";
}

}  // namespace

Result<void*> Library::symbol(const char* name) const {
  // Clears an error left by an earlier call, so the text read after dlsym belongs to this lookup.
  dlerror();
  void* p = handle_ ? dlsym(handle_, name) : nullptr;
  if (!p) return fail(Error::with_cause("库 " + name_ + " 中缺少 " + name, handle_ ? last_dl_error() : "库未加载"));
  return p;
}

Result<Library> load_library(const std::string& file) {
  // Local: the library's symbols serve only the lookups made through it.
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return fail(Error::with_cause("无法加载库 " + file, last_dl_error()));
  Library lib;
  lib.handle_ = h;
  lib.name_ = file;
  return lib;
}

Result<Library> load_curl_library() { return load_library("libcurl.so.4"); }

std::string program_module_file(const std::string& name) { return name.ends_with(".so") ? name : name + ".so"; }

Result<Library> load_program_module(const std::string& name) {
  namespace fs = std::filesystem;
  const std::string file_name = program_module_file(name);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Stays empty when the link cannot be read, which skips this place and leaves only the
  // build-time folder.
  fs::path beside = ec ? fs::path() : self.parent_path() / file_name;
  if (!beside.empty() && fs::exists(beside, ec)) return load_library(beside.string());
  const fs::path built = fs::path(VORREL_MODULE_DIR) / file_name;
  // With an empty folder, built would be relative to the working folder, so it is not tried.
  if (*VORREL_MODULE_DIR && fs::exists(built, ec)) return load_library(built.string());
  return fail(Error::with_cause("无法加载模块 " + file_name, "程序目录中没有该文件: " + beside.parent_path().string()));
}

}  // namespace vorrel::platform
