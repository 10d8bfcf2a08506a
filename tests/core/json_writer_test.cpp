// The two writers: exact bytes of compact and pretty output, member order of
// the two object kinds, and a string that is not UTF-8.

#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace {

using core::Json;
using core::OrderedJson;

TEST(JsonWriter, CompactSortsKeysByBytesAndHasNoWhitespace) {
  Json v;
  // Byte order: "B" (0x42) < "Z" < "a" (0x61) < "b" < "\xC3\xA9" (é); a
  // locale-aware or case-folding order would put these differently.
  v["b"] = {1, 2};
  v["\xC3\xA9"] = "caf\xC3\xA9";
  v["a"] = Json::object();
  v["Z"] = nullptr;
  v["B"] = {{"y", true}, {"x", 1.5}};
  auto out = core::dump_compact(v);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "{\"B\":{\"x\":1.5,\"y\":true},\"Z\":null,\"a\":{},\"b\":[1,2],\"\xC3\xA9\":\"caf\xC3\xA9\"}");
}

TEST(JsonWriter, OrderedObjectsKeepInsertionOrder) {
  OrderedJson v;
  v["zeta"] = 1;
  v["\xC3\xA9"] = 2;
  v["Alpha"] = 3;
  v["alpha"] = OrderedJson::object({{"second", 1}, {"first", 2}});
  auto out = core::dump_compact(v);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "{\"zeta\":1,\"\xC3\xA9\":2,\"Alpha\":3,\"alpha\":{\"second\":1,\"first\":2}}");
}

TEST(JsonWriter, PrettyUsesTwoSpacesAndNoFinalNewline) {
  OrderedJson v;
  v["name"] = "alpha";
  v["sizes"] = {1, 2};
  v["empty_object"] = OrderedJson::object();
  v["empty_array"] = OrderedJson::array();
  v["nested"] = {{"ok", true}};
  auto out = core::dump_pretty(v);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "{\n"
            "  \"name\": \"alpha\",\n"
            "  \"sizes\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"nested\": {\n"
            "    \"ok\": true\n"
            "  }\n"
            "}");

  auto empty = core::dump_pretty(Json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "{}");
}

TEST(JsonWriter, NumbersKeepTheirKind) {
  auto parsed = core::parse_json(R"([4.0,4,-4,18446744073709551615,0.1])");
  ASSERT_TRUE(parsed) << parsed.error();
  auto out = core::dump_compact(*parsed);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "[4.0,4,-4,18446744073709551615,0.1]");
}

TEST(JsonWriter, InvalidUtf8FailsInsteadOfThrowing) {
  const std::string bad = "dir/\xFF\xFEname";
  Json in_value = {{"path", bad}};
  Json in_key = {{bad, 1}};
  OrderedJson ordered = {{"path", bad}};
  // Each writer on each kind must report, not throw and not write replacement bytes.
  auto check = [](const char* label, auto dump) {
    SCOPED_TRACE(label);
    core::Result<std::string> out = std::string();
    EXPECT_NO_THROW(out = dump());
    ASSERT_FALSE(out) << "wrote " << *out;
    EXPECT_FALSE(out.error().empty());
    EXPECT_EQ(out.error().find("[json.exception"), std::string::npos) << out.error();
  };
  check("compact, value", [&] { return core::dump_compact(in_value); });
  check("compact, key", [&] { return core::dump_compact(in_key); });
  check("pretty, value", [&] { return core::dump_pretty(in_value); });
  check("compact, ordered", [&] { return core::dump_compact(ordered); });
  check("pretty, ordered", [&] { return core::dump_pretty(ordered); });
}

}  // namespace
