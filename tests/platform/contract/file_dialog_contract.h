#pragma once
// What every FileDialog backend must do alike, run against the fake (unit) and GTK's
// file chooser under Xvfb driven by xdotool (x11). The call blocks; the user's part is
// arranged before it and done while it waits. A backend type is made once per test:
//   static const char* unavailable();
//   std::unique_ptr<FileDialog> make();
//   void will_type(const std::filesystem::path& p);  // types p over the field, Enter
//   void will_accept(const std::string& proposed);    // Enter on what is offered
//   void will_cancel();                               // Escape
//   void finish();                                    // the user's part has ended
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_dialog.h"
#include "support/temp_dir.h"

namespace vorrel::platform::contract {

// An answer as text: the path, "cancelled", or "error: " and the error.
inline std::string shown(const FileChoice& c) {
  if (!c) return "error: " + c.error().full_text();
  return *c ? (*c)->string() : "cancelled";
}

template <class Backend>
class FileDialogContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = Backend::unavailable()) GTEST_FAIL() << why;
    backend = std::make_unique<Backend>();
    dialog = backend->make();
    ASSERT_TRUE(dialog);
  }
  FileChoice open(const FileDialogOptions& o) {
    auto got = dialog->open_file(o);
    backend->finish();
    return got;
  }
  FileChoice save(const FileDialogOptions& o) {
    auto got = dialog->save_file(o);
    backend->finish();
    return got;
  }
  const FileFilter json{"JSON 文件", {"json"}};
  test::TempDir dir;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<FileDialog> dialog;
};

TYPED_TEST_SUITE_P(FileDialogContract);

TYPED_TEST_P(FileDialogContract, OpenGivesThePickedFileAndNothingWhenCancelled) {
  const auto file = this->dir.path() / "task pack.json";
  test::write_all(file, "[]");
  this->backend->will_type(file);
  EXPECT_EQ(shown(this->open({"", this->json, ""})), file.string());

  // Without a filter or a title, as a program's path is picked.
  const auto program = this->dir.path() / "claude";
  test::write_all(program, "#!/bin/sh\n");
  this->backend->will_type(program);
  EXPECT_EQ(shown(this->open({})), program.string());

  this->backend->will_cancel();
  EXPECT_EQ(shown(this->open({"", this->json, ""})), "cancelled");
}

TYPED_TEST_P(FileDialogContract, SaveOffersTheProposedNameAndAddsTheFiltersExtension) {
  this->backend->will_accept("vorrel-tasks.json");
  auto offered = this->save({"", this->json, "vorrel-tasks.json"});
  ASSERT_TRUE(offered) << offered.error().full_text();
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->filename(), "vorrel-tasks.json");

  struct Case {
    std::string typed;
    bool filtered;
    std::string saved;
  };
  const Case cases[] = {
      {"out", true, "out.json"},
      {"out.txt", true, "out.txt"},
      {"out.JSON", true, "out.JSON"},
      {"out", false, "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    this->backend->will_type(this->dir.path() / c.typed);
    FileDialogOptions o{"", std::nullopt, "vorrel-tasks.json"};
    if (c.filtered) o.filter = this->json;
    EXPECT_EQ(shown(this->save(o)), (this->dir.path() / c.saved).string());
  }

  this->backend->will_cancel();
  EXPECT_EQ(shown(this->save({"", this->json, "vorrel-tasks.json"})), "cancelled");
}

REGISTER_TYPED_TEST_SUITE_P(FileDialogContract, OpenGivesThePickedFileAndNothingWhenCancelled,
                            SaveOffersTheProposedNameAndAddsTheFiltersExtension);

}  // namespace vorrel::platform::contract
