/*
 * Fetches version.json from the update source, reads it and compares its version with the built-in
 * one. The outcome has three forms: an error, nothing newer, or the newer version's record. The
 * thread body sends whichever it is to the user interface as one message.
 */
#include "app/runs/update.h"

#include <charconv>
#include <vector>

#include "ai/api/http.h"
#include "base/json.h"
#include "base/text.h"
#include "config/json_fields.h"

namespace vorrel {

namespace {

// One optional "+", then decimal digits only, within 32 bits.
std::optional<uint32_t> parse_piece(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Rejects the empty pieces of "1..2" and "1.", and a lone "+".
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond 32 bits, such as 4294967296, ends here as no number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<VersionFile> read_version_file(const std::string& body) {
  auto parsed = json_parse(body);
  if (!parsed) return fail(Error::with_cause("更新清单不是有效的 JSON", json_error_text(parsed.error(), body)));
  VersionFile vf;
  const JsonField fields[] = {
      {"version", true, read_into(vf.version, json_read_string)},
      {"notes", false, read_into(vf.notes, json_read_string)},
  };
  if (auto e = read_record(*parsed, "VersionFile", fields)) {
    return fail(Error::with_cause("更新清单格式错误", json_error_text(*e, body)));
  }
  return vf;
}

}  // namespace

std::optional<ParsedVersion> parse_version(std::string_view text) {
  std::string_view s = trim_unicode(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  std::vector<uint32_t> nums;
  for (;;) {
    size_t dot = s.find('.');
    auto n = parse_piece(s.substr(0, dot));
    if (!n || nums.size() == 3) return std::nullopt;
    nums.push_back(*n);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  // Missing pieces count as zero, so "v1.2" becomes 1, 2, 0 and equals "1.2.0".
  nums.resize(3, 0);
  return ParsedVersion{nums[0], nums[1], nums[2]};
}

Result<std::optional<VersionFile>> check_update(const UpdateSource& source) {
  HttpClient client;
  HttpRequest req;
  req.url = source.base_url + "/version.json";
  req.timeout = source.timeout;
  auto resp = client.send(req);
  if (!resp) return fail(Error::wrap("检查更新失败", resp.error()));
  if (resp->status >= 400 && resp->status <= 599) {
    return fail(Error::with_cause("检查更新失败", "服务器返回 " + status_text(resp->status)));
  }
  auto manifest = read_version_file(resp->body);
  if (!manifest) return fail(Error::wrap("检查更新失败", manifest.error()));
  auto theirs = parse_version(manifest->version);
  auto ours = parse_version(BUILT_IN_VERSION);
  // A version that cannot be parsed, on either side, is reported like "nothing newer" and not as
  // an error.
  if (!theirs || !ours || *theirs <= *ours) return std::nullopt;
  return std::optional<VersionFile>(std::move(*manifest));
}

void update_check_thread(UiSender tx, GuiContext& gui, SharedState& shared, UpdateSource source) {
  // Sent before the repaint is requested, so the frame it causes can find the message.
  tx.send(ui_message::UpdateAvailable{check_update(source)});
  if (shared.visible.load()) gui.request_repaint();
}

}  // namespace vorrel
