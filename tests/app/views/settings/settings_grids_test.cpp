// The settings pages' grids each lay their controls out under an id of their own, so
// that a control of one grid never shares the toolkit's state (being edited, hovered,
// an open list) with a control of the same name in another: what the toolkit's own
// stack tool tells of the id of the control under the pointer.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "settings_fixture.h"

using namespace vorrel;
using test::SettingsFixture;

namespace {

// The parts of the id of the control under the pointer, outermost first.
std::vector<std::string> hovered_id_path(SettingsFixture& f, ImVec2 at) {
  const auto body = f.body;
  f.body = [&] {
    body();
    // The tool's own window lies off the screen, where it covers nothing.
    ImGui::SetNextWindowPos({-4000, -4000}, ImGuiCond_Always);
    ImGui::ShowStackToolWindow();
  };
  f.gui.set_mouse(at);
  for (int i = 0; i < 12; ++i) f.frame();
  f.body = body;
  std::vector<std::string> path;
  for (const ImGuiStackLevelInfo& level : ImGui::GetCurrentContext()->DebugStackTool.Results)
    path.emplace_back(level.Desc);
  return path;
}

}  // namespace

TEST(SettingsGrids, EachGridsControlsLieUnderTheGridsOwnId) {
  Config c;
  c.models = {ModelConfig{}};
  c.models[0].name = "默认配置";
  struct Case {
    SettingsSection page;
    std::string control;  // a hit area inside the grid
    std::string grid;     // as the tool names a string id: quoted
  } cases[] = {{SettingsSection::ModelApi, "model-text", "\"cfg-model\""},
               {SettingsSection::Agent, "cfg-agent-steps", "\"cfg-agent\""},
               {SettingsSection::General, "cfg-max-items", "\"cfg-general\""},
               {SettingsSection::QuickRun, "cfg-quick-timeout", "\"cfg-quick\""}};
  for (const Case& k : cases) {
    SettingsFixture f(c);
    f.page(k.page);
    ASSERT_TRUE(f.scroll_into_view(k.control)) << k.control;
    const std::vector<std::string> path = hovered_id_path(f, f.hit(k.control)->rect.center());
    ASSERT_FALSE(path.empty()) << k.control << ": the tool found no id under the pointer";
    EXPECT_NE(std::find(path.begin(), path.end(), k.grid), path.end())
        << k.control << " is not under " << k.grid << ": " << testing::PrintToString(path);
    // No grid's id is another's.
    for (const Case& other : cases) {
      if (other.grid != k.grid) {
        EXPECT_EQ(std::find(path.begin(), path.end(), other.grid), path.end()) << k.control << " under " << other.grid;
      }
    }
  }
}
