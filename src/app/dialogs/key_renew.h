#pragma once
// The question a damaged protection key asks at start: make a new key (the API keys
// stored under the old one must then be typed again) or leave it for now. Nothing is
// renamed or written before "重新生成密钥" is clicked. UI thread only.
#include <cstdint>

#include "app/dialogs/dialogs_state.h"

namespace vorrel {

struct AppState;

enum class KeyChoice : uint8_t { None = 0, Renew = 1, Later = 2 };

// One frame of the dialog while DialogsState::broken_key is set; acts on the choice.
void key_renew_dialog_frame(AppState& app, DialogsState& view);

}  // namespace vorrel
