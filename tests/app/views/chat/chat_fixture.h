#pragma once
// The detail panel of one text entry, open on its 对话 tab, over the panels fixture.
#include "app/views/chat/chat_view.h"
#include "app/views/history/detail_panel.h"
#include "gui_panels_fixture.h"

namespace vorrel::test {

struct ChatPanelFixture : PanelFixture {
  int64_t id = 0;
  ChatPanelFixture() {
    app->panel.hooks.draw_item_chat = [this](const ClipItem& e) { draw_item_chat(*app, app->chat, e); };
    body = [this] { detail_body(); };
    app->history.detail_open = true;
    id = add(ItemKind::Text, "原文");
    reload();
    app->history.detail_item = id;
    app->history.detail_tab = 1;
  }
};

}  // namespace vorrel::test
