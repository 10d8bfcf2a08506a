/*
 * Turns a growing byte counter into a speed and a remaining time, and thins progress reports by
 * stage and elapsed time. All times come from the caller; no clock is read here.
 */
#include "updater/progress_rate.hpp"

namespace updater {

void RateMeter::add(ProgressClock::time_point at, std::uint64_t completed) {
  // A pause longer than the window measures nothing of the transfer either.
  if (!samples_.empty() && (completed < samples_.back().completed || at - samples_.back().at >= window_)) {
    samples_.clear();
  }
  samples_.push_back({at, completed});
  // Keep one sample at or before the window's start, so the span covers it.
  while (samples_.size() > 2 && at - samples_[1].at >= window_) samples_.pop_front();
}

std::optional<std::uint64_t> RateMeter::bytes_per_second() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto span = std::chrono::duration<double>(samples_.back().at - samples_.front().at).count();
  // A shorter span would give a jumpy rate, and a zero span would divide by zero.
  if (span < 1.0) return std::nullopt;
  // Cannot wrap below zero: add() clears the samples whenever the counter falls.
  const auto moved = static_cast<double>(samples_.back().completed - samples_.front().completed);
  return static_cast<std::uint64_t>(moved / span);
}

std::optional<std::uint64_t> seconds_left(std::uint64_t remaining, std::optional<std::uint64_t> rate) {
  if (!rate || *rate == 0) return std::nullopt;
  // Rounds up: 1001 bytes at 500 per second give (1001 + 499) / 500 = 3.
  return (remaining + *rate - 1) / *rate;
}

EventThrottle::Decision EventThrottle::offer(const std::string& stage, ProgressClock::time_point at) {
  Decision decision;
  const bool new_stage = !stage_ || *stage_ != stage;
  if (new_stage) {
    // Read before the send below clears it.
    decision.flush_withheld = withheld_;
    stage_ = stage;
  }
  decision.send = new_stage || stage == "error" || at - last_sent_ >= interval_;
  if (decision.send) {
    last_sent_ = at;
    withheld_ = false;
  } else {
    withheld_ = true;
  }
  return decision;
}

}  // namespace updater
