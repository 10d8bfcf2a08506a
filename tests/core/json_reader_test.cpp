// The strict reader: what it refuses that nlohmann alone would accept, and
// the shape of its error texts.

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace {

using core::IntegerOverflow;
using core::parse_json;

// Every reader error is one line of the reader's words that the user can be
// shown, without the library's "[json.exception...]" tag.
void expect_readable_error(const core::Result<core::Json>& r) {
  ASSERT_FALSE(r) << "accepted as " << r->dump();
  const std::string& e = r.error();
  EXPECT_FALSE(e.empty());
  EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  EXPECT_EQ(e.find("[json.exception"), std::string::npos) << e;
}

TEST(JsonReader, RefusesWhatTheStrictFormForbids) {
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"duplicate key at top level", R"({"a":1,"a":1})"},
      {"duplicate key nested", R"({"x":{"b":true,"a":1,"a":2}})"},
      {"duplicate key in an object inside an array", R"([{}, {"a":1,"b":2,"a":3}])"},
      {"duplicate empty key", R"({"":1,"":2})"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"byte-order mark after a space", " \xEF\xBB\xBF{}"},
      {"form feed before", "\f{}"},
      {"vertical tab after", "{}\v"},
      {"no-break space before", "\xC2\xA0{}"},
      {"trailing word", "{} x"},
      {"second value", "1 2"},
      {"second object", "{}{}"},
      {"extra bracket", "[1]]"},
      {"trailing comma", "[1,]"},
      {"comment", "{} // note"},
      {"empty input", ""},
      {"only whitespace", " \n"},
      {"lone continuation byte", "\"\x80\""},
      {"invalid byte", "\"a\xFF\""},
      {"overlong slash", "\"\xC0\xAF\""},
      {"encoded surrogate", "\"\xED\xA0\x80\""},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\""},
      {"truncated sequence", "\"\xE2\x82\""},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}"},
      {"lone surrogate escape", R"("\uD800")"},
      {"raw control character", "\"a\tb\""},
      {"float overflow", "1e999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_readable_error(parse_json(c.text));
  }
}

TEST(JsonReader, AcceptsWhatTheStrictFormAllows) {
  struct Case {
    const char* label;
    std::string text;
    core::Json expected;
  };
  const Case cases[] = {
      {"all four whitespace bytes around", " \t\r\n{\"a\" :\t[1 ,2]}\r\n \t", {{"a", {1, 2}}}},
      {"same key in sibling objects", R"({"a":{"a":1},"b":{"a":2}})",
       {{"a", {{"a", 1}}}, {"b", {{"a", 2}}}}},
      {"scalar at top level", "\"x\"", "x"},
      {"valid multi-byte UTF-8", "\"h\xC3\xA9 \xF0\x9F\x98\x80\"", "h\xC3\xA9 \xF0\x9F\x98\x80"},
      {"surrogate pair escape", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = parse_json(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

// A NUL byte inside the text is not whitespace: what follows it must not be
// dropped as if the text ended there.
TEST(JsonReader, RefusesANulByteAfterTheValue) {
  using namespace std::string_literals;
  expect_readable_error(parse_json("{}\0"s));
  expect_readable_error(parse_json("{} \0 {\"x\":1}"s));
  expect_readable_error(parse_json("\0{}"s));
}

TEST(JsonReader, IntegerLiteralsBeyond64BitsFollowTheOverflowChoice) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

  auto max = parse_json("18446744073709551615");
  ASSERT_TRUE(max) << max.error();
  EXPECT_TRUE(max->is_number_unsigned());
  EXPECT_EQ(max->get<std::uint64_t>(), kMax);

  auto min = parse_json("-9223372036854775808");
  ASSERT_TRUE(min) << min.error();
  EXPECT_TRUE(min->is_number_integer());
  EXPECT_EQ(min->get<std::int64_t>(), kMin);

  for (const char* text : {"18446744073709551616", "-9223372036854775809", "[1, 100000000000000000000]",
                           R"({"size": 18446744073709551616})"}) {
    SCOPED_TRACE(text);
    expect_readable_error(parse_json(text, IntegerOverflow::refuse));
    auto as_float = parse_json(text, IntegerOverflow::as_float);
    ASSERT_TRUE(as_float) << as_float.error();
    // The one number in the text, wherever it sits.
    const core::Json* n = &*as_float;
    if (n->is_array()) n = &n->at(1);
    if (n->is_object()) n = &n->at("size");
    EXPECT_TRUE(n->is_number_float()) << n->dump();
  }

  // Fractions and exponents are floats under either choice; 4.0 is not an integer.
  for (const char* text : {"4.0", "1e2", "-0.5"}) {
    SCOPED_TRACE(text);
    auto r = parse_json(text, IntegerOverflow::refuse);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_number_float());
  }
}

TEST(JsonReader, NestingIsLimitedTo512Levels) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deepest = parse_json(nested(512));
  EXPECT_TRUE(deepest) << deepest.error();
  expect_readable_error(parse_json(nested(513)));
  // Objects count the same as arrays.
  std::string objects;
  for (int i = 0; i < 513; ++i) objects += "{\"a\":";
  objects += "1" + std::string(513, '}');
  expect_readable_error(parse_json(objects));
  // Far deeper input is refused without exhausting the stack.
  expect_readable_error(parse_json(std::string(100000, '[')));
  expect_readable_error(parse_json(nested(100000)));
}

// An error text goes into status files and replies to the page, which are
// JSON themselves: it must be valid UTF-8 even when the input was not.
TEST(JsonReader, ErrorTextsOfInvalidUtf8AreValidUtf8) {
  for (const char* text : {"\"a\xFF\"", "{\"\xFF\":1}", "\"\xE2\x82\""}) {
    SCOPED_TRACE(text);
    auto r = parse_json(text);
    ASSERT_FALSE(r);
    auto written = core::dump_compact(core::Json(r.error()));
    EXPECT_TRUE(written) << written.error();
  }
}

TEST(JsonReader, ErrorTextsSayWhatAndWhere) {
  auto dup = parse_json(R"({"name":1,"name":2})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("name"), std::string::npos) << dup.error();

  auto syntax = parse_json("{\n  \"a\": 1,\n  \"b\": x\n}");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find("line 3"), std::string::npos) << syntax.error();
}

}  // namespace
