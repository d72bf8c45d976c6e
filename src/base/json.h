#pragma once
// Strict JSON reading for stored records, and the two output forms.
//
// Reading: `json_parse` turns a text into a JsonValue tree that keeps every
// object member in order (duplicates included) and the byte offsets of every value,
// so record readers can report "… at line L column C" where reading stopped.
// Record readers are written as a table of fields with `read_record`.
//
// Writing: `PrettyJsonWriter` writes records in declared order (two-space indent,
// ": ", "[]"/"{}", no final line feed); `to_compact_json` writes an nlohmann value
// compactly with keys in ascending byte order.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorrel {

// Declared before JsonValue is complete: a std::pair of an incomplete type is
// refused by some compilers, a vector of one is not.
struct JsonMember;

struct JsonValue {
  enum class Type : uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };
  Type type = Type::Null;
  bool b = false;
  int64_t i = 0;   // Type::Int: negative whole numbers
  uint64_t u = 0;  // Type::Uint: non-negative whole numbers that fit 64 bits
  double d = 0;    // Type::Double: every other number
  std::string s;
  std::vector<JsonValue> items;     // Type::Array
  std::vector<JsonMember> members;  // Type::Object, in text order
  std::vector<size_t> key_ends;     // Type::Object: offset just past each key
  size_t begin = 0;                 // offset of the value's first byte
  size_t end = 0;                   // offset just past the value

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }
  bool is_number() const { return type == Type::Int || type == Type::Uint || type == Type::Double; }
};

struct JsonMember {
  std::string first;
  JsonValue second;
};

// A failure while reading, positioned at a byte offset of the text.
struct JsonError {
  std::string message;
  size_t offset = 0;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

inline std::unexpected<JsonError> json_fail(std::string msg, size_t offset) {
  return std::unexpected(JsonError{std::move(msg), offset});
}

// Parses exactly one JSON value; only space, tab, LF and CR may surround it (a
// byte order mark is an error, text after the value is "trailing characters").
// Nesting deeper than 128 levels is refused, and so is a string holding a lone
// surrogate escape ("\udc00"): it has no UTF-8 form, so it could not be written back.
// Numbers are converted from their text exactly; a number too large for a double is
// "number out of range".
JsonResult<JsonValue> json_parse(std::string_view text);

// "message at line L column C" for `text`.
std::string json_error_text(const JsonError& e, std::string_view text);

// What a value is, for "invalid type: {}, expected …": `string "abc"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string json_unexpected(const JsonValue& v);
JsonError json_invalid_type(const JsonValue& v, std::string_view expected);

// Typed value reads; errors name the found value and the expected type.
JsonResult<std::string> json_read_string(const JsonValue& v);
JsonResult<std::optional<std::string>> json_read_opt_string(const JsonValue& v);  // null → none
JsonResult<bool> json_read_bool(const JsonValue& v);
JsonResult<uint64_t> json_read_u64(const JsonValue& v);
// A number whose magnitude exceeds the largest 32-bit float is "invalid value".
JsonResult<float> json_read_f32(const JsonValue& v);

// An enumeration: a string, or an object whose only key is the variant with value
// null. `lookup` maps the text to a value or gives the error.
template <class E>
JsonResult<E> json_read_enum(const JsonValue& v, const std::function<Result<E>(std::string_view)>& lookup);
// The variant text of an enumeration value (string or single-key object form).
JsonResult<std::string> json_read_variant_text(const JsonValue& v);

// One field of a record: its key, whether it is required, and how to read a value
// into the record being built.
struct JsonField {
  std::string_view key;
  bool required = false;
  std::function<std::optional<JsonError>(const JsonValue&)> read;
};

// Reads a record given as an object (unknown keys skipped, "duplicate field `k`",
// "missing field `k`" for the first absent required key in field order) or as an
// array of its values in field order (values missing at the end keep their
// defaults; "invalid length N, expected struct NAME with M elements" when a required
// field lies past the end, N its position; more values than fields is "trailing
// characters"). Anything else: "invalid type: …, expected struct NAME". The target
// must hold the defaults before the call.
std::optional<JsonError> read_record(const JsonValue& v, std::string_view struct_name,
                                     std::span<const JsonField> fields);

// A list of records: a JSON array, each element read by `read_elem`.
template <class T>
JsonResult<std::vector<T>> json_read_list(const JsonValue& v,
                                          const std::function<JsonResult<T>(const JsonValue&)>& read_elem) {
  if (!v.is_array()) return std::unexpected(json_invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = read_elem(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

template <class E>
JsonResult<E> json_read_enum(const JsonValue& v, const std::function<Result<E>(std::string_view)>& lookup) {
  auto text = json_read_variant_text(v);
  if (!text) return std::unexpected(text.error());
  auto r = lookup(*text);
  if (!r) return json_fail(r.error().full_text(), v.end);
  return *r;
}

// Writes records in declared order with the program's pretty layout.
class PrettyJsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  // Shortest text that reads back as the same 32-bit value; ".0" for whole
  // numbers; null when not finite.
  void f32(float v);
  void null();
  void opt_string(const std::optional<std::string>& s) { s ? string(*s) : null(); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  std::string out_;
  std::vector<size_t> counts_;  // members written at each open level
  bool after_key_ = false;
};

// JSON string literal with the program's escaping (quote, backslash, \b \f \n \r \t,
// other control characters as \u00xx, everything else as UTF-8). Invalid UTF-8 is
// written as U+FFFD, so every file written through it reads back.
void json_append_escaped(std::string& out, std::string_view s);
// A 32-bit float in shortest round-trip form ("2.0", "0.1", "1e30"), "null" if not finite.
std::string json_f32_text(float v);

// Compact text with keys in ascending byte order; invalid UTF-8 replaced.
std::string to_compact_json(const nlohmann::json& v);

}  // namespace vorrel
