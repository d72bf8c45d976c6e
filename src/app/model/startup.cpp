/*
 * Small start-up steps that hand platform failures back as a Result or as text for the user. The
 * stored-file check clears interrupted saves first, then tests the key, and only reports a damaged
 * one. Replacing that key is a separate call, which also edits both settings copies and saves one
 * of them.
 */
#include "app/model/startup.h"

#include <fmt/format.h>

#include "app/model/icon_png.h"
#include "base/text.h"
#include "config/debug_log.h"
#include "config/stored_file.h"

namespace vorrel {

Result<void> sync_autostart(platform::Integration& integration, bool on) { return integration.set_autostart(on); }

Result<void> sync_url_scheme(platform::Integration& integration, bool on) { return integration.set_url_scheme(on); }

Result<RgbaImage> load_icon(std::string_view png) {
  auto img = decode_image(png);
  if (!img) return fail(Error::wrap("图标解码失败", img.error()));
  return img;
}

std::string_view window_icon_png() { return {reinterpret_cast<const char*>(WINDOW_ICON_PNG), sizeof WINDOW_ICON_PNG}; }

std::optional<std::string> check_stored_files(platform::Secret& secret, const std::filesystem::path& dir) {
  for (const auto& path : remove_save_leftovers(dir))
    debug_log("已删除中断保存留下的临时文件: " + utf8_lossy(path.string()));
  auto key = secret.check();
  if (key) return std::nullopt;
  std::string problem = key.error().full_text();
  report_failure(
      KEY_BROKEN_TITLE,
      fmt::format("{}\n设置无法保存。可在窗口中选择重新生成密钥（旧文件会保留），之后已保存的 API 密钥需重新填写。",
                  problem));
  return problem;
}

Result<std::string> renew_protection_key(platform::Secret& secret, Config& saved, Config& working) {
  auto kept = secret.renew();
  if (!kept) return fail(Error::wrap("重新生成密钥失败", kept.error()));
  // The toast counts what the saved copy lost; the working copy is cleared too so that both agree,
  // and its count is ignored.
  size_t dropped = forget_locked_keys(saved);
  forget_locked_keys(working);
  std::string text = fmt::format("已重新生成密钥，旧密钥文件保留为 {}", *kept);
  if (dropped > 0) text += fmt::format("；{} 个 API 密钥需在设置中重新填写", dropped);
  // A failed save does not fail the call: the key is already replaced by now, so the error only
  // adds a line to the toast.
  if (auto r = save_config(saved, secret); !r) text += "\n保存失败: " + r.error().full_text();
  return text;
}

}  // namespace vorrel
