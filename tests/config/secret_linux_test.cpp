/*
 * Seals strings with a key kept in a file, opens them again, and checks what happens when that
 * file is missing, broken, shared or someone else's. A LinuxSecret is built either on an explicit
 * path or on the default one, which comes from XDG_CONFIG_HOME and then HOME, so the tests set the
 * environment before building it. The first protect makes the key file, and later objects on the
 * same path open what earlier ones sealed. For a broken key file, check reports it and renew
 * replaces it. The last test takes the same sealing through save_config and load_config.
 */
#include "platform/linux/secret_linux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/env_var.h"
#include "support/temp_dir.h"

namespace vorrel {
namespace {

namespace fs = std::filesystem;
using platform::LinuxSecret;
using test::EnvVar;

// The mask keeps the set-id and sticky bits along with the nine access bits, so comparing the
// result with == also fails on an unexpected extra bit.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(LinuxSecret, ProtectsWithAPrivateMasterKey) {
  test::TempDataDir data;
  // With XDG_CONFIG_HOME unset, the key path falls back to .config under the home directory, which
  // is where this test looks for it below.
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  LinuxSecret secret;
  auto sealed = secret.protect("sk-very-secret");
  ASSERT_TRUE(sealed) << sealed.error().full_text();
  EXPECT_EQ(sealed->find("sk-very-secret"), std::string::npos);
  EXPECT_NE(*secret.protect("sk-very-secret"), *sealed);  // fresh nonce each time
  EXPECT_EQ(secret.unprotect(*sealed), "sk-very-secret");
  // An empty secret is a value like any other: its sealed form can't be empty, because
  // unprotect("") fails in a test below.
  EXPECT_EQ(secret.unprotect(*secret.protect("")), "");

  auto key = data.home() / ".config" / "vorrel" / "master.key";
  ASSERT_TRUE(fs::is_regular_file(key));
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(key.parent_path()), fs::perms::owner_all);
  // The key stays out of the data directory. That is why a copied data directory can't be opened
  // by another user, as the last test shows.
  EXPECT_FALSE(fs::exists(data.path() / "master.key"));

  // A later start reads the same key.
  LinuxSecret next;
  EXPECT_EQ(next.unprotect(*sealed), "sk-very-secret");
}

// Takes the lookup through its three outcomes: an absolute XDG_CONFIG_HOME is used, a relative one
// is passed over for HOME, and with neither set there is no path at all.
TEST(LinuxSecret, KeyFileLocation) {
  test::TempDataDir data;
  {
    EnvVar xdg("XDG_CONFIG_HOME", (data.path() / "cfg").string());
    EXPECT_EQ(platform::default_master_key_path(), data.path() / "cfg" / "vorrel" / "master.key");
    // Nothing here makes cfg/vorrel beforehand, so protect has to create the missing folders as
    // well as the key.
    ASSERT_TRUE(LinuxSecret().protect("x"));
    EXPECT_TRUE(fs::exists(data.path() / "cfg" / "vorrel" / "master.key"));
  }
  {
    // The XDG rules tell programs to ignore a relative base directory. Using it would make the
    // key's place depend on the working directory, so a start from another folder would not find
    // the key.
    EnvVar xdg("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(platform::default_master_key_path(), data.home() / ".config" / "vorrel" / "master.key");
  }
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  EXPECT_FALSE(platform::default_master_key_path());
  // Without a path protect must give an error and not seal with a key that no later start could
  // read.
  EXPECT_FALSE(LinuxSecret().protect("x"));
}

TEST(LinuxSecret, OtherKeyOrDamagedDataCannotBeUnprotected) {
  test::TempDir dir;
  LinuxSecret mine(dir.path() / "a" / "master.key");
  LinuxSecret theirs(dir.path() / "b" / "master.key");
  auto sealed = mine.protect("sk-abc");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(theirs.unprotect(*sealed));
  std::string flipped = *sealed;
  // XOR with 1 changes exactly one bit, so the text is sure to differ while its length stays the
  // same. For a sealed text of 60 bytes this is byte 30.
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(mine.unprotect(flipped));
  EXPECT_FALSE(mine.unprotect(sealed->substr(0, 20)));
  EXPECT_FALSE(mine.unprotect(""));
  // Plain text of 33 characters, longer than the cut text above, must be refused and not handed
  // back as if it had been opened.
  EXPECT_FALSE(mine.unprotect("sk-plain-key-not-sealed-at-all-xx"));
}

TEST(LinuxSecret, DamagedKeyFileIsReportedAndLeftAlone) {
  test::TempDir dir;
  auto key = dir.path() / "master.key";
  test::write_all(key, "short");
  LinuxSecret secret(key);
  auto r = secret.protect("x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("master.key"), std::string::npos);
  // Overwriting the file would end the chance of repairing it, and with it of opening whatever was
  // sealed under the old key.
  EXPECT_EQ(test::read_all(key), "short");
}

// A broken key file is told by the check at start, and only an explicit renewal
// replaces it: the old file (or link) is kept aside as it was, a new key works, and
// the keys stored under the old one are dropped to be typed again.
TEST(LinuxSecret, ABrokenKeyFileIsToldAndRenewedOnlyOnRequest) {
  // make lays down one kind of broken key, and why is the last part of the message check must give
  // for it.
  struct Case {
    const char* name;
    std::function<void(const fs::path& key, const fs::path& dir)> make;
    const char* why;
  } cases[] = {
      {"too short", [](const fs::path& k, const fs::path&) { test::write_all(k, "short"); },
       "长度 5 字节，应为 32 字节"},
      {"too long", [](const fs::path& k, const fs::path&) { test::write_all(k, std::string(33, 'k')); },
       "长度 33 字节，应为 32 字节"},
      {"a link to a good-looking key",
       [](const fs::path& k, const fs::path& d) {
         // The target has the right length of 32 bytes, so the link itself is the sole reason to
         // refuse it.
         test::write_all(d / "elsewhere.key", std::string(32, 'k'));
         fs::create_symlink(d / "elsewhere.key", k);
       },
       "是符号链接"},
      {"a dangling link", [](const fs::path& k, const fs::path& d) { fs::create_symlink(d / "gone", k); },
       "是符号链接"},
      {"a folder", [](const fs::path& k, const fs::path&) { fs::create_directory(k); }, "不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDataDir data;
    const fs::path dir = data.home() / "cfg";
    fs::create_directories(dir);
    const fs::path key = dir / "master.key";
    c.make(key, dir);
    // symlink_status doesn't follow links, so a dangling link counts as a link here and not as a
    // missing file. The same value is compared after check and protect, and again on the file set
    // aside.
    const auto before = fs::symlink_status(key).type();

    LinuxSecret secret(key);
    auto checked = secret.check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().full_text(), "密钥文件已损坏: " + key.string() + ": " + c.why);
    EXPECT_FALSE(secret.protect("x"));
    EXPECT_EQ(fs::symlink_status(key).type(), before);  // nothing touched it

    Config config = default_config();
    config.models[0].api_key.clear();
    // A stand-alone locked value, enough for forget_locked_keys below, which is expected to drop
    // it without opening it.
    config.models[0].api_key_locked = "vorrel-protected:v1:AAAA";
    auto renewed = secret.renew();
    ASSERT_TRUE(renewed) << renewed.error().full_text();
    const fs::path kept = *renewed;
    EXPECT_EQ(kept.parent_path(), dir);
    EXPECT_TRUE(kept.filename().string().starts_with("master.key.broken-")) << kept;
    EXPECT_EQ(fs::symlink_status(kept).type(), before);  // the link itself, not its target
    // Just the two wrong-length cases can be read back as files. Their 5 or 33 bytes show that the
    // old content was kept, not a copy of the new 32-byte key.
    if (before == fs::file_type::regular) {
      EXPECT_NE(test::read_all(kept).size(), 32u);
    }
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_TRUE(secret.check());
    // The object that renewed the key must use the new one at once, without being built again.
    EXPECT_EQ(secret.unprotect(*secret.protect("sk-new")), "sk-new");
    EXPECT_EQ(LinuxSecret(key).unprotect(*secret.protect("sk-next")), "sk-next");  // the next start reads it

    // The return value counts the models that lost a locked key: one at first, then none on the
    // second call.
    EXPECT_EQ(forget_locked_keys(config), 1u);
    EXPECT_FALSE(config.models[0].api_key_locked);
    EXPECT_EQ(forget_locked_keys(config), 0u);
  }
}

TEST(LinuxSecret, AGoodOrMissingKeyFileIsNeverRenewed) {
  test::TempDir dir;
  const fs::path key = dir.path() / "master.key";
  LinuxSecret secret(key);
  EXPECT_TRUE(secret.check());  // missing: the first use makes it
  // A missing file isn't a broken one, so renew refuses and must not create a key as a side
  // effect.
  EXPECT_FALSE(secret.renew());
  EXPECT_FALSE(fs::exists(key));
  auto sealed = secret.protect("sk-keep");
  ASSERT_TRUE(sealed);
  const std::string bytes = test::read_all(key);
  LinuxSecret later(key);
  EXPECT_TRUE(later.check());
  auto r = later.renew();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "密钥文件完好，未重新生成: " + key.string());
  EXPECT_EQ(test::read_all(key), bytes);
  EXPECT_EQ(later.unprotect(*sealed), "sk-keep");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  // The exact set of names shows that the refused renewal left neither a set-aside copy nor a
  // temporary file.
  EXPECT_EQ(names, std::set<std::string>{"master.key"});
}

TEST(LinuxSecret, ConcurrentFirstStartsShareOneKey) {
  test::TempDir dir;
  auto key = dir.path() / "vorrel" / "master.key";
  constexpr int kStarts = 8;
  std::vector<std::string> sealed(kStarts);
  std::vector<std::thread> threads;
  // Each thread builds its own object, as separate starts would, so they can agree on a key solely
  // through the file.
  for (int i = 0; i < kStarts; ++i)
    threads.emplace_back([&, i] {
      LinuxSecret s(key);
      // No lock is needed, as the vector has its full size beforehand and each thread writes its
      // own element. A failed protect becomes "", which the reader then can't open, so the failure
      // shows up after the join.
      sealed[i] = s.protect("k" + std::to_string(i)).value_or("");
    });
  for (auto& t : threads) t.join();
  LinuxSecret reader(key);
  // One reader opens all eight texts, which works only if the threads sealed with the same key. A
  // thread that had used a key of its own would fail here.
  for (int i = 0; i < kStarts; ++i) EXPECT_EQ(reader.unprotect(sealed[i]), "k" + std::to_string(i));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(key.parent_path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"master.key"});
}

// A data directory copied to another user keeps its keys locked, and unchanged.
TEST(LinuxSecret, ConfigCopiedToAnotherUserKeepsKeysLocked) {
  test::TempDataDir data;
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  Config c = default_config();
  c.models[0].api_key = "sk-live-1234567890";
  {
    LinuxSecret secret;
    ASSERT_TRUE(save_config(c, secret));
    EXPECT_EQ(load_config(secret), c);
  }
  auto file = test::read_all(data.path() / "config.json");
  EXPECT_EQ(file.find("sk-live-1234567890"), std::string::npos);

  test::TempDir other_home;
  // Only the home changes while the data directory stays the same, which has the effect of copying
  // it to a user with another key.
  EnvVar home("HOME", other_home.path().string());
  LinuxSecret other;
  Config got = load_config(other);
  EXPECT_EQ(got.models[0].api_key, "");
  EXPECT_TRUE(got.models[0].api_key_locked);
  EXPECT_FALSE(usable_api_key(got.models[0]));
  // The key that couldn't be opened is written back in its locked form. Dropping it or sealing it
  // anew would change the file, and the first user could no longer get the key back.
  ASSERT_TRUE(save_config(got, other));
  EXPECT_EQ(test::read_all(data.path() / "config.json"), file);
}

}  // namespace
}  // namespace vorrel
