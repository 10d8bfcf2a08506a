#include "updater/job_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/result_matchers.hpp"

namespace {

using namespace std::chrono_literals;
using kestrova_test::FailsWith;
using kestrova_test::IsOk;
using updater::JobControl;

// A wait far longer than any test may take: a waiter that ends, ended
// because of the change it was woken for.
constexpr auto kForever = std::chrono::hours(1);

TEST(JobControl, GateHoldsWhilePausedAndPassesOnResume) {
  JobControl control;
  EXPECT_THAT(control.gate(), IsOk());
  control.pause();
  auto gate = std::async(std::launch::async, [&] { return control.gate(); });
  ASSERT_TRUE(control.wait_until_parked(1, 60s));
  EXPECT_EQ(gate.wait_for(0s), std::future_status::timeout);
  control.resume();
  EXPECT_THAT(gate.get(), IsOk());
  EXPECT_EQ(control.parked(), 0u);
}

TEST(JobControl, CancelEndsEveryWaitAndKeepsThePause) {
  JobControl control;
  control.pause();
  auto gate = std::async(std::launch::async, [&] { return control.gate(); });
  auto sleep = std::async(std::launch::async, [&] { return control.sleep_for(kForever); });
  ASSERT_TRUE(control.wait_until_parked(1, 60s));
  control.cancel();
  EXPECT_THAT(gate.get(), FailsWith(updater::kCancelledText));
  EXPECT_FALSE(sleep.get());
  EXPECT_TRUE(control.paused());
  // Once cancelled, nothing waits any more.
  EXPECT_THAT(control.gate(), FailsWith(updater::kCancelledText));
  EXPECT_FALSE(control.sleep_for(kForever));
}

TEST(JobControl, SleepRunsItsTimeUnlessCancelledAndResetStartsAfresh) {
  JobControl control;
  EXPECT_TRUE(control.sleep_for(1ms));
  control.pause();  // a pause does not shorten a sleep
  EXPECT_TRUE(control.sleep_for(1ms));
  EXPECT_FALSE(control.toggle_pause());
  EXPECT_TRUE(control.toggle_pause());
  control.cancel();
  control.reset();
  EXPECT_FALSE(control.paused());
  EXPECT_FALSE(control.cancelled());
  EXPECT_THAT(control.gate(), IsOk());
}

}  // namespace
