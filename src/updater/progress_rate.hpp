#pragma once
// What players expect beside the counters of a transfer: the speed over the
// last few seconds and the time left; and which reports are worth sending to
// the page, which needs a few per second, not one per received piece.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace updater {

using ProgressClock = std::chrono::steady_clock;

// Bytes per second of a counter over a sliding window of samples.
class RateMeter {
 public:
  explicit RateMeter(std::chrono::milliseconds window = std::chrono::seconds(5)) : window_(window) {}

  void reset() { samples_.clear(); }
  // The counter's value at `at`. A value below the last one (bytes of a failed
  // attempt taken back) or a gap as long as the window (a pause) starts the
  // measurement again.
  void add(ProgressClock::time_point at, std::uint64_t completed);
  // Nothing until the samples span a second.
  std::optional<std::uint64_t> bytes_per_second() const;

 private:
  struct Sample {
    ProgressClock::time_point at;
    std::uint64_t completed;
  };
  std::chrono::milliseconds window_;
  std::deque<Sample> samples_;
};

// Whole seconds (rounded up) to move `remaining` bytes at `rate`; nothing
// without a rate.
std::optional<std::uint64_t> seconds_left(std::uint64_t remaining, std::optional<std::uint64_t> rate);

// Chooses the reports that go to the event sink: at most one per `interval`,
// the latest one winning; the first report of a stage at once, after the
// withheld last one of the stage before; and every report of an error stage.
class EventThrottle {
 public:
  explicit EventThrottle(std::chrono::milliseconds interval = std::chrono::milliseconds(100)) : interval_(interval) {}

  struct Decision {
    bool flush_withheld = false;  // send the withheld report first
    bool send = false;            // send this report (else withhold it)
  };
  // The report of `stage` arriving at `at`.
  Decision offer(const std::string& stage, ProgressClock::time_point at);

 private:
  std::chrono::milliseconds interval_;
  std::optional<std::string> stage_;
  ProgressClock::time_point last_sent_{};
  bool withheld_ = false;
};

}  // namespace updater
