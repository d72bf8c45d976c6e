#pragma once
// The quick popup: right after a copy, the tasks that apply to what was copied, in a
// small 360 x 420 window at the cursor. It is the frame's branch while
// SharedState.quick_mode is set; the window itself is the main window.
// UI thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/tasks.h"
#include "platform/input.h"

namespace vorrel {

struct AppState;

inline constexpr int32_t QUICK_POPUP_WIDTH = 360, QUICK_POPUP_HEIGHT = 420;
inline constexpr float QUICK_TITLE_HEIGHT = 36, QUICK_BOTTOM_HEIGHT = 40;
// Where the popup may go when the work area cannot be read.
inline constexpr int32_t QUICK_FALLBACK_X_MAX = 1560, QUICK_FALLBACK_Y_MAX = 660;

// The enabled tasks of `kind`, in list order; no kind gives none.
std::vector<AiTask> quick_tasks_for_kind(const std::vector<AiTask>& tasks, std::optional<TaskKind> kind);

// The popup's top-left corner for a cursor inside a work area (none: unknown).
platform::Point quick_popup_position(std::optional<platform::Point> cursor, std::optional<platform::Rect> work);

// One popup frame (its panels, the drag, then the outcome), drawn over the whole
// window of `width` x `height` points.
void quick_popup_frame(AppState& app, float width, float height);

}  // namespace vorrel
