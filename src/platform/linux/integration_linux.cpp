/*
 * Registers the program with the desktop by writing desktop entries and editing mimeapps.list
 * under the XDG folders. The entries are built by entry_text around a path quoted by exec_quote,
 * and write_file puts them in place, creating folders as needed. Link handling spans two files,
 * the handler entry and the default in mimeapps.list, so set_url_scheme changes them one after the
 * other and stops at the first failure.
 */
#include "platform/linux/integration_linux.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace vorrel::platform {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path("/");
}

fs::path xdg_dir(const char* var, const fs::path& fallback) {
  const char* v = std::getenv(var);
  if (v && *v && fs::path(v).is_absolute()) return v;
  return fallback;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whole-file writes go through a temporary file in the same folder.
Result<void> write_file(const fs::path& p, const std::string& text, const std::string& message) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail(Error::with_cause(message, ec.message()));
  fs::path tmp = p;
  tmp += ".tmp";
  {
    // The inner block closes the stream before the rename, so the file moved into place has
    // nothing left in a buffer.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // A stream can fail without setting errno; EIO then stands in for 0, which would read as
    // success.
    if (!out) return fail(errno_error(message, errno ? errno : EIO));
  }
  // Replaces the old file in one step: a reader finds either the old text or the new one, not half
  // of it.
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(Error::with_cause(message, ec.message()));
  }
  return {};
}

Result<void> remove_file(const fs::path& p, const std::string& message) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::with_cause(message, ec.message()));
  return {};
}

std::string entry_text(const std::string& exec, const std::string& extra) {
  return "[Desktop Entry]\nType=Application\nName=Vorrel\nComment=剪贴板 AI 增强\nExec=" + exec + "\nTerminal=false\n" +
         extra;
}

}  // namespace

fs::path config_home() { return xdg_dir("XDG_CONFIG_HOME", home_dir() / ".config"); }
fs::path data_home() { return xdg_dir("XDG_DATA_HOME", home_dir() / ".local" / "share"); }

std::string exec_quote(const std::string& path) {
  // Inside double quotes the Exec key reserves ", `, $ and \; the string-value level
  // then doubles every backslash once more.
  std::string q = "\"";
  // For example /a$b becomes "/a\\$b", and 5% becomes 5%% because a lone % would start a field
  // code. A backslash comes out as four: escaped once for the quotes, then both doubled.
  for (char c : path) {
    if (c == '\\') {
      q += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    if (c == '%') {
      q += "%%";
      continue;
    }
    q += c;
  }
  return q + "\"";
}

std::string with_default_handler(const std::string& mimeapps, const std::string& mime, const std::string& entry) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < mimeapps.size()) {
    size_t nl = mimeapps.find('\n', start);
    if (nl == std::string::npos) nl = mimeapps.size();
    lines.push_back(mimeapps.substr(start, nl - start));
    start = nl + 1;
  }
  // Walks the lines once. With an entry given, the first line for mime in [Default Applications]
  // is replaced and later duplicates are dropped; if there is none, the new line goes in before
  // the next section header or at the end. Other sections are copied, so the same key under [Added
  // Associations] survives.
  std::string out;
  bool in_defaults = false, placed = false, saw_section = false;
  // The = is part of the key, so a/b does not match a line for a/bc.
  const std::string key = mime + "=";
  for (const std::string& line : lines) {
    if (!line.empty() && line.front() == '[') {
      if (in_defaults && !placed && !entry.empty()) {
        out += key + entry + "\n";
        placed = true;
      }
      in_defaults = line == "[Default Applications]";
      saw_section = saw_section || in_defaults;
      out += line + "\n";
      continue;
    }
    if (in_defaults && line.rfind(key, 0) == 0) {
      if (!entry.empty() && !placed) {
        out += key + entry + "\n";
        placed = true;
      }
      continue;
    }
    out += line + "\n";
  }
  if (!entry.empty() && !placed) {
    // Text that ended inside the section takes the line directly; otherwise, as with empty text,
    // the header has to come first.
    if (!in_defaults) {
      if (!out.empty() && out.back() != '\n') out += "\n";
      out += "[Default Applications]\n";
    }
    out += key + entry + "\n";
  }
  (void)saw_section;
  return out;
}

Result<void> LinuxIntegration::set_autostart(bool on) {
  fs::path file = config_home() / "autostart" / "Vorrel.desktop";
  if (!on) return remove_file(file, "写入启动项失败");
  return write_file(file, entry_text(exec_quote(exe_.string()), "X-GNOME-Autostart-enabled=true\n"), "写入启动项失败");
}

Result<void> LinuxIntegration::set_url_scheme(bool on) {
  fs::path entry = data_home() / "applications" / URL_HANDLER_ENTRY;
  fs::path mimeapps = config_home() / "mimeapps.list";
  std::error_code ec;
  std::string list = fs::exists(mimeapps, ec) ? read_text(mimeapps) : std::string();
  if (!on) {
    if (auto r = remove_file(entry, "删除协议注册失败"); !r) return r;
    if (list.empty()) return {};
    std::string updated = with_default_handler(list, URL_SCHEME_MIME, "");
    if (updated == list) return {};
    return write_file(mimeapps, updated, "删除协议注册失败");
  }
  // %u is added after quoting, because exec_quote would double its % and the link would not be
  // passed on.
  std::string text =
      entry_text(exec_quote(exe_.string()) + " %u", "NoDisplay=true\nMimeType=" + std::string(URL_SCHEME_MIME) + ";\n");
  // 11 is the length of Name=Vorrel, which entry_text writes into each entry, so find has a hit.
  text.replace(text.find("Name=Vorrel"), 11, "Name=Vorrel 任务库");
  if (auto r = write_file(entry, text, "写入协议注册表值失败"); !r) return r;
  // Done last, so that the default names an entry that is already there.
  return write_file(mimeapps, with_default_handler(list, URL_SCHEME_MIME, URL_HANDLER_ENTRY), "写入协议注册表值失败");
}

Result<void> LinuxIntegration::ensure_app_identity() {
  fs::path file = data_home() / "applications" / "Vorrel.desktop";
  std::error_code ec;
  // An entry that is there already stays as it is, whatever it starts.
  if (fs::exists(file, ec)) return {};
  return write_file(file, entry_text(exec_quote(exe_.string()), "Categories=Utility;\n"), "创建桌面入口失败");
}

}  // namespace vorrel::platform
