/*
 * Keeps two maps keyed by task name as JSON objects, each in its own file of the data directory. A
 * load takes the bytes from stored_file_read, parses them and passes the document to the map's
 * reader; a save writes the text and hands stored_file_write the same reader as a check on
 * whatever file it finds there. What went wrong with a file is remembered by path in the
 * stored-file code, so load and save of a map must name the same path.
 */
#include "config/sessions.h"

#include <array>
#include <filesystem>

#include "base/json.h"
#include "config/json_fields.h"
#include "config/paths.h"
#include "config/stored_file.h"

namespace vorrel {

ApiMessage api_message_user(std::string text) { return ApiMessage{"user", std::move(text)}; }
ApiMessage api_message_assistant(std::string text) { return ApiMessage{"assistant", std::move(text)}; }

namespace {

std::filesystem::path cli_sessions_path() { return data_dir() / "sessions.json"; }
std::filesystem::path api_sessions_path() { return data_dir() / "api_sessions.json"; }

JsonResult<ApiMessage> read_api_message(const JsonValue& v) {
  ApiMessage m;
  const std::array<JsonField, 2> fields{
      {{"role", true, read_into(m.role, json_read_string)}, {"text", true, read_into(m.text, json_read_string)}}};
  if (auto e = read_record(v, "ApiMessage", fields)) return std::unexpected(*e);
  return m;
}

// A member name given twice keeps its later value.
std::optional<CliSessionMap> read_cli_map(const JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  CliSessionMap map;
  for (const auto& [key, value] : v.members) {
    // One value of the wrong type refuses the whole map: dropping just that entry would lose it
    // for good at the next save.
    if (!value.is_string()) return std::nullopt;
    map[key] = value.s;
  }
  return map;
}

// As in read_cli_map, one bad entry refuses the map and a repeated name keeps its later list.
std::optional<ApiSessionMap> read_api_map(const JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  ApiSessionMap map;
  for (const auto& [key, value] : v.members) {
    auto list = json_read_list<ApiMessage>(value, read_api_message);
    if (!list) return std::nullopt;
    map[key] = std::move(*list);
  }
  return map;
}

template <class Map>
using MapReader = std::optional<Map> (*)(const JsonValue&);

// Text that is not JSON and JSON of another shape both give none. An object without members gives
// an empty map, which is a usable result.
template <class Map>
std::optional<Map> parse_map(std::string_view bytes, MapReader<Map> read) {
  auto doc = json_parse(bytes);
  if (!doc) return std::nullopt;
  return read(*doc);
}

// Loads a map; a file that exists but does not hold one loads empty and is kept aside
// by the next save.
template <class Map>
Map load_map(const std::filesystem::path& path, MapReader<Map> read) {
  auto bytes = stored_file_read(path);
  // Nothing to mark here: either no file exists, or stored_file_read has already remembered the
  // failure.
  if (!bytes || !*bytes) return {};
  auto map = parse_map(**bytes, read);
  if (!map) {
    stored_file_mark_unusable(path);
    return {};
  }
  // Clears the mark of an earlier failed load, so that a file repaired since is not moved aside by
  // the next save.
  stored_file_mark_usable(path);
  return std::move(*map);
}

// Saves a map's text; a file spoilt since it was loaded is kept aside first.
template <class Map>
Result<void> save_map(const std::filesystem::path& path, std::string_view text, MapReader<Map> read) {
  return stored_file_write(path, text, [read](std::string_view old) { return parse_map(old, read).has_value(); });
}

}  // namespace

CliSessionMap load_cli_sessions() { return load_map<CliSessionMap>(cli_sessions_path(), read_cli_map); }

ApiSessionMap load_api_sessions() { return load_map<ApiSessionMap>(api_sessions_path(), read_api_map); }

Result<void> save_cli_sessions(const CliSessionMap& map) {
  PrettyJsonWriter w;
  w.begin_object();
  for (const auto& [name, id] : map) {
    w.key(name);
    w.string(id);
  }
  w.end_object();
  return save_map<CliSessionMap>(cli_sessions_path(), w.text(), read_cli_map);
}

// The layout and keys must stay those read_api_map and read_api_message accept, or the next load
// refuses the file.
Result<void> save_api_sessions(const ApiSessionMap& map) {
  PrettyJsonWriter w;
  w.begin_object();
  for (const auto& [name, messages] : map) {
    w.key(name);
    w.begin_array();
    for (const auto& m : messages) {
      w.begin_object();
      w.key("role");
      w.string(m.role);
      w.key("text");
      w.string(m.text);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return save_map<ApiSessionMap>(api_sessions_path(), w.text(), read_api_map);
}

}  // namespace vorrel
