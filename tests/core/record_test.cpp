// Typed member access: the two record forms, missing and unknown members, and
// the integer ranges and type errors of the formats we read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/page_json.hpp"

namespace {

using core::Json;
using core::Record;

// The order here is the element order of the array form: ["alpha", 7, true] must give name
// "alpha", size 7 and enabled true. Reordering the list breaks the array test, while the object
// form does not depend on it.
constexpr std::array<std::string_view, 3> kNames = {"name", "size", "enabled"};
constexpr std::string_view kName = "name", kSize = "size", kEnabled = "enabled";

Json parse(std::string_view text) { return kestrova_test::page_json(text); }

TEST(Record, ReadsTheObjectForm) {
  // The members stand in another order than in `kNames`, so the values come out right only when
  // they are looked up by name and not by position.
  const Json v = parse(R"({"enabled":false,"name":"alpha","size":7})");
  auto rec = Record::read(v, "entry", kNames);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->string(kName).value(), "alpha");
  EXPECT_EQ(rec->unsigned_integer(kSize, 32).value(), 7u);
  EXPECT_EQ(rec->boolean(kEnabled).value(), false);
}

TEST(Record, ArrayFormOnlyWhenAllowedAndOfExactLength) {
  const Json v = parse(R"(["alpha", 7, true])");
  auto rec = Record::read(v, "entry", kNames, Record::Form::object_or_array);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->string(kName).value(), "alpha");
  EXPECT_EQ(rec->unsigned_integer(kSize, 8).value(), 7u);
  EXPECT_EQ(rec->boolean(kEnabled).value(), true);

  // The same value that was just accepted is refused once only objects are allowed, and the error
  // has to carry the label given to `read`.
  auto object_only = Record::read(v, "entry", kNames, Record::Form::object);
  ASSERT_FALSE(object_only);
  EXPECT_NE(object_only.error().find("entry"), std::string::npos) << object_only.error();

  // Lengths 0, 2 and 4 surround the three declared names. A short array is refused as a whole,
  // unlike an object, whose absent members are left to the accessors; a trailing null still counts
  // as an element.
  for (const char* text : {R"([])", R"(["alpha", 7])", R"(["alpha", 7, true, null])"}) {
    SCOPED_TRACE(text);
    const Json value = parse(text);
    auto wrong = Record::read(value, "entry", kNames, Record::Form::object_or_array);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("length"), std::string::npos) << wrong.error();
  }

  for (const char* text : {"null", "7", R"("alpha")", "true"}) {
    SCOPED_TRACE(text);
    const Json value = parse(text);
    EXPECT_FALSE(Record::read(value, "entry", kNames, Record::Form::object_or_array));
  }
}

TEST(Record, MissingMemberIsAnErrorOnlyWhenRequired) {
  const Json v = parse(R"({"name":"alpha"})");
  auto rec = Record::read(v, "entry", kNames);
  ASSERT_TRUE(rec) << rec.error();
  // `find` reports absence as a null pointer and not as an error, so its result needs a check
  // before use.
  EXPECT_EQ(rec->find(kSize), nullptr);
  // Both fallbacks are tried, since a fixed answer of true or false would pass one of them by
  // luck.
  EXPECT_EQ(rec->boolean_or(kEnabled, true).value(), true);
  EXPECT_EQ(rec->boolean_or(kEnabled, false).value(), false);

  // Asking for an absent member through a plain accessor is what makes it an error; `Record::read`
  // above succeeded without it.
  auto size = rec->unsigned_integer(kSize, 64);
  ASSERT_FALSE(size);
  EXPECT_NE(size.error().find("missing"), std::string::npos) << size.error();
  EXPECT_NE(size.error().find("`size`"), std::string::npos) << size.error();
  EXPECT_FALSE(rec->require(kEnabled));
  EXPECT_FALSE(rec->boolean(kEnabled));
}

TEST(Record, UnknownMemberRefusedOnlyWhenAsked) {
  const Json v = parse(R"({"name":"alpha","colour":"red"})");
  auto lenient = Record::read(v, "entry", kNames, Record::Form::object, Record::Unknown::ignore);
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(lenient->string(kName).value(), "alpha");

  // The refusal must name the extra member itself, so that whoever wrote the document can find it.
  auto strict = Record::read(v, "entry", kNames, Record::Form::object, Record::Unknown::refuse);
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().find("`colour`"), std::string::npos) << strict.error();

  // Declared names are all known, present or not.
  const Json only_size = parse(R"({"size":1})");
  EXPECT_TRUE(Record::read(only_size, "entry", kNames, Record::Form::object, Record::Unknown::refuse));
}

TEST(Record, UnsignedIntegerRangePerBitWidth) {
  struct Case {
    int bits;
    const char* literal;
    std::optional<std::uint64_t> expected;  // nullopt: refused
  };
  // Each width is tried at its largest value and one above, such as 255 and 256 for 8 bits. 4.0
  // and 1e2 are whole numbers but are written as floats, and they are refused, not converted;
  // strings, booleans and null are not converted either.
  const Case cases[] = {
      {8, "0", 0},
      {8, "255", 255},
      {8, "256", std::nullopt},
      {16, "65535", 65535},
      {16, "65536", std::nullopt},
      {32, "4294967295", 4294967295u},
      {32, "4294967296", std::nullopt},
      {64, "18446744073709551615", UINT64_MAX},
      {64, "18446744073709551616", std::nullopt},  // read as a float here
      {8, "-1", std::nullopt},
      {64, "-1", std::nullopt},
      {64, "-9223372036854775808", std::nullopt},
      {64, "1.5", std::nullopt},
      {64, "4.0", std::nullopt},
      {64, "1e2", std::nullopt},
      {64, "-0.0", std::nullopt},
      {8, R"("5")", std::nullopt},
      {8, "true", std::nullopt},
      {8, "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + c.literal);
    // The record points into the value, so the value must outlive it.
    const Json v = parse(std::string(R"({"size":)") + c.literal + "}");
    // Reading the record succeeds for every literal in the table, even "true" or null: type and
    // range are checked only when the member is asked for with a width.
    auto rec = Record::read(v, "entry", kNames);
    ASSERT_TRUE(rec) << rec.error();
    auto got = rec->unsigned_integer(kSize, c.bits);
    // This tests whether an expectation is present, not its value, so the case expecting 0 still
    // counts as accepted.
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got) << "accepted " << *got;
      EXPECT_NE(got.error().find("entry.size"), std::string::npos) << got.error();
    }
  }
}

TEST(Record, TypeErrorsNameTheMemberAndTheFoundType) {
  const std::array<std::string_view, 3> names = {"label", "options", "items"};
  // Each member holds a type that its accessor in the table below must refuse, so one record
  // serves all the cases.
  const Json v = parse(R"({"label":12,"options":[1],"items":{"a":1}})");
  auto rec = Record::read(v, "profile", names);
  ASSERT_TRUE(rec) << rec.error();

  struct Case {
    const char* label;
    std::string error;  // empty when the access succeeded
    const char* member;
    const char* found;
  };
  // Generic because the accessors return different result types. Success becomes an empty string,
  // which the loop then reports as a failure of the test.
  auto error_of = [](const auto& r) { return r ? std::string() : r.error(); };
  const Case cases[] = {
      {"string of an integer", error_of(rec->string("label")), "profile.label", "integer"},
      {"boolean of an integer", error_of(rec->boolean("label")), "profile.label", "integer"},
      {"object of an array", error_of(rec->object("options")), "profile.options", "array"},
      {"array of an object", error_of(rec->array("items")), "profile.items", "object"},
      {"unsigned of an array", error_of(rec->unsigned_integer("options", 8)), "profile.options", "array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.error.empty()) << "the access succeeded";
    // The backquotes must enclose the whole path, as in `profile.label`; the bare member name in
    // quotes would not match.
    EXPECT_NE(c.error.find(std::string("`") + c.member + "`"), std::string::npos) << c.error;
    EXPECT_NE(c.error.find(c.found), std::string::npos) << c.error;
  }
  // The right accessor gives the value back as is.
  EXPECT_EQ(*rec->array("options").value(), Json::array({1}));
  EXPECT_EQ(*rec->object("items").value(), Json({{"a", 1}}));
  // A name the record does not declare is the reader's fault, said as such.
  EXPECT_EQ(error_of(rec->string("lable")), "no field `lable` is declared for profile");
  // Through `find` an undeclared name looks the same as an absent member, so a misspelt name shows
  // up only through the typed accessors.
  EXPECT_EQ(rec->find("lable"), nullptr);
}

}  // namespace
