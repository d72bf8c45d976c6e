#pragma once
// A real history.db in a temporary data folder, the list view over it and the
// services the history window calls, with recording fakes for the desktop; the
// frames are driven by the headless GUI harness.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <set>

#include "app/views/history/bottom_bar.h"
#include "app/views/history/history.h"
#include "base/fs.h"
#include "base/hash.h"
#include "clip/clipboard.h"
#include "clip/image.h"
#include "config/paths.h"
#include "platform/fake/clipboard_fake.h"
#include "platform/fake/desktop_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/platform_fake.h"
#include "platform/fake/secret_fake.h"
#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "ui/widgets/task_menu.h"
#include "ui/widgets/util.h"

namespace vorrel::test {

// Textures as numbered handles, with counts of uploads and releases, the most that
// were alive at once and the pictures ever uploaded.
struct CountingTextures : TextureBackend {
  int uploads = 0;
  int releases = 0;
  int peak = 0;
  std::set<std::string> names;
  std::optional<ImTextureID> upload(const RgbaImage&, const std::string& name) override {
    ++uploads;
    peak = std::max(peak, uploads - releases);
    names.insert(name);
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(uploads));
  }
  void release(ImTextureID) override { ++releases; }
};

inline AiTask make_task(std::string name, TaskKind kind) {
  AiTask t;
  t.name = std::move(name);
  t.kind = kind;
  return t;
}

inline void exec_sql(Db& db, const std::string& s) {
  ASSERT_EQ(sqlite3_exec(db.handle(), s.c_str(), nullptr, nullptr, nullptr), 0) << s;
}

// A grey PNG of w x h in the data folder's "images".
inline std::filesystem::path write_picture(const std::filesystem::path& data_dir, const std::string& name, uint32_t w,
                                           uint32_t h) {
  auto p = data_dir / "images" / name;
  std::filesystem::create_directories(p.parent_path());
  RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 128)};
  EXPECT_TRUE(write_file(p, *encode_png(img)));
  return p;
}

// Stores an entry and gives it a capture time; gives its id.
inline int64_t add_entry(SharedState& shared, ItemKind kind, const std::string& content, int64_t created_at,
                         std::optional<std::string> image_path = std::nullopt) {
  auto db = shared.db.lock();
  ClipItem it;
  it.kind = kind;
  it.content = content;
  it.image_path = image_path;
  it.hash = sha256_hex(content + (image_path ? *image_path : ""));
  EXPECT_TRUE(db->insert_item(it));
  int64_t id = db->find_id_by_hash(it.hash).value();
  exec_sql(*db, "UPDATE items SET created_at = " + std::to_string(created_at) + " WHERE id = " + std::to_string(id));
  return id;
}

// A real history.db in a temporary data folder, the list view over it and the
// services the cards call, with recording fakes for the desktop.
struct HistoryFixture {
  TempDataDir data;
  std::unique_ptr<platform::fake::FakePlatform> fakes = platform::fake::make_fake_platform();
  std::unique_ptr<SharedState> shared;
  Config saved;
  Config config;
  platform::fake::FakeClipboard& clipboard = fakes->clipboard;
  platform::fake::FakeInput& input = fakes->input;
  platform::fake::FakeShell& shell = fakes->shell;
  platform::fake::FakeSecret& secret = fakes->secret;
  CountingTextures gpu;
  TextureCache thumbs{gpu};
  HistoryView view;
  EntryStates entries;
  std::unique_ptr<HistoryServices> svc;
  std::vector<std::string> toasts;
  int hides = 0;
  std::vector<std::pair<std::string, ClipItem>> runs;
  std::vector<ClipItem> new_task_targets;
  std::vector<int64_t> opened_details;
  int closed_details = 0;
  int resizes = 0;
  std::map<int64_t, std::vector<std::string>> artifacts;
  GuiHarness gui{{612, 780}};
  GuiHarness::Body body;

  HistoryFixture() {
    auto db = open_db(data.path() / "history.db");
    if (!db) throw std::runtime_error(db.error().full_text());
    saved.tasks = {make_task("总结", TaskKind::Text), make_task("识图", TaskKind::Image),
                   make_task("读文件", TaskKind::File)};
    config = saved;
    shared = std::make_unique<SharedState>(saved, std::move(*db));
    shared->monitoring = true;
    svc = std::make_unique<HistoryServices>(
        HistoryServices{*shared, entries, saved, config, clipboard, input, shell, secret, thumbs});
    svc->hide_window = [this] { ++hides; };
    svc->set_toast = [this](std::string t) { toasts.push_back(std::move(t)); };
    svc->run_task = [this](const AiTask& t, const ClipItem& e) { runs.emplace_back(t.name, e); };
    svc->open_new_task = [this](const ClipItem& e) { new_task_targets.push_back(e); };
    svc->open_detail = [this](const ClipItem& e) { opened_details.push_back(e.id); };
    svc->close_detail = [this] { ++closed_details; };
    svc->resize_for_detail_panel = [this] { ++resizes; };
    svc->item_artifact_files = [this](const ClipItem& e) {
      auto it = artifacts.find(e.id);
      return it == artifacts.end() ? std::vector<std::string>{} : it->second;
    };
    svc->chat_executor_name = [](const ClipItem&) { return std::string("内嵌 Agent"); };
    body = [this] { history_central_panel(view, *svc); };
  }

  int64_t add(ItemKind kind, const std::string& content, int64_t created_at,
              std::optional<std::string> image_path = std::nullopt) {
    return add_entry(*shared, kind, content, created_at, std::move(image_path));
  }
  void sql(const std::string& s, Db& db) { exec_sql(db, s); }
  void sql(const std::string& s) {
    auto db = shared->db.lock();
    sql(s, *db);
  }
  std::filesystem::path picture(const std::string& name, uint32_t w, uint32_t h) {
    return write_picture(data.path(), name, w, h);
  }
  void reload() { reload_history(view, *shared, 500); }
  void frame() { gui.frame(body); }
  const PaintOp* hit(std::string_view salt, int64_t id) { return gui.record().find_hit(salt, id); }
  // The centre of a card.
  ImVec2 card_centre(int64_t id) {
    frame();
    const PaintOp* card = hit("card", id);
    EXPECT_TRUE(card) << "card " << id;
    return card ? card->rect.center() : ImVec2{};
  }
  void hover_card(int64_t id) { gui.hover(card_centre(id), body); }
  // Hovers the card, then clicks the part (salt) of it.
  bool click(std::string_view salt, int64_t id, int button = 0) {
    hover_card(id);
    return gui.click_hit(salt, id, body, button);
  }
  // Opens the card's strip of secondary buttons by resting on its handle.
  void open_strip(int64_t id) {
    hover_card(id);
    ASSERT_TRUE(hit("more", id));
    gui.hover(hit("more", id)->rect.center(), body);
  }
  bool click_strip(std::string_view salt, int64_t id) {
    open_strip(id);
    const PaintOp* h = hit(salt, id);
    if (!h) return false;
    const ImVec2 p = h->rect.center();
    // Moving from the handle along the strip keeps it open.
    gui.hover(p, body);
    gui.click(p, body);
    return true;
  }
  std::string clipboard_text() { return read_clipboard_text(clipboard).value_or("<none>"); }
};

}  // namespace vorrel::test
