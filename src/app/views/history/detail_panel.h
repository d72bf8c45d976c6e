#pragma once
// The detail panel at the history window's right: one entry in three tabs (剪贴板,
// 对话, 产物), the conversation state of the entry it shows and its full-size
// picture previews. UI thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/views/history/history_state.h"
#include "db/item.h"
#include "ui/widgets/text_view.h"
#include "ui/widgets/widgets.h"

namespace vorrel {

class MarkdownCache;

struct AppState;

inline constexpr float DETAIL_PANEL_MARGIN_X = 14;
inline constexpr float DETAIL_PANEL_MARGIN_Y = 10;

// The panel's body; sets `close` when its collapse button was clicked.
void draw_detail_panel(AppState& app, DetailViewState& view, bool& close);

// The tab row with the collapse button; gives the tab chosen (the current one when
// no tab was clicked).
int detail_tabs(int tab, bool permission_pending, bool& close);

// The size figure of the header: "{} 字", "{} × {}", or the file and folder counts.
std::optional<std::string> detail_size_figure(const ClipItem& shown);

// Opens the conversation of an entry (loading its transcript once) unless it is open.
void open_detail(AppState& app, const ClipItem& entry);
// Closes the open conversation; an idle live session of it is released.
void close_detail(AppState& app);

// One file: its name and path, and on hover "打开" and "文件夹" (or "不存在").
void file_row(AppState& app, const std::string& path);

}  // namespace vorrel
