// The release origins of a job: the order an item takes through them,
// strikes that bench an origin, and strikes remembered for a day.

#include "updater/origin_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_folder.hpp"
#include "support/test_os.hpp"

namespace {

using namespace std::chrono;
using updater::OriginPool;

const core::UtcSeconds kNow = sys_days(2027y / January / 3) + 12h;
const std::vector<std::string> kOrigins{"https://a.example", "https://b.example", "https://c.example"};

TEST(OriginPool, AFailedItemGoesToTheNextOriginAndStrikesBench) {
  OriginPool pool(kOrigins, std::nullopt, kNow);
  EXPECT_EQ(pool.first(), 0u);
  EXPECT_EQ(pool.next_after(0), 1u);
  EXPECT_EQ(pool.next_after(1), 2u);
  EXPECT_EQ(pool.next_after(2), 0u);  // back to an earlier origin that is fine

  EXPECT_FALSE(pool.strike(0, kNow));
  EXPECT_FALSE(pool.strike(0, kNow));
  EXPECT_TRUE(pool.strike(0, kNow));  // the third strike benches it, once
  EXPECT_FALSE(pool.strike(0, kNow));
  EXPECT_TRUE(pool.benched(0));
  EXPECT_EQ(pool.first(), 1u);
  EXPECT_EQ(pool.next_after(2), 1u);  // the benched one is passed over

  for (int i = 0; i < 3; ++i) pool.strike(1, kNow);
  EXPECT_EQ(pool.first(), 2u);
  EXPECT_EQ(pool.next_after(2), std::nullopt);  // nothing else to ask: wait for the network
  for (int i = 0; i < 3; ++i) pool.strike(2, kNow);
  EXPECT_EQ(pool.first(), 0u);  // all benched: ask them in order again
}

TEST(OriginPool, ASingleOriginIsNeverTriedTwiceInARowForAnItem) {
  OriginPool pool({"https://a.example"}, std::nullopt, kNow);
  EXPECT_EQ(pool.first(), 0u);
  EXPECT_EQ(pool.next_after(0), std::nullopt);
}

TEST(OriginPool, StrikesAreRememberedForADay) {
  kestrova_test::TempFolder data;
  const auto file = data.path() / "Kestrova" / "origin-strikes.json";
  {
    OriginPool pool(kOrigins, file, kNow - 20h);
    for (int i = 0; i < 3; ++i) pool.strike(0, kNow - 20h);  // benched, 20 hours ago
    pool.strike(1, kNow - 25h);                              // too old by the next run
    pool.strike(1, kNow - 1h);
    ASSERT_TRUE(pool.save());
  }
  {
    OriginPool pool(kOrigins, file, kNow);
    EXPECT_TRUE(pool.benched(0));
    EXPECT_EQ(pool.strikes(1), 1);
    EXPECT_EQ(pool.first(), 1u);
    ASSERT_TRUE(pool.save());
  }
  // A day after the bench, the origin is asked first again.
  OriginPool later(kOrigins, file, kNow + 5h);
  EXPECT_FALSE(later.benched(0));
  EXPECT_EQ(later.first(), 0u);
}

TEST(OriginPool, ADamagedStrikeFileCountsAsNone) {
  kestrova_test::TempFolder data;
  const auto file = data.path() / "origin-strikes.json";
  for (const char* text : {"", "{", "{}", "[{\"origin\": 1}]", "[{\"origin\": \"https://a.example\", \"strikes\": [3, \"x\"]}]"}) {
    SCOPED_TRACE(text);
    kestrova_test::write_text(file, text);
    OriginPool pool(kOrigins, file, kNow);
    EXPECT_EQ(pool.strikes(0), 0);
    EXPECT_EQ(pool.first(), 0u);
  }
}

}  // namespace
