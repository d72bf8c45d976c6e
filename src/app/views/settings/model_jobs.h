#pragma once
// The two jobs a model card starts on the configuration as it stands, saved or not:
// fetching the provider's model ids and a connection test with the text model. Each
// runs on a thread of its own and answers on the ui_channel with the card's index and
// the job's serial; an answer whose job is no longer the one in flight for that index
// (the card was deleted, the cards moved, a newer job started) is dropped.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/model/ui_message.h"
#include "config/config.h"

#include "app/views/settings/settings_state.h"

namespace vorrel {

struct AppState;
struct SharedState;

// Everything one job's thread owns.
struct ModelJob {
  UiSender ui;
  std::shared_ptr<GuiContext> gui;
  std::shared_ptr<SharedState> shared;
  ModelConfig config;
  size_t index = 0;
  uint64_t job = 0;
};

// Thread bodies: run the blocking request, send the answer (the error as its full
// text, the key masked out of it), ask for a repaint while the window is shown.
void fetch_models_thread(ModelJob job);
void test_config_thread(ModelJob job);

// UI thread: mark the card's job in flight (its old answer goes) and start its thread.
void start_model_list_fetch(AppState& app, SettingsViewState& view, size_t index, const ModelConfig& config);
void start_config_test(AppState& app, SettingsViewState& view, size_t index, const ModelConfig& config);

// The pump's handling of the answers.
void apply_model_list(SettingsViewState& view, ui_message::ModelList& m);
void apply_config_test(SettingsViewState& view, ui_message::ConfigTestResult& m);

// "正常（耗时 1.3s）" for the time a test took.
std::string test_success_text(std::chrono::nanoseconds elapsed);

}  // namespace vorrel
