/*
 * Runs ImGui frames by hand: the input methods change the stored pointer and button state or
 * ImGui's own key input, then call frame(), which hands the mouse state to ImGui, runs the body
 * and records what it painted. Each harness owns its context, while the fonts and their atlas are
 * shared by the process. Several harnesses can alternate, so frame(), type() and key() first make
 * their own context current.
 */
#include "support/gui_harness.h"

#include <imgui_internal.h>

namespace vorrel::test {

namespace {

// One atlas for the whole process: baking the CJK face takes a while, and every
// harness draws with the same fonts.
ImFontAtlas& shared_atlas() {
  static ImFontAtlas* atlas = new ImFontAtlas();
  return *atlas;
}

void use_fonts(ImGuiIO& io) {
  Fonts& f = GuiHarness::fonts();
  // Nothing is uploaded, so the id just has to be nonzero; it is set again after a rebuild.
  if (f.rebuild_if_needed() || !io.Fonts->TexID) io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t{1}));
  io.FontDefault = f.get(TextStyle::Body);
  // Glyphs are baked in pixels and laid out in points: at 2 pixels per point the scale is 0.5.
  io.FontGlobalScale = 1.0f / f.pixels_per_point();
  paint_with_fonts(&f);
}

}  // namespace

Fonts& GuiHarness::fonts() {
  // Setup needs a current context, so a temporary one is used and the caller's is put back. The
  // atlas outlives it because a context does not own an atlas passed to it.
  static Fonts* fonts = [] {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGuiContext* ctx = ImGui::CreateContext(&shared_atlas());
    ImGui::SetCurrentContext(ctx);
    auto* f = new Fonts();
    f->setup(1.0f);
    ImGui::DestroyContext(ctx);
    ImGui::SetCurrentContext(prev);
    return f;
  }();
  return *fonts;
}

GuiHarness::GuiHarness(ImVec2 display) {
  IMGUI_CHECKVERSION();
  fonts();
  ctx_ = ImGui::CreateContext(&shared_atlas());
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = display;
  io.DeltaTime = 1.0f / 60;
  use_fonts(io);
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
}

GuiHarness::~GuiHarness() {
  // Another harness's record must stay active, so the pointer is cleared just when it is this
  // one's.
  if (active_paint_record() == &record_) set_active_paint_record(nullptr);
  paint_with_fonts(nullptr);
  ImGui::DestroyContext(ctx_);
}

double GuiHarness::time() const { return ctx_->Time; }

void GuiHarness::frame(const Body& body) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = mouse_;
  for (int b = 0; b < 5; ++b) io.MouseDown[b] = down_[b];
  use_fonts(io);
  record_.clear();
  set_active_paint_record(&record_);
  ImGui::NewFrame();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::Begin("harness", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Popped right after Begin, so the body's own windows keep the normal padding.
  ImGui::PopStyleVar();
  if (body) body();
  ImGui::End();
  ImGui::Render();
  set_active_paint_record(nullptr);
  // Keys last one frame, whereas buttons stay down until down_ changes.
  for (int k = 0; k < 512; ++k) io.KeysDown[k] = false;
  io.InputQueueCharacters.resize(0);
}

void GuiHarness::hover(ImVec2 p, const Body& body) {
  mouse_ = p;
  frame(body);
  frame(body);
}

void GuiHarness::click(ImVec2 p, const Body& body, int button) {
  hover(p, body);
  down_[button] = true;
  frame(body);
  down_[button] = false;
  frame(body);
}

bool GuiHarness::click_hit(std::string_view salt, int64_t item_id, const Body& body, int button) {
  // `hit` points into record_, which the next frame clears; the centre is taken before that.
  const PaintOp* hit = record_.find_hit(salt, item_id);
  if (!hit) return false;
  click(hit->rect.center(), body, button);
  return true;
}

void GuiHarness::press(ImVec2 p, const Body& body, int button) {
  mouse_ = p;
  down_[button] = true;
  frame(body);
}

void GuiHarness::move(ImVec2 p, const Body& body) {
  mouse_ = p;
  frame(body);
}

void GuiHarness::release(const Body& body, int button) {
  down_[button] = false;
  frame(body);
}

void GuiHarness::type(const std::string& utf8, const Body& body) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().AddInputCharactersUTF8(utf8.c_str());
  frame(body);
}

void GuiHarness::key(ImGuiKey key, const Body& body) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[io.KeyMap[key]] = true;
  frame(body);
}

}  // namespace vorrel::test
