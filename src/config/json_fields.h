#pragma once
// Field readers for the record tables of the config module.
#include <functional>
#include <optional>
#include <utility>

#include "base/json.h"

namespace vorrel {

// A JsonField reader that stores the value `read` gives into `target`.
template <class T, class Read>
std::function<std::optional<JsonError>(const JsonValue&)> read_into(T& target, Read read) {
  return [&target, read](const JsonValue& v) -> std::optional<JsonError> {
    auto r = read(v);
    if (!r) return r.error();
    target = std::move(*r);
    return std::nullopt;
  };
}

// A reader of a JSON array whose elements `read` turns into records.
template <class T>
auto list_of(JsonResult<T> (*read)(const JsonValue&)) {
  return [read](const JsonValue& v) { return json_read_list<T>(v, read); };
}

}  // namespace vorrel
