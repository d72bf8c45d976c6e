/*
 * Checks the start-up pass over the stored files and the renewal of a damaged protection key.
 * check_stored_files removes interrupted config writes, then reports an unusable key through the
 * failure reporter and returns its text, without renewing anything. renew_protection_key is the
 * separate, requested step: it renews the key, drops the API keys that were locked under the old
 * one and saves the settings. A fake key with a damaged switch drives both, and a recorder
 * collects the notices.
 */
#include "app/model/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/debug_log.h"
#include "config/paths.h"
#include "platform/fake/secret_fake.h"
#include "support/temp_dir.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;

// A protection key that is damaged until renewed; the old one is "kept" by name.
struct DamagedSecret : platform::fake::FakeSecret {
  bool damaged = true;
  int renewals = 0;
  Result<void> check() override {
    if (damaged) return fail("密钥文件已损坏: /k/master.key");
    return {};
  }
  // Works only while the key is damaged, so a second call fails and renewals counts successful
  // renewals alone.
  Result<std::string> renew() override {
    if (!damaged) return fail("密钥文件完好");
    damaged = false;
    ++renewals;
    return std::string("/k/master.key.broken-1");
  }
  // Nothing can be encrypted until renew() has cleared the damage, so settings holding a plain API
  // key can be saved only after the renewal.
  Result<std::string> protect(std::string_view plain) override {
    if (damaged) return fail("API 密钥加密失败: 密钥文件已损坏: /k/master.key");
    return FakeSecret::protect(plain);
  }
};

// Collects notices for the lifetime of one test. The reporter is global and its callback captures
// this, so the destructor must unset it, and copying is deleted because the callback would still
// point at the first object.
struct Reported {
  std::vector<std::pair<std::string, std::string>> notices;
  Reported() {
    set_failure_reporter(
        [this](const std::string& title, const std::string& text) { notices.emplace_back(title, text); });
  }
  ~Reported() { set_failure_reporter({}); }
  Reported(const Reported&) = delete;
  Reported& operator=(const Reported&) = delete;
};

TEST(StartupFiles, LeftoversGoAndAUsableKeyIsNotReported) {
  test::TempDataDir data;
  Reported reported;
  test::write_all(data.path() / "config.json", "{}");
  test::write_all(data.path() / "config.json.tmp-123-1", "{\"half\":");
  // Has the same kind of suffix but does not belong to config.json, so the clean-up has to leave
  // it alone.
  test::write_all(data.path() / "notes.tmp-1-1", "mine");
  DamagedSecret secret;
  secret.damaged = false;
  EXPECT_EQ(check_stored_files(secret, data.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(data.path() / "config.json.tmp-123-1"));
  EXPECT_EQ(test::read_all(data.path() / "config.json"), "{}");
  EXPECT_TRUE(fs::exists(data.path() / "notes.tmp-1-1"));
  EXPECT_NE(test::read_all(data.path() / "debug.log").find("config.json.tmp-123-1"), std::string::npos);
  EXPECT_TRUE(reported.notices.empty());
}

// Told at start with the way out; nothing is renewed or dropped until it is chosen.
TEST(StartupFiles, DamagedKeyIsToldAndRenewedOnlyOnRequest) {
  test::TempDataDir data;
  Reported reported;
  DamagedSecret secret;
  auto problem = check_stored_files(secret, data.path());
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, "密钥文件已损坏: /k/master.key");
  ASSERT_EQ(reported.notices.size(), 1u);
  EXPECT_EQ(reported.notices[0].first, KEY_BROKEN_TITLE);
  EXPECT_NE(reported.notices[0].second.find("密钥文件已损坏: /k/master.key"), std::string::npos);
  EXPECT_NE(reported.notices[0].second.find("重新生成密钥"), std::string::npos);
  EXPECT_NE(reported.notices[0].second.find("重新填写"), std::string::npos);
  // The check only reports; a renewal here would give up the old key without the user having
  // asked.
  EXPECT_EQ(secret.renewals, 0);

  Config saved;
  ModelConfig locked;
  locked.name = "m1";
  // Can no longer be opened once the key is renewed, so it is dropped and makes up the "1" in the
  // toast. The plain key of m2 does not depend on the old key and is kept.
  locked.api_key_locked = "sealed-under-the-old-key";
  ModelConfig plain;
  plain.name = "m2";
  plain.api_key = "sk-new";
  saved.models = {locked, plain};
  Config working = saved;
  working.max_items = 77;  // an unsaved edit stays in the working copy
  auto toast = renew_protection_key(secret, saved, working);
  ASSERT_TRUE(toast) << toast.error().full_text();
  EXPECT_EQ(secret.renewals, 1);
  EXPECT_NE(toast->find("/k/master.key.broken-1"), std::string::npos);
  EXPECT_NE(toast->find("1 个 API 密钥需在设置中重新填写"), std::string::npos);
  EXPECT_EQ(toast->find("保存失败"), std::string::npos);
  // Both copies must lose the locked key; if working kept it, a later save of that copy would
  // write it back.
  for (const Config* c : {&saved, &working}) {
    EXPECT_FALSE(c->models[0].api_key_locked);
    EXPECT_EQ(c->models[1].api_key, "sk-new");
  }
  EXPECT_EQ(working.max_items, 77u);
  // The settings are saved under the new key and read back.
  Config back = load_config(secret);
  ASSERT_EQ(back.models.size(), 2u);
  EXPECT_EQ(back.models[1].api_key, "sk-new");
  EXPECT_FALSE(back.models[0].api_key_locked);

  // A second renewal is refused by the key and changes nothing.
  EXPECT_FALSE(renew_protection_key(secret, saved, working));
  EXPECT_EQ(secret.renewals, 1);
}

}  // namespace
}  // namespace vorrel
