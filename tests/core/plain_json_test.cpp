// The plain layout's writer and quick scanner, and the envelope's two
// readers held to the same answers.

#include "core/plain_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/envelope.hpp"
#include "core/json.hpp"

namespace {

// What the writer writes, the scanner reads back step by step, and the strict
// reader reads as the same document; strings that need escapes go through
// the JSON writer and are then no longer the scanner's.
TEST(PlainJson, TheScannerReadsWhatTheWriterWrote) {
  core::PlainJsonWriter out;
  out.begin_object();
  out.key("name");
  ASSERT_TRUE(out.string("Játékok/a b.txt"));
  out.key("list");
  out.begin_array();
  out.number(0);
  out.number(18446744073709551615ull);
  out.boolean(true);
  out.begin_object();
  out.end_object();
  out.begin_array();
  out.end_array();
  out.end_array();
  ASSERT_TRUE(out.any_key("dynamic"));
  out.boolean(false);
  out.end_object();
  const std::string text = std::move(out).take();
  EXPECT_EQ(text, R"({"name":"Játékok/a b.txt","list":[0,18446744073709551615,true,{},[]],"dynamic":false})");
  EXPECT_EQ(core::parse_json(text).value(),
            core::Json::parse(R"({"name":"Játékok/a b.txt","list":[0,18446744073709551615,true,{},[]],"dynamic":false})"));

  core::PlainJsonScanner in(text);
  ASSERT_TRUE(in.begin_object());
  EXPECT_FALSE(in.key("list"));  // not the next member: nothing taken
  ASSERT_TRUE(in.key("name"));
  EXPECT_EQ(in.string(), "Játékok/a b.txt");
  ASSERT_TRUE(in.key("list"));
  ASSERT_TRUE(in.begin_array());
  EXPECT_EQ(in.number(), 0u);
  EXPECT_FALSE(in.end_array());
  EXPECT_EQ(in.number(), 18446744073709551615ull);
  EXPECT_FALSE(in.string());  // a boolean comes next: nothing taken
  EXPECT_EQ(in.boolean(), true);
  ASSERT_TRUE(in.begin_object());
  ASSERT_TRUE(in.end_object());
  ASSERT_TRUE(in.begin_array());
  ASSERT_TRUE(in.end_array());
  ASSERT_TRUE(in.end_array());
  EXPECT_EQ(in.any_key(), "dynamic");
  EXPECT_EQ(in.boolean(), false);
  EXPECT_FALSE(in.at_end());  // the object is still open
  ASSERT_TRUE(in.end_object());
  EXPECT_TRUE(in.at_end());

  core::PlainJsonWriter escaped;
  escaped.begin_array();
  ASSERT_TRUE(escaped.string("a\"b\\c\n"));
  escaped.end_array();
  const std::string escaped_text = std::move(escaped).take();
  EXPECT_EQ(escaped_text, R"(["a\"b\\c\n"])");
  core::PlainJsonScanner escaped_in(escaped_text);
  ASSERT_TRUE(escaped_in.begin_array());
  EXPECT_FALSE(escaped_in.string());

  core::PlainJsonWriter bad;
  EXPECT_FALSE(bad.string("\xff"));
}

// The scanner reads strings eight bytes at a time: a character it must not
// take, at any place of a string longer than that, sends the text to the
// strict reader, and whatever it takes reads as the strict reader reads it.
TEST(PlainJson, EveryPlaceOfAStringIsLookedAt) {
  const std::string specials[] = {"\\\\", "\\\"", "\x01", "\x1f", "\t", "\x7f", "\xC3\xA9", "\xFF", "\xC3", "\xE2\x82\xAC"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string text = "[\"" + std::string(at, 'A') + special + std::string(24 - at, 'b') + "\"]";
      SCOPED_TRACE(text);
      core::PlainJsonScanner in(text);
      ASSERT_TRUE(in.begin_array());
      const auto quick = in.string();
      auto strict = core::parse_json(text);
      if (quick) {
        ASSERT_TRUE(strict) << strict.error();
        EXPECT_EQ(*quick, (*strict)[0].get<std::string>());
      }
      // Only a character that needs no escape and is valid UTF-8 is taken.
      const bool plain = special == "\x7f" || special == "\xC3\xA9" || special == "\xE2\x82\xAC";
      EXPECT_EQ(quick.has_value(), plain);
    }
  }
}

// Each envelope in the table is read by both readers. Whatever the quick scan
// takes, the strict reader takes with the same two texts; `quick` says which
// texts the scan must take (the release tool's layout) so that the fast path
// cannot quietly stop being used.
TEST(PlainJson, TheEnvelopesQuickScanAgreesWithTheStrictReader) {
  struct Case {
    std::string body;
    bool quick;   // the scan takes it
    bool strict;  // the strict reader takes it
  };
  const Case cases[] = {
      {core::write_envelope("cGF5bG9hZA==", "c2ln"), true, true},
      {R"({"payload":"","signature":""})", true, true},
      {"{\"payload\":\"e30=\",\"signature\":\"AA==\"} \r\n\t", true, true},
      {R"({"signature":"AA==","payload":"e30="})", false, true},
      {R"( {"payload":"e30=","signature":"AA=="})", false, true},
      {R"({"payload" :"e30=","signature":"AA=="})", false, true},
      {R"({"payload":"e30=","signature":"AA==","note":1})", false, true},
      {R"({"payload":"e3\/0=","signature":"AA=="})", false, true},
      {R"({"payload":"é","signature":"AA=="})", true, true},
      {"{\"payload\":\"\xC3\x28\",\"signature\":\"AA==\"}", false, false},       // broken UTF-8
      {"{\"payload\":\"\xC0\xAF\",\"signature\":\"AA==\"}", false, false},       // overlong
      {"{\"payload\":\"\xED\xA0\x80\",\"signature\":\"AA==\"}", false, false},   // surrogate
      {"{\"payload\":\"\xF4\x90\x80\x80\",\"signature\":\"AA==\"}", false, false},  // past U+10FFFF
      {"{\"payload\":\"a\x01\",\"signature\":\"AA==\"}", false, false},
      {"{\"payload\":\"a\tb\",\"signature\":\"AA==\"}", false, false},
      {R"({"payload":"e30=","signature":"AA==","payload":"e30="})", false, false},
      {R"({"payload":"e30=","signature":"AA=="}x)", false, false},
      {R"({"payload":"e30=","signature":"AA==",})", false, false},
      {R"({"payload":"e30=","signature":"AA==")", false, false},
      {R"({"payload":"e30=","signature":5})", false, false},
      {R"({"payload":"e30="})", false, false},
      {R"({"payload":"e30=","signature":"AA=="}{})", false, false},
      {"\xEF\xBB\xBF{\"payload\":\"e30=\",\"signature\":\"AA==\"}", false, false},
      {R"(["payload","signature"])", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto quick = core::scan_plain_envelope(c.body);
    auto strict = core::read_envelope_strictly(c.body);
    EXPECT_EQ(quick.has_value(), c.quick);
    EXPECT_EQ(strict.has_value(), c.strict);
    if (quick && strict) {
      EXPECT_EQ(quick->payload, strict->payload);
      EXPECT_EQ(quick->signature, strict->signature);
    }
  }
}

}  // namespace
