/*
 * Parses JSON text into a JsonValue tree, reads typed values out of that tree, and writes JSON
 * text. json_parse feeds RapidJSON's events to TreeBuilder, which keeps the open containers on a
 * stack and stores byte offsets in the values. The json_read_* functions and read_record check
 * those values and report a mismatch at a stored offset, which json_error_text turns into a line
 * and column. Writing does not use the tree: PrettyJsonWriter appends indented text call by call,
 * and to_compact_json dumps an nlohmann value.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include "base/text.h"

namespace vorrel {

namespace {

// Containers that may be open at once; TreeBuilder::open refuses the next one. This also bounds
// the reader's recursion, since it descends one call level per container.
constexpr size_t kMaxDepth = 128;

// A lone surrogate escape comes out of the reader as the three-byte form of a code
// point in D800..DFFF (ED A0..BF xx), which is no UTF-8; real text never holds it,
// because the reader checks the raw bytes.
bool holds_surrogate(std::string_view s) {
  // The second byte decides: ED 80..9F starts valid code points up to U+D7FF, while ED A0..BF is a
  // surrogate. A string shorter than two bytes skips the loop.
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) return true;
  return false;
}

// The power of ten of a number's leading digit, from its text (the JSON grammar,
// already checked): "123" is 3, "0.05" is -1, "1e5" is 6. The exponent saturates.
int64_t decimal_magnitude(std::string_view t) {
  size_t i = t[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;
  bool found = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (!found && t[i] != '0') {
      found = true;
      magnitude = 1;
    } else if (found) {
      ++magnitude;
    }
  }
  if (i < t.size() && t[i] == '.') {
    // The first digit after the point has magnitude 0 and each later one is one less: in "0.05"
    // the zero is passed at k = 0 and the 5 is found at k = -1.
    for (int64_t k = 0; ++i < t.size() && t[i] >= '0' && t[i] <= '9'; --k)
      if (!found && t[i] != '0') {
        found = true;
        magnitude = k;
      }
  }
  // The number is zero whatever its exponent, so "0e999" must count as small; returning here also
  // keeps the exponent from being added to INT64_MIN.
  if (!found) return INT64_MIN;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    // The grammar puts a sign or a digit after the 'e', so this index is in range.
    bool neg = t[++i] == '-';
    if (t[i] == '-' || t[i] == '+') ++i;
    int64_t exp = 0;
    // The cap at INT32_MAX keeps the next multiplication by ten well inside 64 bits, however long
    // the exponent is.
    for (; i < t.size(); ++i) exp = std::min<int64_t>(exp * 10 + (t[i] - '0'), INT32_MAX);
    magnitude += neg ? -exp : exp;
  }
  return magnitude;
}

// The value of a number's text: whole numbers as Int/Uint when they fit 64 bits,
// everything else as the nearest double. False when the number exceeds a double.
bool number_from_text(std::string_view t, JsonValue& v) {
  const char* b = t.data();
  const char* e = b + t.size();
  if (t.find_first_of(".eE") == std::string_view::npos) {
    if (t[0] == '-') {
      int64_t i = 0;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
        // Only "-0" gets here with a value that is not negative. Storing it as Uint keeps the rule
        // that a parsed Int is below zero, which json_read_u64 relies on.
        if (i >= 0) {
          v.type = JsonValue::Type::Uint;
          v.u = static_cast<uint64_t>(i);
        } else {
          v.type = JsonValue::Type::Int;
          v.i = i;
        }
        return true;
      }
    } else {
      uint64_t u = 0;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
        v.type = JsonValue::Type::Uint;
        v.u = u;
        return true;
      }
    }
  }
  // Also reached by whole numbers that overflowed 64 bits: 18446744073709551616 becomes a double.
  double d = 0;
  auto r = std::from_chars(b, e, d);
  // from_chars gives this same code for overflow and underflow and leaves `d` unset, so the text
  // decides: "1e400" has magnitude 401 and is refused, "1e-400" has -399 and becomes 0.0.
  if (r.ec == std::errc::result_out_of_range) {
    // Too small in magnitude rounds to zero; too large has no value.
    if (decimal_magnitude(t) > 0) return false;
    d = t[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) {
    return false;
  }
  v.type = JsonValue::Type::Double;
  v.d = d;
  return true;
}

// Builds the JsonValue tree from the SAX events; offsets come from the stream.
class TreeBuilder {
 public:
  // Must be the stream the reader consumes, and must outlive the builder: Tell() on it is where
  // the offsets come from.
  explicit TreeBuilder(const rapidjson::MemoryStream& is) : is_(is) {}

  bool Null() { return add(scalar(JsonValue::Type::Null)); }
  bool Bool(bool b) {
    auto v = scalar(JsonValue::Type::Bool);
    v.b = b;
    return add(std::move(v));
  }
  // json_parse asks for numbers as strings, so they come through RawNumber; the typed number
  // handlers complete the interface the reader is compiled against.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    if (i >= 0) return Uint64(static_cast<uint64_t>(i));
    auto v = scalar(JsonValue::Type::Int);
    v.i = i;
    return add(std::move(v));
  }
  bool Uint64(uint64_t u) {
    auto v = scalar(JsonValue::Type::Uint);
    v.u = u;
    return add(std::move(v));
  }
  bool Double(double d) {
    auto v = scalar(JsonValue::Type::Double);
    v.d = d;
    return add(std::move(v));
  }
  // Numbers arrive as their text: the reader's own conversion misreads some of them.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    // Null is a placeholder; number_from_text sets the type and the payload, or the value is
    // thrown away.
    auto v = scalar(JsonValue::Type::Null);
    if (!number_from_text(std::string_view(s, len), v)) return refuse("number out of range");
    return add(std::move(v));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (holds_surrogate({s, len})) return refuse("lone surrogate in hex escape");
    auto v = scalar(JsonValue::Type::String);
    v.s.assign(s, len);
    return add(std::move(v));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (holds_surrogate({s, len})) return refuse("lone surrogate in hex escape");
    pending_key_.assign(s, len);
    // The reader has already consumed the closing quote, so this is the offset just past the key.
    pending_key_end_ = is_.Tell();
    return true;
  }
  bool StartObject() { return open(JsonValue::Type::Object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(JsonValue::Type::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Set when the tree builder itself stopped the reader: its message and offset.
  const std::optional<JsonError>& refusal() const { return refusal_; }
  JsonValue take_root() { return std::move(root_); }

 private:
  JsonValue scalar(JsonValue::Type t) const {
    JsonValue v;
    v.type = t;
    // A scalar's event arrives after its text has been consumed, so only the end is known and
    // `begin` is set equal to it. Containers get a real `begin` in open().
    v.end = is_.Tell();
    v.begin = v.end;
    return v;
  }
  bool refuse(std::string message) {
    // Returning false makes the reader stop with a general termination error; json_parse looks at
    // refusal_ first to show this message instead.
    refusal_ = JsonError{std::move(message), is_.Tell()};
    return false;
  }
  bool open(JsonValue::Type t) {
    if (stack_.size() >= kMaxDepth) return refuse("recursion limit exceeded");
    JsonValue v;
    v.type = t;
    // The opening bracket has just been consumed, so the container starts one byte back.
    v.begin = is_.Tell() - 1;
    // Remember the key this container belongs to, if its parent is an object.
    keys_.emplace_back(std::move(pending_key_), pending_key_end_);
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    v.end = is_.Tell();
    auto [key, key_end] = std::move(keys_.back());
    keys_.pop_back();
    // Keys inside the container have overwritten pending_key_, so the container's own key is put
    // back before add() uses it. In {"a":{"b":1}}, open() saves "a", the 1 is added under "b", and
    // close() restores "a" for the inner object.
    pending_key_ = std::move(key);
    pending_key_end_ = key_end;
    return add(std::move(v));
  }
  bool add(JsonValue v) {
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    JsonValue& parent = stack_.back();
    if (parent.type == JsonValue::Type::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.push_back(JsonMember{std::move(pending_key_), std::move(v)});
      // Pushed together with the member, so key_ends[m] belongs to members[m]; read_record and
      // json_read_variant_text index one by the other.
      parent.key_ends.push_back(pending_key_end_);
      pending_key_.clear();
    }
    return true;
  }

  const rapidjson::MemoryStream& is_;
  std::vector<JsonValue> stack_;
  std::vector<std::pair<std::string, size_t>> keys_;
  std::string pending_key_;
  size_t pending_key_end_ = 0;
  JsonValue root_;
  std::optional<JsonError> refusal_;
};

std::string syntax_message(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "EOF while parsing a value";
    case rapidjson::kParseErrorValueInvalid:
      return "expected value";
    case rapidjson::kParseErrorObjectMissName:
      return "key must be a string";
    case rapidjson::kParseErrorObjectMissColon:
      return "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]`";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "EOF while parsing a string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "invalid unicode code point";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "invalid escape";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid unicode code point";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return "invalid number";
    default: {
      // Other codes keep the library's English text, without its final period so that
      // json_error_text can append the position.
      std::string s = rapidjson::GetParseError_En(code);
      if (!s.empty() && s.back() == '.') s.pop_back();
      return s;
    }
  }
}

std::string double_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Keeps a whole double recognizable as floating point: 5 gives "5.0". Text with an exponent
  // stays as it is, and the 'n' in the set exempts "inf" and "nan".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

JsonResult<JsonValue> json_parse(std::string_view text) {
  // The stream is bounded by the text's length; a NUL byte inside the text ends the
  // value and what follows it counts as trailing characters.
  rapidjson::MemoryStream is(text.data(), text.size());
  TreeBuilder builder(is);
  rapidjson::Reader reader;
  // Stopping when done leaves what follows the value to the check below. Numbers as strings sends
  // them to RawNumber, and encoding validation rejects bad raw UTF-8, without which
  // holds_surrogate could not blame an escape.
  constexpr unsigned kFlags =
      rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  auto res = reader.Parse<kFlags>(is, builder);
  if (res.IsError()) {
    if (builder.refusal()) return std::unexpected(*builder.refusal());
    // Offsets here point at the offending byte; count it as consumed.
    size_t off = std::min(text.size(), res.Offset() + (res.Code() == rapidjson::kParseErrorDocumentEmpty ? 0 : 1));
    return json_fail(syntax_message(res.Code()), off);
  }
  size_t pos = is.Tell();
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  // The offending byte counts as consumed here too: for "1 x" pos is 2 and the offset 3, shown as
  // column 3.
  if (pos < text.size()) return json_fail("trailing characters", pos + 1);
  return builder.take_root();
}

std::string json_error_text(const JsonError& e, std::string_view text) {
  // An offset past the text is cut to its end, so the loop stays in range.
  size_t off = std::min(e.offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < off; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", e.message, line, off - line_start);
}

std::string json_unexpected(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Null:
      return "null";
    case JsonValue::Type::Bool:
      return fmt::format("boolean `{}`", v.b ? "true" : "false");
    case JsonValue::Type::Int:
      return fmt::format("integer `{}`", v.i);
    case JsonValue::Type::Uint:
      return fmt::format("integer `{}`", v.u);
    case JsonValue::Type::Double:
      return fmt::format("floating point `{}`", double_text(v.d));
    case JsonValue::Type::String: {
      std::string s = "string ";
      json_append_escaped(s, v.s);
      return s;
    }
    case JsonValue::Type::Array:
      return "sequence";
    case JsonValue::Type::Object:
      return "map";
  }
  return "value";
}

JsonError json_invalid_type(const JsonValue& v, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", json_unexpected(v), expected), v.end};
}

JsonResult<std::string> json_read_string(const JsonValue& v) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
  return v.s;
}

JsonResult<std::optional<std::string>> json_read_opt_string(const JsonValue& v) {
  // Null is a success that holds no string, distinct from the error for a wrong type.
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
  return std::optional<std::string>(v.s);
}

JsonResult<bool> json_read_bool(const JsonValue& v) {
  if (v.type != JsonValue::Type::Bool) return std::unexpected(json_invalid_type(v, "a boolean"));
  return v.b;
}

JsonResult<uint64_t> json_read_u64(const JsonValue& v) {
  if (v.type == JsonValue::Type::Uint) return v.u;
  // A parsed Int is negative, so it is out of range without a test; the type is right, hence
  // "invalid value" and not "invalid type".
  if (v.type == JsonValue::Type::Int)
    return json_fail(fmt::format("invalid value: integer `{}`, expected u64", v.i), v.end);
  return std::unexpected(json_invalid_type(v, "u64"));
}

JsonResult<float> json_read_f32(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Uint:
      // Large integers round to the nearest float: 16777217 becomes 16777216.
      return static_cast<float>(v.u);
    case JsonValue::Type::Int:
      return static_cast<float>(v.i);
    case JsonValue::Type::Double:
      // Beyond the largest float the value would turn into infinity, which is saved as
      // null and refused on the next read.
      if (std::isinf(static_cast<float>(v.d)))
        return json_fail(fmt::format("invalid value: floating point `{}`, expected f32", double_text(v.d)), v.end);
      return static_cast<float>(v.d);
    default:
      return std::unexpected(json_invalid_type(v, "f32"));
  }
}

// Accepts a variant as its bare name or as an object with that name as the single key and null as
// the value: "x" and {"x":null} both give x.
JsonResult<std::string> json_read_variant_text(const JsonValue& v) {
  if (v.is_string()) return v.s;
  if (v.is_object()) {
    if (v.members.empty()) return json_fail("expected value", v.end);
    const auto& [key, value] = v.members.front();
    if (!value.is_null()) return std::unexpected(json_invalid_type(value, "unit variant"));
    // Points just past the second key, the first text that should not be there.
    if (v.members.size() > 1) return json_fail("expected `}`", v.key_ends[1]);
    return key;
  }
  return json_fail("expected value", v.end);
}

std::optional<JsonError> read_record(const JsonValue& v, std::string_view struct_name,
                                     std::span<const JsonField> fields) {
  // An object is matched by key in any order, an array by position in the order of `fields`. Both
  // return nullopt on success and stop at the first error, without undoing the reads made before
  // it.
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (size_t m = 0; m < v.members.size(); ++m) {
      const auto& [key, value] = v.members[m];
      for (size_t f = 0; f < fields.size(); ++f) {
        // A key that matches no field runs through the loop and is ignored.
        if (fields[f].key != key) continue;
        // Tested before the read, so a repeated key does not reach the field's reader a second
        // time.
        if (seen[f]) return JsonError{fmt::format("duplicate field `{}`", key), v.key_ends[m]};
        seen[f] = true;
        if (auto e = fields[f].read(value)) return e;
        break;
      }
    }
    // Missing fields are looked for only after every member was read, so an error inside a present
    // field is reported first.
    for (size_t f = 0; f < fields.size(); ++f)
      if (fields[f].required && !seen[f]) return JsonError{fmt::format("missing field `{}`", fields[f].key), v.end};
    return std::nullopt;
  }
  if (v.is_array()) {
    for (size_t f = 0; f < fields.size(); ++f) {
      // Items may run out early as long as the fields left are optional. With three required
      // fields and one item, f is 1 at the failure and the message says "invalid length 1".
      if (f < v.items.size()) {
        if (auto e = fields[f].read(v.items[f])) return e;
      } else if (fields[f].required) {
        return JsonError{
            fmt::format("invalid length {}, expected struct {} with {} elements", f, struct_name, fields.size()),
            v.end};
      }
    }
    // The first surplus item marks the position.
    if (v.items.size() > fields.size()) return JsonError{"trailing characters", v.items[fields.size()].end};
    return std::nullopt;
  }
  return json_invalid_type(v, fmt::format("struct {}", struct_name));
}

// ---- writing ----

void json_append_escaped(std::string& out, std::string_view s) {
  // Text from outside (a reply, a peer's output, a clipboard) may hold invalid bytes;
  // written raw they would make the whole file unreadable.
  std::string valid;
  if (!is_valid_utf8(s)) {
    valid = utf8_lossy(s);
    // `s` now views `valid`, which is declared outside this block so that it outlives the loop
    // below.
    s = valid;
  }
  out.push_back('"');
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up could be negative and fall under the control-character
    // test; as unsigned they are copied through as UTF-8.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
}

std::string json_f32_text(float v) {
  // JSON has no infinity or NaN.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out like the common JSON float printers:
  // plain decimal for moderate exponents, "1e30" / "1.5e-7" otherwise.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  size_t epos = sci.find('e');
  std::string mant = sci.substr(pos, epos - pos);
  // stoi takes the sign and the leading zero, as in "+03" or "-07".
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  int length = static_cast<int>(digits.size());
  // For 1234.5 the scientific text is "1.2345e+03": the digits are 12345, length 5, exp10 3, so kk
  // is 4 and k is -1, and the point goes after the fourth digit.
  int kk = exp10 + 1;   // position of the decimal point relative to the digits
  int k = kk - length;  // value = digits × 10^k
  if (k >= 0 && kk <= 13) {
    // Whole number: 1500 has digits 15, kk 4 and k 2, so two zeros are added, giving "1500.0".
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    // Zeros between the point and the first digit: 0.00015 has digits 15 and kk -3, so three zeros
    // give "0.00015".
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    // The exponent belongs to a single digit before the point, hence kk - 1: 1e30 has kk 31.
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Places the separator and indentation for the next value. counts_ has one entry per open
// container, the number of entries written in it so far. A value after a key stays on the key's
// line, because key() has already done the comma, line break and count; a top-level value gets
// none.
void PrettyJsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back() > 0) out_.push_back(',');
  out_.push_back('\n');
  out_.append(counts_.size() * 2, ' ');
  ++counts_.back();
}

void PrettyJsonWriter::open(char c) {
  before_value();
  out_.push_back(c);
  // Pushed after before_value(), which has to count this container in its parent, not in itself.
  counts_.push_back(0);
}

void PrettyJsonWriter::close(char c) {
  size_t n = counts_.back();
  counts_.pop_back();
  // An empty container closes on the same line, as "{}" or "[]". The count is popped first so that
  // the bracket lines up with the parent's level.
  if (n > 0) {
    out_.push_back('\n');
    out_.append(counts_.size() * 2, ' ');
  }
  out_.push_back(c);
}

void PrettyJsonWriter::begin_object() { open('{'); }
void PrettyJsonWriter::end_object() { close('}'); }
void PrettyJsonWriter::begin_array() { open('['); }
void PrettyJsonWriter::end_array() { close(']'); }

// Needs an open object, since it reads counts_.back(), and must be followed by exactly one value:
// after_key_ makes that value skip its own separator.
void PrettyJsonWriter::key(std::string_view k) {
  if (counts_.back() > 0) out_.push_back(',');
  out_.push_back('\n');
  out_.append(counts_.size() * 2, ' ');
  ++counts_.back();
  json_append_escaped(out_, k);
  out_ += ": ";
  after_key_ = true;
}

void PrettyJsonWriter::string(std::string_view s) {
  before_value();
  json_append_escaped(out_, s);
}
void PrettyJsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void PrettyJsonWriter::u64(uint64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}
void PrettyJsonWriter::i64(int64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}
void PrettyJsonWriter::f32(float v) {
  before_value();
  out_ += json_f32_text(v);
}
void PrettyJsonWriter::null() {
  before_value();
  out_ += "null";
}

std::string to_compact_json(const nlohmann::json& v) {
  // The indent of -1 gives a single line, `false` leaves non-ASCII text unescaped, and `replace`
  // writes U+FFFD for invalid UTF-8 where the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorrel
