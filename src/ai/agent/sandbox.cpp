/*
 * Decides whether a path lies inside the permitted folders and whether a shell command looks
 * destructive. allowed_roots puts the workspace first, and resolve_in_sandbox relies on that order
 * to place relative paths. It resolves links and ".." through the file system before path_within
 * compares components, so the comparison sees real locations. The command check is separate and
 * works on the text alone.
 */
#include "ai/agent/sandbox.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "base/text.h"

namespace vorrel {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> out_of_bounds(const std::string& path) {
  return fail(fmt::format("路径越界（仅允许工作区与授权目录内）: {}", path));
}

// The components of a path, without empty and "." ones.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    // A trailing separator yields an empty last component; kept, it would make the root "/a/b/"
    // longer than the path "/a/b" and the match would fail.
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<fs::path> allowed_roots(const std::vector<fs::path>& dirs, const fs::path& workspace) {
  std::vector<fs::path> roots;
  roots.reserve(dirs.size() + 1);
  roots.push_back(workspace);
  roots.insert(roots.end(), dirs.begin(), dirs.end());
  return roots;
}

bool path_within(const fs::path& path, const fs::path& root) {
  // An empty or "." root has no components and would match anything; this keeps it from matching
  // an absolute path.
  if (path.is_absolute() != root.is_absolute()) return false;
  auto p = components(path);
  auto r = components(root);
  if (r.size() > p.size()) return false;
  // Whole components are compared, so "/work/ab" is not within "/work/a", although the text starts
  // alike.
  for (size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

Result<fs::path> resolve_in_sandbox(const std::string& path, const std::vector<fs::path>& roots, bool for_write) {
  fs::path written(path);
  fs::path candidate = written.is_absolute() || roots.empty() ? written : roots.front() / written;

  std::error_code ec;
  fs::path resolved;
  fs::path name;
  if (!for_write) {
    // Needs an existing file, and follows links, so a link in the workspace that points elsewhere
    // is judged by its target.
    resolved = fs::canonical(candidate, ec);
  } else {
    // The last component counts as the file name the way a path reads: trailing
    // separators and "." pieces do not make one, and ".." is none.
    std::string text = candidate.generic_string();
    // "/w/out/./" loses "/", then "/.", and becomes "/w/out", with the name "out" and the parent
    // "/w". The size limits leave "/" and "/." for the check below.
    for (;;) {
      if (text.size() > 1 && text.back() == '/') {
        text.pop_back();
      } else if (text.size() > 2 && text.ends_with("/.")) {
        text.resize(text.size() - 2);
      } else {
        break;
      }
    }
    fs::path trimmed(text);
    if (text == "/" || text == "/." || !trimmed.has_parent_path() || trimmed.parent_path() == trimmed)
      return fail("路径无父目录");
    name = trimmed.filename();
    // The name is joined on after the bounds check, so a ".." here would lead above the folder
    // that was checked.
    if (name.empty() || name == "." || name == "..") return fail("路径无文件名");
    // The file may not exist yet, so only its parent is resolved, and that must exist.
    resolved = fs::canonical(trimmed.parent_path(), ec);
  }
  if (ec) return fail(fmt::format("路径无效: {}", path));

  for (const auto& root : roots) {
    std::error_code rec;
    // `resolved` has no links left, so a root reached through a link would not match unless it is
    // resolved too. A root that cannot be resolved is compared as written.
    fs::path canon_root = fs::canonical(root, rec);
    if (rec) canon_root = root;
    if (path_within(resolved, canon_root)) return for_write ? resolved / name : resolved;
  }
  return out_of_bounds(path);
}

bool is_dangerous_command(std::string_view command) {
  static constexpr std::array<std::string_view, 7> always = {"rm",      "mkfs",     "fdisk",   "format",
                                                             "deltree", "diskpart", "shutdown"};
  static constexpr std::array<std::string_view, 4> removers = {"rd", "del", "erase", "rmdir"};
  const std::string lower = to_lower_ascii(command);

  auto words_of = [](std::string_view seg) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < seg.size()) {
      while (i < seg.size() && std::isspace(static_cast<unsigned char>(seg[i]))) ++i;
      size_t start = i;
      while (i < seg.size() && !std::isspace(static_cast<unsigned char>(seg[i]))) ++i;
      if (i > start) words.push_back(seg.substr(start, i - start));
    }
    return words;
  };

  std::string_view rest = lower;
  for (;;) {
    // Each piece between separators is judged by its first word. "cd x && C:\Bin\RM.EXE y" gives
    // "cd x", an empty piece that is skipped, and a program name that is cut down to "rm".
    size_t cut = rest.find_first_of("\n&;|");
    std::string_view seg = rest.substr(0, cut);
    auto words = words_of(seg);
    if (!words.empty()) {
      std::string_view prog = words.front();
      if (size_t slash = prog.find_last_of("\\/"); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
      for (std::string_view ext : {".exe", ".com", ".bat"}) {
        while (prog.ends_with(ext)) prog.remove_suffix(ext.size());
      }
      for (auto a : always) {
        if (prog == a) return true;
      }
      for (auto r : removers) {
        if (prog != r) continue;
        // These programs count only with a broad argument: "del a.txt" passes, while "del *.txt"
        // and "rd /s x" are reported.
        for (size_t w = 1; w < words.size(); ++w) {
          std::string_view arg = words[w];
          if (arg == "/s" || arg.find('*') != std::string_view::npos || arg.find("..") != std::string_view::npos ||
              arg.find(":\\") != std::string_view::npos || arg.starts_with("\\\\") ||
              (arg.starts_with('-') && arg.find('r') != std::string_view::npos))
            return true;
        }
      }
    }
    // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return false;
}

}  // namespace vorrel
