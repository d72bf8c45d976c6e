#pragma once
// The config.json the smoke tests start the real program with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "base/fs.h"
#include "config/config.h"
#include "platform/fake/secret_fake.h"

namespace vorrel::test {

// The settings a drive's program starts with: the defaults with autostart and the link
// handler off, changed by `edit`.
inline Config settings_config(const std::function<void(Config&)>& edit) {
  Config c = default_config();
  c.autostart = false;
  c.web_install = false;
  edit(c);
  return c;
}

// The text of a config.json with settings_config(edit). A key given in the clear is
// written as it is, so the tests need no key protection of their own. Empty when it
// cannot be made.
inline std::string settings_json(const std::function<void(Config&)>& edit) {
  const Config c = settings_config(edit);
  platform::fake::FakeSecret secret;
  auto text = serialize_config(c, secret);
  if (!text) return {};
  nlohmann::json j = nlohmann::json::parse(*text);
  for (size_t i = 0; i < c.models.size(); ++i) j["models"][i]["api_key"] = c.models[i].api_key;
  return j.dump();
}

// Writes config.json with settings_json(edit).
inline void write_settings(const std::filesystem::path& data, const std::function<void(Config&)>& edit) {
  std::string text = settings_json(edit);
  ASSERT_FALSE(text.empty());
  std::filesystem::create_directories(data);
  ASSERT_TRUE(write_file(data / "config.json", text));
}

}  // namespace vorrel::test
