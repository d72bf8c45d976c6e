/*
 * Supplies the default settings and moves settings between memory and config.json. Reading parses
 * the JSON, fills a Config from field tables and then unprotects the model keys; writing protects
 * the keys again while it builds the text. In memory a key is plain text in api_key, or, when it
 * could not be unprotected, its stored form waits in api_key_locked with api_key empty.
 * load_config falls back to the defaults on failure and tells the stored-file layer whether the
 * text it read was usable, which matters to later saves.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/hash.h"
#include "base/json.h"
#include "config/debug_log.h"
#include "config/json_fields.h"
#include "config/paths.h"
#include "config/stored_file.h"

namespace vorrel {

// Capitalised, unlike the "anthropic" and "openai" of the file, so read_protocol would not accept
// these names.
std::string_view api_protocol_debug_name(ApiProtocol p) { return p == ApiProtocol::Anthropic ? "Anthropic" : "Openai"; }

std::string default_search_url() { return DEFAULT_SEARCH_URL; }

ModelConfig default_model_config() {
  ModelConfig m;
  m.name = "默认配置";
  m.protocol = ApiProtocol::Openai;
  m.base_url = "https://api.openai.com/v1";
  m.model = "gpt-4o-mini";
  m.vision_model = "gpt-4o-mini";
  return m;
}

namespace {

AiTask default_task(std::string name, TaskKind kind, std::string prompt, std::string prompt_image = {}) {
  AiTask t;
  t.name = std::move(name);
  t.kind = kind;
  t.prompt = std::move(prompt);
  t.prompt_image = std::move(prompt_image);
  t.pdf_mode = PdfMode::Auto;
  t.executor = Executor::Api;
  t.session_mode = SessionMode::New;
  t.perm_mode = PermMode::Auto;
  t.one_shot = true;
  t.no_thinking = true;
  t.color = TaskColor::None;
  t.enabled = true;
  return t;
}

}  // namespace

Config default_config() {
  Config c;
  c.models = {default_model_config()};
  c.auto_rules = default_auto_rules();
  // The text prompts and the first PDF prompt carry `{content}` where the text belongs. The image
  // prompt and the second PDF prompt have no such mark, as they speak of pictures.
  c.tasks = {
      default_task("图片转文字 (OCR)", TaskKind::Image,
                   "请识别图片中的全部文字，按原有格式原样输出，不要添加任何解释或评论。"),
      default_task("PDF 转 Markdown", TaskKind::Pdf,
                   "以下是从 PDF 文件中提取的原始文本。请将其整理为结构良好的 Markdown "
                   "文档：保留标题层级、列表和表格（用 Markdown 表格语法），修复断行，去除页眉页脚噪声。只输出 "
                   "Markdown 内容本身。\n\n{content}",
                   "请阅读附件中的 PDF 页面图片，将其整理为结构良好的 Markdown 文档：还原标题层级、列表和表格（用 "
                   "Markdown 表格语法），按阅读顺序拼接各页，去除页眉页脚噪声。只输出 Markdown 内容本身。"),
      default_task("翻译为中文", TaskKind::Text, "将以下内容翻译为简体中文，保持原有格式，只输出译文：\n\n{content}"),
      default_task("总结要点", TaskKind::Text, "请用简洁的条目总结以下内容的要点：\n\n{content}"),
  };
  return c;
}

Result<std::string> usable_api_key(const ModelConfig& model) {
  // A newly entered key wins over a locked one. A key that is empty without being locked is
  // returned as an empty string, not as an error, so callers must expect that.
  if (model.api_key.empty() && model.api_key_locked)
    return fail("API 密钥无法解密（可能来自其他用户或电脑），请在设置中重新填写");
  return model.api_key;
}

size_t forget_locked_keys(Config& config) {
  size_t n = 0;
  for (auto& m : config.models) {
    if (!m.api_key_locked) continue;
    // The sealed value is gone from this Config for good: from the next save on, stored_key writes
    // the protected form of whatever api_key holds.
    m.api_key_locked.reset();
    ++n;
  }
  return n;
}

// ---- reading ----

namespace {

JsonResult<ApiProtocol> read_protocol(const JsonValue& v) {
  auto text = json_read_variant_text(v);
  if (!text) return std::unexpected(text.error());
  // The match is exact, so "OpenAI" is refused as an unknown variant, and that fails the reading
  // of the whole configuration.
  if (*text == "openai") return ApiProtocol::Openai;
  if (*text == "anthropic") return ApiProtocol::Anthropic;
  return json_fail(fmt::format("unknown variant `{}`, expected `openai` or `anthropic`", *text), v.end);
}

JsonResult<ModelConfig> read_model(const JsonValue& v) {
  ModelConfig m;
  // The readers write straight into `m`, so it must outlive the table. The array size has to
  // follow the number of entries: a size too large compiles and leaves blank fields at the end.
  const std::array<JsonField, 7> fields{{
      {"name", true, read_into(m.name, json_read_string)},
      {"protocol", false, read_into(m.protocol, read_protocol)},
      {"base_url", false, read_into(m.base_url, json_read_string)},
      {"api_key", true, read_into(m.api_key, json_read_string)},
      {"model", true, read_into(m.model, json_read_string)},
      {"vision_model", true, read_into(m.vision_model, json_read_string)},
      {"query_balance", false, read_into(m.query_balance, json_read_bool)},
  }};
  if (auto e = read_record(v, "ModelConfig", fields)) return std::unexpected(*e);
  return m;
}

JsonResult<Config> read_config(const JsonValue& v) {
  // Starts from a plain Config, not from default_config(), so the ready-made model and tasks are
  // not mixed into what the file states.
  Config c;
  const std::array<JsonField, 23> fields{{
      {"models", false, read_into(c.models, list_of(read_model))},
      {"claude_path", false, read_into(c.claude_path, json_read_string)},
      {"opencode_path", false, read_into(c.opencode_path, json_read_string)},
      {"max_items", true, read_into(c.max_items, json_read_u64)},
      {"no_activate", false, read_into(c.no_activate, json_read_bool)},
      {"kb_nav", false, read_into(c.kb_nav, json_read_bool)},
      {"dark_theme", false, read_into(c.dark_theme, json_read_bool)},
      {"monitor_enabled", false, read_into(c.monitor_enabled, json_read_bool)},
      {"quick_timeout", false, read_into(c.quick_timeout, json_read_f32)},
      {"quick_auto_paste", false, read_into(c.quick_auto_paste, json_read_bool)},
      {"show_task_result", false, read_into(c.show_task_result, json_read_bool)},
      {"ui_scale", false, read_into(c.ui_scale, json_read_f32)},
      {"autostart", false, read_into(c.autostart, json_read_bool)},
      {"search_url", false, read_into(c.search_url, json_read_string)},
      {"recent_task", false, read_into(c.recent_task, json_read_opt_string)},
      {"agent_max_steps", false, read_into(c.agent_max_steps, json_read_u64)},
      {"agent_retries", false, read_into(c.agent_retries, json_read_u64)},
      {"agent_model", false, read_into(c.agent_model, json_read_string)},
      {"claude_model", false, read_into(c.claude_model, json_read_string)},
      {"opencode_model", false, read_into(c.opencode_model, json_read_string)},
      {"auto_rules", false, read_into(c.auto_rules, list_of(deserialize_auto_rule))},
      {"web_install", false, read_into(c.web_install, json_read_bool)},
      {"tasks", true, read_into(c.tasks, list_of(deserialize_ai_task))},
  }};
  if (auto e = read_record(v, "Config", fields)) return std::unexpected(*e);
  return c;
}

// Turns a stored key back into the key. A protected value that cannot be
// unprotected (another user's or machine's) is kept as it was, locked.
void unprotect_key(ModelConfig& m, platform::Secret& secret) {
  // A key without the prefix is taken as plain text and used as it is; the next save writes it
  // protected.
  if (!m.api_key.starts_with(PROTECTED_KEY_PREFIX)) return;
  auto sealed = base64_decode(std::string_view(m.api_key).substr(PROTECTED_KEY_PREFIX.size()));
  if (sealed) {
    if (auto plain = secret.unprotect(*sealed)) {
      m.api_key = std::move(*plain);
      m.api_key_locked.reset();
      return;
    }
  }
  // Reached both for bad base64 and for a refused unprotect. The whole value is kept, prefix
  // included, because stored_key writes it back unchanged. The clear() is needed since a
  // moved-from string has no set content, and an empty api_key is what marks the key as locked.
  m.api_key_locked = std::move(m.api_key);
  m.api_key.clear();
}

}  // namespace

Result<Config> parse_config(std::string_view text, platform::Secret& secret) {
  auto doc = json_parse(text);
  if (!doc) return fail(json_error_text(doc.error(), text));
  auto config = read_config(*doc);
  if (!config) return fail(json_error_text(config.error(), text));
  // A key that cannot be unprotected does not fail the parse; only its model is left with a locked
  // key.
  for (auto& m : config->models) unprotect_key(m, secret);
  return std::move(*config);
}

// ---- writing ----

namespace {

Result<std::string> stored_key(const ModelConfig& m, platform::Secret& secret) {
  // Writing the sealed value back untouched means that saving under another user or machine does
  // not destroy a key its owner can still unprotect. Once a new key is entered, that one is stored
  // instead.
  if (m.api_key.empty() && m.api_key_locked) return *m.api_key_locked;
  // An empty key goes through protection too, so it is also stored with the prefix.
  auto sealed = secret.protect(m.api_key);
  if (!sealed) return fail(Error::wrap("API 密钥加密失败", sealed.error()));
  return std::string(PROTECTED_KEY_PREFIX) + base64_encode(*sealed);
}

}  // namespace

// The names written here must match the tables in read_model and read_config, so a new setting has
// to be added in both places. Keys come out in the order of these calls.
Result<std::string> serialize_config(const Config& c, platform::Secret& secret) {
  PrettyJsonWriter w;
  w.begin_object();
  w.key("models");
  w.begin_array();
  for (const auto& m : c.models) {
    auto key = stored_key(m, secret);
    // One key that cannot be protected fails the whole text, so no configuration is written with
    // that key missing or in clear.
    if (!key) return fail(key.error());
    w.begin_object();
    w.key("name");
    w.string(m.name);
    w.key("protocol");
    w.string(m.protocol == ApiProtocol::Anthropic ? "anthropic" : "openai");
    w.key("base_url");
    w.string(m.base_url);
    w.key("api_key");
    w.string(*key);
    w.key("model");
    w.string(m.model);
    w.key("vision_model");
    w.string(m.vision_model);
    w.key("query_balance");
    w.boolean(m.query_balance);
    w.end_object();
  }
  w.end_array();
  w.key("claude_path");
  w.string(c.claude_path);
  w.key("opencode_path");
  w.string(c.opencode_path);
  w.key("max_items");
  w.u64(c.max_items);
  w.key("no_activate");
  w.boolean(c.no_activate);
  w.key("kb_nav");
  w.boolean(c.kb_nav);
  w.key("dark_theme");
  w.boolean(c.dark_theme);
  w.key("monitor_enabled");
  w.boolean(c.monitor_enabled);
  w.key("quick_timeout");
  w.f32(c.quick_timeout);
  w.key("quick_auto_paste");
  w.boolean(c.quick_auto_paste);
  w.key("show_task_result");
  w.boolean(c.show_task_result);
  w.key("ui_scale");
  w.f32(c.ui_scale);
  w.key("autostart");
  w.boolean(c.autostart);
  w.key("search_url");
  w.string(c.search_url);
  w.key("recent_task");
  w.opt_string(c.recent_task);
  w.key("agent_max_steps");
  w.u64(c.agent_max_steps);
  w.key("agent_retries");
  w.u64(c.agent_retries);
  w.key("agent_model");
  w.string(c.agent_model);
  w.key("claude_model");
  w.string(c.claude_model);
  w.key("opencode_model");
  w.string(c.opencode_model);
  w.key("auto_rules");
  w.begin_array();
  for (const auto& r : c.auto_rules) serialize_auto_rule(w, r);
  w.end_array();
  w.key("web_install");
  w.boolean(c.web_install);
  w.key("tasks");
  w.begin_array();
  for (const auto& t : c.tasks) serialize_ai_task(w, t);
  w.end_array();
  w.end_object();
  return w.take();
}

// ---- the file ----

namespace {
std::filesystem::path config_path() { return data_dir() / "config.json"; }
}  // namespace

Config load_config(platform::Secret& secret) {
  auto path = config_path();
  Config result = default_config();
  // A file that cannot be used is remembered by the stored-file layer and kept aside
  // by the first save. The user learns that the settings went back to the defaults:
  // a start from the menu or autostart has no standard error to read.
  // (A file that does not parse is also told on the standard error stream.)
  if (auto bytes = stored_file_read(path); !bytes) {
    report_failure(SETTINGS_RESET_TITLE, fmt::format("config 读取失败，使用默认配置: {}", bytes.error().full_text()));
  } else if (*bytes) {
    // Bytes that are absent without an error skip both branches: nothing is reported and the
    // defaults stand. `result` is replaced only after a full parse, so a broken file never leaves
    // a mix of its values and the defaults.
    if (auto parsed = parse_config(**bytes, secret)) {
      result = std::move(*parsed);
      stored_file_mark_usable(path);
    } else {
      std::string text = fmt::format("config 解析失败，使用默认配置: {}", parsed.error().full_text());
      std::fputs((text + "\n").c_str(), stderr);
      report_failure(SETTINGS_RESET_TITLE, text);
      stored_file_mark_unusable(path);
    }
  }
  std::error_code ec;
  // The link itself is examined, not its target, so a link to a missing file counts as present and
  // is not replaced by defaults. A file that failed to parse is still there as well, and so is not
  // overwritten at this point.
  auto st = std::filesystem::symlink_status(path, ec);
  // Writes the defaults where no file is; a failed save is ignored.
  if (ec || !std::filesystem::exists(st)) (void)save_config(result, secret);
  return result;
}

Result<void> save_config(const Config& config, platform::Secret& secret) {
  // The text is complete before the file is touched, so a failure to protect a key leaves the
  // stored file as it was.
  auto text = serialize_config(config, secret);
  if (!text) return fail(text.error());
  return stored_file_write(config_path(), *text);
}

}  // namespace vorrel
