/*
 * Draws a fixed window for as long as view.broken_key holds a problem text, and acts on the answer
 * in the frame of the click. The drawing function only reports a choice; the frame function alone
 * changes state. Postponing or a successful renewal clears broken_key, which closes the dialog.
 */
#include "app/dialogs/key_renew.h"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/model/startup.h"
#include "app/state/app_state.h"
#include "ui/widgets/combo.h"
#include "ui/widgets/fixed_window.h"
#include "ui/widgets/text_field.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

namespace {

constexpr const char* TITLE = "密钥文件损坏";

// Later assignments win, so a clicked button outranks the title bar's close, which counts as
// postponing.
KeyChoice key_dialog(const std::string& problem) {
  KeyChoice c = KeyChoice::None;
  if (dialog_title_bar(TITLE)) c = KeyChoice::Later;
  ImGui::Dummy({0, 6 - ImGui::GetStyle().ItemSpacing.y});
  ImGui::PushTextWrapPos(0);
  text_label(problem, WARNING_ORANGE, true);
  text_label("设置无法保存。重新生成密钥后旧文件会保留，已保存的 API 密钥需在设置中重新填写。", theme().text, true);
  ImGui::PopTextWrapPos();
  ImGui::Dummy({0, 10 - ImGui::GetStyle().ItemSpacing.y});
  if (text_button("重新生成密钥", DANGER_RED, "旧密钥文件改名保留，已保存的 API 密钥需重新填写").clicked)
    c = KeyChoice::Renew;
  ImGui::SameLine();
  if (text_button("暂不处理").clicked) c = KeyChoice::Later;
  return c;
}

}  // namespace

void key_renew_dialog_frame(AppState& app, DialogsState& view) {
  if (!view.broken_key) return;
  const ImVec2 vp = ImGui::GetMainViewport()->WorkSize;
  // The width keeps a 32 unit margin: a work area 300 wide gives 268, one of 392 or more gives
  // 360.
  FixedWindowLayout layout{
      .title = TITLE, .size = {std::min(360.0f, vp.x - 32), 0}, .padding = {14, 10}, .focus = true};
  layout.size.y = fitted_height(view.key_dialog_height, 20, 120, vp.y - 32);
  KeyChoice choice = KeyChoice::None;
  if (begin_fixed_window(layout)) choice = key_dialog(*view.broken_key);
  const FixedWindowFrame frame = end_fixed_window();
  if (frame.shown && frame.content_height > 0) {
    // The height measured now sizes the next frame, so a change needs one more repaint to show.
    if (measure_changed(view.key_dialog_height, frame.content_height) && app.ctx) app.ctx->request_repaint();
    view.key_dialog_height = frame.content_height;
  }
  switch (choice) {
    case KeyChoice::None:
      return;
    case KeyChoice::Later:
      view.broken_key.reset();
      set_toast(app, "密钥文件仍然损坏，设置无法保存");
      return;
    case KeyChoice::Renew:
      break;
  }
  if (!app.platform.secret) {
    set_toast(app, "重新生成密钥失败: 没有密钥服务");
    return;
  }
  // On failure broken_key stays set, so the question is still there next frame and renewal can be
  // tried again.
  auto toast = renew_protection_key(*app.platform.secret, app.saved_config, app.config);
  if (!toast) {
    set_toast(app, toast.error().full_text());
    return;
  }
  view.broken_key.reset();
  set_toast(app, *toast);
}

}  // namespace vorrel
