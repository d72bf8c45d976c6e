/*
 * Pins down the JSON reader and writers, including the exact wording and position of errors. Most
 * reader tests go through read_sample, which parses text, fills a Sample through a table of fields
 * and turns a failure at either stage into one positioned message. Others look at the parsed
 * JsonValue directly, where the kind of a number matters as much as its value. The writer tests
 * compare exact output, and where bytes or digits could be lost they also read it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"

using namespace vorrel;

namespace {

// Has one field for each reader under test. The initial values are the defaults that stay when a
// key is absent; name has none because the table in read_sample requires it.
struct Sample {
  std::string name;
  uint64_t n = 2000;
  float f = 2.0f;
  bool b = true;
  std::optional<std::string> o;
};

// Adapts a typed reader to the common signature of the field table. The returned function holds
// target by reference, so the target must outlive it, and a failed read leaves the target
// unchanged.
template <class T, class F>
std::function<std::optional<JsonError>(const JsonValue&)> into(T& target, F reader) {
  return [&target, reader](const JsonValue& v) -> std::optional<JsonError> {
    auto r = reader(v);
    if (!r) return r.error();
    target = *r;
    return std::nullopt;
  };
}

// Reads a Sample from text; gives the record or the positioned error.
Result<Sample> read_sample(std::string_view text) {
  auto v = json_parse(text);
  // The error is turned into text here because its line and column are worked out with the source
  // text, which the caller of read_sample doesn't have to pass again.
  if (!v) return fail(json_error_text(v.error(), text));
  Sample s;
  // The order of this table is also the order of the array form, so moving an entry changes what
  // ["a", 7] means. The flag marks a field as required.
  JsonField fields[] = {
      {"name", true, into(s.name, json_read_string)}, {"n", false, into(s.n, json_read_u64)},
      {"f", false, into(s.f, json_read_f32)},         {"b", false, into(s.b, json_read_bool)},
      {"o", false, into(s.o, json_read_opt_string)},
  };
  if (auto e = read_record(*v, "Sample", fields)) return fail(json_error_text(*e, text));
  return s;
}

}  // namespace

TEST(JsonReader, ObjectFormWithDefaultsAndUnknownKeys) {
  auto s = read_sample(R"({"zzz": [1, {"x": null}], "name": "a", "f": 3})");
  ASSERT_TRUE(s) << s.error().full_text();
  EXPECT_EQ(s->name, "a");
  EXPECT_EQ(s->n, 2000u);
  EXPECT_EQ(s->f, 3.0f);
  EXPECT_TRUE(s->b);
  EXPECT_FALSE(s->o);
}

TEST(JsonReader, RecordLevelErrorsCarryPositions) {
  // Columns count from 1 and point at the last character read when the fault is known. In the
  // first case the second "name" key spans columns 15 to 20, so the duplicate is reported at 20,
  // its closing quote. A missing field is only known at the closing brace, and empty text gives
  // column 0.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {"{\n  \"n\": 1\n}", "missing field `name` at line 3 column 1"},
      {R"({"name": "a", "n": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name": "a", "n": 500.5})", "invalid type: floating point `500.5`, expected u64 at line 1 column 24"},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "a", "b": null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"(["a", 1, 2, true, null, 9])", "trailing characters at line 1 column 25"},
      {R"({"name": "a"} x)", "trailing characters at line 1 column 15"},
      {"\xEF\xBB\xBF{\"name\": \"a\"}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().full_text(), c.error) << c.text;
  }
}

TEST(JsonReader, ArrayFormFillsFieldsInOrder) {
  // Two items are enough: name is the only required field, and those after n keep their defaults.
  auto s = read_sample(R"(["a", 7])");
  ASSERT_TRUE(s) << s.error().full_text();
  EXPECT_EQ(s->name, "a");
  EXPECT_EQ(s->n, 7u);
  EXPECT_EQ(s->f, 2.0f);
  auto full = read_sample(R"(["b", 1, 0.5, false, "x"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->o, "x");
  EXPECT_FALSE(full->b);
}

// Only keys in the field table are checked for duplicates; unknown ones are skipped, however often
// they come.
TEST(JsonReader, UnknownKeyTwiceIsNoError) { EXPECT_TRUE(read_sample(R"({"x": 1, "x": 2, "name": "a"})")); }

TEST(JsonReader, WhitespaceAroundValueIsAcceptedButNothingElse) {
  EXPECT_TRUE(read_sample(" \t\r\n{\"name\":\"a\"}\n\r\t "));
  EXPECT_FALSE(read_sample("{\"name\":\"a\"}\f"));
  // The object is 12 characters, so length 14 takes in the written zero byte and the literal's own
  // terminator. Without the length the view would end before them and the text would be accepted.
  EXPECT_FALSE(read_sample(std::string_view("{\"name\":\"a\"}\0", 14)));
}

TEST(JsonReader, DeepNestingIsRefusedNotCrashed) {
  // The limit has to stop the parser long before this depth, or the recursion could exhaust the
  // stack.
  std::string deep(100000, '[');
  auto v = json_parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

TEST(JsonReader, NumbersKeepTheirKind) {
  auto v = json_parse(R"([18446744073709551615, 18446744073709551616, -9223372036854775808, 1e2, 0.1])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items[0].type, JsonValue::Type::Uint);
  EXPECT_EQ(v->items[0].u, UINT64_MAX);
  EXPECT_EQ(v->items[1].type, JsonValue::Type::Double);  // too big for u64
  EXPECT_EQ(v->items[2].type, JsonValue::Type::Int);
  EXPECT_EQ(v->items[3].type, JsonValue::Type::Double);  // 1e2 is written as a float
  // The kind decides, not the value: 1e2 equals 100 but is still refused as an integer.
  EXPECT_FALSE(json_read_u64(v->items[3]));
  EXPECT_EQ(*json_read_f32(v->items[4]), 0.1f);
}

TEST(JsonReader, EnumVariantForms) {
  auto ok = json_parse(R"([ "openai", {"anthropic": null}, {"a": 1}, {"a": null, "b": null}, 5, {} ])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*json_read_variant_text(ok->items[0]), "openai");
  EXPECT_EQ(*json_read_variant_text(ok->items[1]), "anthropic");
  // Items 2 to 5 are an object with a non-null value, one with two keys, a number, and an empty
  // object.
  for (int i = 2; i < 6; ++i) EXPECT_FALSE(json_read_variant_text(ok->items[i])) << i;
  EXPECT_EQ(json_read_variant_text(ok->items[4]).error().message, "expected value");
}

TEST(JsonReader, InvalidUtf8IsASyntaxError) { EXPECT_FALSE(json_parse("\"\xff\"")); }

TEST(JsonWriter, PrettyLayout) {
  // Commas, line breaks and indentation come from the writer alone. The caller only pairs each
  // begin with its end and gives a key before each value inside an object. Empty containers stay
  // on one line.
  PrettyJsonWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("c");
  w.begin_array();
  w.u64(1);
  w.begin_object();
  w.key("d");
  w.null();
  w.end_object();
  w.end_array();
  w.key("e");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(
      w.text(),
      "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ],\n  \"e\": false\n}");
}

TEST(JsonWriter, EscapingRules) {
  std::string out;
  json_append_escaped(out, "q\"b\\n\nr\rt\tb\bf\f\x01\x1f中/\x7f");
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f中/\x7f\"");
}

// A reply or a peer's line with a stray byte must not make a whole stored file
// unreadable: the writers put U+FFFD in its place, and what they wrote reads back.
TEST(JsonWriter, InvalidUtf8IsWrittenAsReplacementCharacters) {
  // Each bad byte gets its own U+FFFD: the cut character gives two and the encoded surrogate
  // three. The quote after the surrogate must still be escaped, so skipping over bad bytes may not
  // swallow what follows them.
  struct Case {
    const char* in;
    const char* written;
  } cases[] = {
      {"BAD \xff", "\"BAD \xef\xbf\xbd\""},
      {"\xe4\xb8", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // a character cut in two
      {"a\xc0\x80"
       "b",
       "\"a\xef\xbf\xbd\xef\xbf\xbd"
       "b\""},                                                             // an overlong form
      {"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\"\""},  // a surrogate, then a quote
  };
  for (const auto& c : cases) {
    std::string out;
    json_append_escaped(out, c.in);
    EXPECT_EQ(out, c.written) << c.in;
    auto back = json_parse(out);
    EXPECT_TRUE(back) << c.in;
  }
  PrettyJsonWriter w;
  w.begin_object();
  w.key("text");
  w.string("追问失败: 响应不是合法 JSON: '\"BAD \xff'");
  w.end_object();
  auto doc = json_parse(w.text());
  ASSERT_TRUE(doc) << json_error_text(doc.error(), w.text());
  EXPECT_EQ(doc->members.at(0).second.s, "追问失败: 响应不是合法 JSON: '\"BAD \xef\xbf\xbd'");
}

TEST(JsonWriter, ShortestFloats) {
  // Whole numbers keep a ".0", or an exponent as in 1e30, so that they read back as floating point
  // rather than as integers.
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {2.0f, "2.0"},
      {1.0f, "1.0"},
      {3.0f, "3.0"},
      {0.1f, "0.1"},
      {2.5f, "2.5"},
      {-1.0f, "-1.0"},
      {0.0f, "0.0"},
      {7.5f, "7.5"},
      {1e30f, "1e30"},
      {1.5e-7f, "1.5e-7"},
      {123456.0f, "123456.0"},
      {0.001f, "0.001"},
      {16777216.0f, "16777216.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_f32_text(c.v), c.text) << c.v;
  // JSON has no notation for NaN or infinity, so both become null.
  EXPECT_EQ(json_f32_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(json_f32_text(std::numeric_limits<float>::infinity()), "null");
  // Every printed float reads back as the same 32-bit value.
  for (float f : {0.3f, 1.1f, 3.4028235e38f, 1.17549435e-38f, 123.456f, 1e-10f}) {
    auto t = json_f32_text(f);
    // strtof rounds straight to 32 bits, so the printed digits need only tell one float from its
    // neighbours, not match the double.
    EXPECT_EQ(std::strtof(t.c_str(), nullptr), f) << t;
  }
}

TEST(JsonWriter, CompactSortsKeysByBytes) {
  // Byte order puts "Z" (0x5A) before "_" (0x5F) and "_" before "a" (0x61), so upper and lower
  // case are not sorted together.
  nlohmann::json j = {{"b", 1}, {"a", {{"z", "中"}, {"Z", nullptr}}}, {"_", nlohmann::json::array()}};
  EXPECT_EQ(to_compact_json(j), R"({"_":[],"a":{"Z":null,"z":"中"},"b":1})");
}

TEST(JsonReader, AwkwardNumbersConvertExactly) {
  // Covers zeros with large exponents, underflow to zero, subnormals, integers just outside the
  // 64-bit ranges, and long digit strings where rounding too early would give the neighbouring
  // double.
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"0E111", 0.0},
      {"0e-5", 0.0},
      {"-0.0", -0.0},
      {"0.000000000000000000000000000000000000000000000000000000000000001e-300", 0.0},
      {"1e-400", 0.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      // Exactly halfway between two doubles rounds to the even one; a digit more does not.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.000000000000000111022302462515654042363166809082031251", 1.0000000000000002},
      {"3.141592653589793238462643383279", 3.141592653589793},
  };
  for (const auto& c : cases) {
    auto v = json_parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    ASSERT_EQ(v->type, JsonValue::Type::Double) << c.text;
    EXPECT_EQ(v->d, c.value) << c.text;
    // 0.0 == -0.0 is true, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(v->d), std::signbit(c.value)) << c.text;
  }
  // Beyond the largest double: refused, never a wrong finite value.
  for (const char* text : {"1990999900e300", "1e309", "-17976931348623159e292", "[1e400]"}) {
    auto v = json_parse(text);
    ASSERT_FALSE(v) << text << " read as " << v->d;
    // The third text equals -1.7976931348623159e308, just past the largest finite double, so the
    // limit is tested closely and not only by far larger numbers.
    EXPECT_EQ(v.error().message, "number out of range") << text;
  }
}

TEST(JsonReader, FloatsBeyondTheF32RangeAreRefused) {
  auto s = read_sample(R"({"name": "a", "f": 1e39})");
  ASSERT_FALSE(s);
  // The message shows the parsed value in its own format, 1e+39, not the 1e39 of the source.
  EXPECT_EQ(s.error().full_text(), "invalid value: floating point `1e+39`, expected f32 at line 1 column 23");
  EXPECT_FALSE(read_sample(R"({"name": "a", "f": -3.5e38})"));
  auto edge = read_sample(R"({"name": "a", "f": 3.4028235e38})");
  ASSERT_TRUE(edge) << edge.error().full_text();
  // As a double, 3.4028235e38 lies slightly above the largest float but rounds to it. A range
  // check that compared the double with that maximum before rounding would wrongly refuse it.
  EXPECT_EQ(edge->f, std::numeric_limits<float>::max());
}

TEST(JsonReader, LoneSurrogateEscapesAreRefusedWithTheirPosition) {
  // The two kinds of half are reported at different places. A lone low one is placed just after
  // its escape: in the first case the escape fills columns 11 to 16 and the error is at 17. A lone
  // high one is placed at its backslash, column 11.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name": "\udc00"})", "lone surrogate in hex escape at line 1 column 17"},
      {"{\n \"name\": \"ab\\udfff\"}", "lone surrogate in hex escape at line 2 column 19"},
      {R"({"\udc00": 1, "name": "a"})", "lone surrogate in hex escape at line 1 column 9"},
      {R"({"name": "\ud800"})", "invalid unicode code point at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().full_text(), c.error) << c.text;
  }
  // A proper pair is one character.
  auto pair = read_sample(R"({"name": "\ud83d\ude00"})");
  ASSERT_TRUE(pair) << pair.error().full_text();
  // 0xD83D and 0xDE00 combine to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which takes four bytes
  // in UTF-8.
  EXPECT_EQ(pair->name, "\xF0\x9F\x98\x80");
}
