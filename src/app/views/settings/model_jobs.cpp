/*
 * Runs model-list fetches and connection tests on worker threads and hands their answers back to
 * the cards. A start function drops the card's old answer, and start_job gives the job a serial,
 * records it under the card's index and passes the worker its own ModelJob. The worker makes the
 * blocking request, masks the key in an error and sends the result. The apply functions store it
 * only if take_answer finds that serial still awaited. The views' maps are touched by the start
 * and apply functions, not by the workers.
 */
#include "app/views/settings/model_jobs.h"

#include <fmt/format.h>

#include <chrono>

#include "ai/api/client.h"
#include "ai/api/models.h"
#include "app/state/app_state.h"
#include "base/thread.h"
#include "config/debug_log.h"

namespace vorrel {

namespace {

// A key typed into the card must not come back in a text the card shows.
std::string masked_error(const Error& e, const ModelConfig& config) {
  std::string text = e.full_text();
  if (!config.api_key.empty()) text = mask_secret(std::move(text), config.api_key);
  return text;
}

// Called after the send, so that the frame it asks for can find the answer waiting.
void after_send(const ModelJob& job) {
  if (job.shared && job.shared->visible.load() && job.gui) job.gui->request_repaint();
}

template <class Body>
void start_job(AppState& app, SettingsViewState& view, const char* name, std::map<size_t, uint64_t>& in_flight,
               size_t index, const ModelConfig& config, Body body) {
  // Both kinds of job share this counter and deleting a card does not reset it, so a late answer
  // cannot match a newer job at the same index.
  const uint64_t serial = ++view.settings.last_job;
  in_flight[index] = serial;
  // ModelJob holds its configuration by value: edits made in the card while the request runs do
  // not reach it.
  ModelJob job{app.ui_tx, app.ctx, app.shared, config, index, serial};
  auto started = spawn_worker(name, [body, j = std::move(job)]() mutable { body(std::move(j)); });
  if (!started) {
    // Nothing will answer: the card must not wait for it.
    in_flight.erase(index);
    debug_log(started.error().full_text());
  }
}

// True when the answer is the one the card waits for; the wait ends either way for it.
bool take_answer(std::map<size_t, uint64_t>& in_flight, size_t index, uint64_t job) {
  auto it = in_flight.find(index);
  // If job 5 answers after job 6 took its index, the answer is refused and the entry for 6 stays,
  // so the card goes on waiting.
  if (it == in_flight.end() || it->second != job) return false;
  in_flight.erase(it);
  return true;
}

}  // namespace

std::string test_success_text(std::chrono::nanoseconds elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds and the remainder are converted apart: 1,270,000,000 ns gives 1 + 0.27, shown as
  // 1.3s.
  const float s = static_cast<float>(secs.count()) + static_cast<float>((elapsed - secs).count()) / 1e9f;
  return fmt::format("正常（耗时 {:.1f}s）", s);
}

void fetch_models_thread(ModelJob job) {
  Result<std::vector<std::string>> r = fetch_model_list(job.config);
  if (!r) r = fail(masked_error(r.error(), job.config));
  job.ui.send(ui_message::ModelList{job.index, std::move(r), job.job});  // dropped once the UI is gone
  after_send(job);
}

void test_config_thread(ModelJob job) {
  auto elapsed = ping_model(job.config);
  Result<std::string> r = elapsed ? Result<std::string>(test_success_text(*elapsed))
                                  : Result<std::string>(fail(masked_error(elapsed.error(), job.config)));
  job.ui.send(ui_message::ConfigTestResult{job.index, std::move(r), job.job});  // dropped once the UI is gone
  after_send(job);
}

void start_model_list_fetch(AppState& app, SettingsViewState& view, size_t index, const ModelConfig& config) {
  view.model_lists.erase(index);
  start_job(app, view, "fetch_models_thread", view.model_list_fetching, index, config, fetch_models_thread);
}

void start_config_test(AppState& app, SettingsViewState& view, size_t index, const ModelConfig& config) {
  view.config_test_results.erase(index);
  start_job(app, view, "test_config_thread", view.config_tests_running, index, config, test_config_thread);
}

void apply_model_list(SettingsViewState& view, ui_message::ModelList& m) {
  if (!take_answer(view.model_list_fetching, m.index, m.job)) return;
  view.model_lists.insert_or_assign(m.index, std::move(m.result));
}

void apply_config_test(SettingsViewState& view, ui_message::ConfigTestResult& m) {
  if (!take_answer(view.config_tests_running, m.index, m.job)) return;
  auto& r = m.result;
  // The first member means failed: false goes with the success text, true with the error text.
  view.config_test_results[m.index] = r ? std::pair(false, std::move(*r)) : std::pair(true, r.error().full_text());
}

}  // namespace vorrel
