// Speed, time left and the pace of events: fed with explicit times, so each
// expected number follows from the samples given.

#include <gtest/gtest.h>

#include "updater/progress_rate.hpp"
#include "updater/updater_state.hpp"

namespace updater_test {
namespace {

using namespace std::chrono_literals;
using updater::ProgressClock;
using updater::RateMeter;

const ProgressClock::time_point kStart{};

TEST(RateMeter, MeasuresTheLastFewSecondsAndStartsAgainAfterASetbackOrAPause) {
  RateMeter meter(5s);
  meter.add(kStart, 0);
  meter.add(kStart + 500ms, 500);
  EXPECT_EQ(meter.bytes_per_second(), std::nullopt) << "half a second is too short to tell";
  meter.add(kStart + 2s, 2000);
  EXPECT_EQ(meter.bytes_per_second(), 1000u);
  // Faster now: after the window has moved on, only the recent pace counts.
  meter.add(kStart + 6s, 6000);
  meter.add(kStart + 8s, 26000);
  meter.add(kStart + 11s, 56000);
  EXPECT_EQ(meter.bytes_per_second(), (56000u - 6000u) / 5);
  // A failed attempt's bytes taken back: measured anew.
  meter.add(kStart + 11500ms, 40000);
  EXPECT_EQ(meter.bytes_per_second(), std::nullopt);
  meter.add(kStart + 13500ms, 44000);
  EXPECT_EQ(meter.bytes_per_second(), 2000u);
  // A pause of 20 s is no slow transfer.
  meter.add(kStart + 33500ms, 45000);
  EXPECT_EQ(meter.bytes_per_second(), std::nullopt);
}

TEST(SecondsLeft, RoundsUpAndNeedsARate) {
  EXPECT_EQ(updater::seconds_left(1000, 300u), 4u);
  EXPECT_EQ(updater::seconds_left(900, 300u), 3u);
  EXPECT_EQ(updater::seconds_left(0, 300u), 0u);
  EXPECT_EQ(updater::seconds_left(1000, std::nullopt), std::nullopt);
  EXPECT_EQ(updater::seconds_left(1000, 0u), std::nullopt);
}

// The reports a coalescing sink passes on, each numbered in completedFiles.
class Coalesced : public ::testing::Test {
 protected:
  ProgressClock::time_point now_ = kStart;
  std::vector<int> passed_;
  updater::Updater::ProgressSink sink_ = updater::coalesced(
      [this](const updater::UpdateProgress& record) { passed_.push_back(static_cast<int>(record.completed_files)); },
      100ms,
      [this] { return now_; });

  void offer(int n, const std::string& stage, std::chrono::milliseconds after) {
    now_ += after;
    updater::UpdateProgress record;
    record.stage = stage;
    record.completed_files = static_cast<std::uint64_t>(n);
    sink_(record);
  }
};

TEST_F(Coalesced, AtMostOnePer100msTheLatestWinningAndEveryStagesFirstAndLast) {
  offer(1, "manifest", 0ms);      // a stage's first: at once
  offer(2, "checking", 1ms);      // the next stage's first
  offer(3, "checking", 10ms);     // withheld...
  offer(4, "checking", 10ms);     // ...and replaced by the latest
  offer(5, "checking", 90ms);     // 111 ms after the last one sent
  offer(6, "checking", 5ms);      // withheld: the last of its stage
  offer(7, "downloading", 1ms);   // goes out after it
  for (int n = 8; n < 108; ++n) offer(n, "downloading", 10ms);  // one second of reports
  offer(108, "error", 1ms);
  offer(109, "error", 1ms);       // every error goes out
  offer(110, "ready", 1ms);

  std::vector<int> expected = {1, 2, 5, 6, 7};
  for (int n = 17; n < 108; n += 10) expected.push_back(n);
  expected.insert(expected.end(), {108, 109, 110});
  EXPECT_EQ(passed_, expected);
}

TEST(UpdaterProgress, DownloadReportsCarrySpeedAndTimeLeftOthersNull) {
  ProgressClock::time_point now = kStart;
  std::vector<core::OrderedJson> sent;
  updater::Updater updater([&](const updater::UpdateProgress& record) { sent.push_back(updater::to_json(record)); },
                           [&] { return now; });
  updater::UpdateProgress p;
  p.stage = "downloading";
  p.total_bytes = 10000;
  for (std::uint64_t done : {0, 1000, 2000}) {
    p.completed_bytes = done;
    updater.emit_progress(p);
    now += 1s;
  }
  EXPECT_EQ(sent.back()["bytesPerSecond"], 1000);
  EXPECT_EQ(sent.back()["secondsLeft"], 8);
  EXPECT_EQ(updater.current_status().seconds_left, 8u);
  EXPECT_TRUE(sent.front()["bytesPerSecond"].is_null());

  p.stage = "ready";
  updater.emit_progress(p);
  EXPECT_TRUE(sent.back()["bytesPerSecond"].is_null());
  EXPECT_TRUE(sent.back()["secondsLeft"].is_null());
  // The new keys come after every key the record had before.
  std::vector<std::string> keys;
  for (const auto& item : sent.back().items()) keys.push_back(item.key());
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"message", "bytesPerSecond", "secondsLeft"}));
}

// A report sent whole and one that changes the stored status in place both
// carry the job's current recent actions, whatever the record held.
TEST(UpdaterProgress, EveryReportCarriesTheCurrentRecentActions) {
  std::vector<std::vector<updater::RecentAction>> sent;
  updater::Updater updater([&](const updater::UpdateProgress& record) { sent.push_back(record.recent_actions); });
  const updater::RecentAction a{"copied", "A", "/c/A"}, b{"replaced", "B", "/c/B"};
  using Actions = std::vector<updater::RecentAction>;

  updater.add_recent_action(a);
  updater::UpdateProgress stale;
  stale.recent_actions = {{"copied", "old", "/c/old"}};
  updater.emit_progress(stale);
  updater.emit_change([](updater::UpdateProgress& p) { p.completed_files = 1; });
  updater.add_recent_action(b);
  updater.emit_change([](updater::UpdateProgress& p) { p.completed_files = 2; });
  updater.emit_progress(stale);  // a whole record again, after an in-place change
  updater.clear_recent_actions();
  updater.emit_change([](updater::UpdateProgress& p) { p.completed_files = 3; });

  EXPECT_EQ(sent, (std::vector<Actions>{{a}, {a}, {a, b}, {a, b}, {}}));
  EXPECT_EQ(updater.current_status().completed_files, 3u);
  EXPECT_TRUE(updater.current_status().recent_actions.empty());
}

}  // namespace
}  // namespace updater_test
