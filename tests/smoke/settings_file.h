#pragma once
// The config.json the smoke tests start the real program with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

#include "base/fs.h"
#include "config/config.h"
#include "platform/fake/secret_fake.h"

namespace vorrel::test {

// Writes config.json; `edit` changes the defaults (autostart and the link handler
// off) first. A key given in the clear is read as it is, so the tests need no key
// protection of their own.
inline void write_settings(const std::filesystem::path& data, const std::function<void(Config&)>& edit) {
  Config c = default_config();
  c.autostart = false;
  c.web_install = false;
  edit(c);
  platform::fake::FakeSecret secret;
  auto text = serialize_config(c, secret);
  ASSERT_TRUE(text);
  nlohmann::json j = nlohmann::json::parse(*text);
  for (size_t i = 0; i < c.models.size(); ++i) j["models"][i]["api_key"] = c.models[i].api_key;
  std::filesystem::create_directories(data);
  ASSERT_TRUE(write_file(data / "config.json", j.dump()));
}

}  // namespace vorrel::test
