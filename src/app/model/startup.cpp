#include "app/model/startup.h"

#include "app/model/icon_png.h"

namespace vorrel {

Result<void> sync_autostart(platform::Integration& integration, bool on) { return integration.set_autostart(on); }

Result<void> sync_url_scheme(platform::Integration& integration, bool on) { return integration.set_url_scheme(on); }

Result<RgbaImage> load_icon(std::string_view png) {
  auto img = decode_image(png);
  if (!img) return fail(Error::wrap("图标解码失败", img.error()));
  return img;
}

std::string_view window_icon_png() { return {reinterpret_cast<const char*>(WINDOW_ICON_PNG), sizeof WINDOW_ICON_PNG}; }

}  // namespace vorrel
