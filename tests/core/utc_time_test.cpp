// RFC 3339 times: what the release tool writes reads back, offsets are taken
// away, and malformed text is refused with the reason.

#include "core/utc_time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

TEST(UtcTime, WritesAndReadsBack) {
  const core::UtcSeconds when = sys_days(2027y / February / 2) + 4h + 5min + 6s;
  EXPECT_EQ(core::format_utc(when), "2027-02-02T04:05:06Z");
  // A value-initialised time is zero seconds since the epoch, which pins the starting point as
  // well as the padding with zeros.
  EXPECT_EQ(core::format_utc(core::UtcSeconds{}), "1970-01-01T00:00:00Z");
  auto back = core::parse_utc(core::format_utc(when));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, when);
}

TEST(UtcTime, ReadsEveryRfc3339Form) {
  const core::UtcSeconds when = sys_days(2027y / February / 2) + 4h + 5min + 6s;
  // All five texts are one instant. 06:35:06 less 02:30 is 04:05:06, and 23:05:06 on the 1st plus
  // five hours is 04:05:06 on the 2nd, so an offset can change the date. The fraction .999 is
  // dropped, not rounded up.
  for (const char* text : {"2027-02-02T04:05:06Z", "2027-02-02t04:05:06z", "2027-02-02T04:05:06.999Z",
                           "2027-02-02T06:35:06+02:30", "2027-02-01T23:05:06-05:00"}) {
    SCOPED_TRACE(text);
    auto read = core::parse_utc(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, when);
  }
  // Second 60 is folded into second 59, so a leap second and the second before it read as the same
  // time.
  auto leap = core::parse_utc("2016-12-31T23:59:60Z");
  ASSERT_TRUE(leap) << leap.error();
  EXPECT_EQ(core::format_utc(*leap), "2016-12-31T23:59:59Z");
}

TEST(UtcTime, RefusesMalformedText) {
  // The reasons also fix which check speaks first: a time without its zone has 19 characters, one
  // fewer than the shortest full form, and is called too short. Dates before 1970 are refused like
  // impossible ones.
  const std::pair<const char*, const char*> cases[] = {
      {"", "too short"},
      {"2027-02-02", "too short"},
      {"2027-02-02T04:05:06", "too short"},
      {"2027-02-02 04:05:06Z", "not in the form"},
      {"2027/02/02T04:05:06Z", "not in the form"},
      {"2027-02-30T04:05:06Z", "no such date"},
      {"1969-12-31T23:59:59Z", "no such date"},
      {"2027-02-02T24:00:00Z", "no such time of day"},
      {"2027-02-02T04:05:06.Z", "a fraction without digits"},
      {"2027-02-02T04:05:06+0200", "no \"Z\" or offset"},
      {"2027-02-02T04:05:06+24:00", "no such offset"},
      {"2027-02-02T04:05:06Zjunk", "no \"Z\" or offset"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto read = core::parse_utc(text);
    ASSERT_FALSE(read);
    // The refused text is quoted whole, so empty input gives "invalid time (): " and then the
    // reason.
    EXPECT_THAT(read.error(), ::testing::StartsWith("invalid time (" + std::string(text) + "): "));
    EXPECT_THAT(read.error(), ::testing::HasSubstr(reason));
  }
}

TEST(UtcTime, ReadsAnHttpDate) {
  auto read = core::parse_http_date("Sun, 03 Jan 2027 04:23:39 GMT");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(core::format_utc(*read), "2027-01-03T04:23:39Z");
  // The older date layouts are refused too. "anF" lies inside "JanFeb", so a plain search in a
  // joined list of month names would wrongly find it.
  for (const char* text : {"", "Sunday, 03-Jan-27 04:23:39 GMT", "Sun Jan  3 04:23:39 2027", "Sun, 03 Jan 2027 04:23:39 UTC",
                           "Sun, 30 Feb 2027 04:23:39 GMT", "Sun, 03 Foo 2027 04:23:39 GMT", "Sun, 03 anF 2027 04:23:39 GMT"}) {
    SCOPED_TRACE(text);
    auto refused = core::parse_http_date(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid HTTP date (" + std::string(text) + ")");
  }
}

}  // namespace
