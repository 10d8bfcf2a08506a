#pragma once
// Pause and cancel of the one client job of a process, and the waits that
// must end at once when either changes: the pause gate, the pause between
// attempts, the wait for the network, the rate limit's sleep.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/result.hpp"

namespace updater {

inline constexpr const char* kCancelledText = "A frissítés megszakítva.";

// Every member may be called from any thread. Waiters sleep on one condition
// variable, so a pause, resume or cancel wakes them at once instead of at
// the next look of a polling loop.
class JobControl {
 public:
  using Duration = std::chrono::steady_clock::duration;

  void pause();
  void resume();
  // Pauses a running job or resumes a paused one; tells whether it is paused now.
  bool toggle_pause();
  // Ends every wait at once; the pause flag stays as it is.
  void cancel();
  // A new job starts neither paused nor cancelled.
  void reset();

  bool paused() const;
  bool cancelled() const;

  // Passes while running, blocks while paused, and fails with kCancelledText
  // once cancelled (also when cancelled while it waits).
  core::Status gate() const;
  // Sleeps for `wait`, or less when the job is cancelled; gives false when
  // the job is cancelled. A pause does not shorten the wait.
  bool sleep_for(Duration wait) const;

  // How many threads block in gate() now. Lets a test wait for the moment a
  // worker has stopped at the gate instead of guessing it with a sleep.
  std::size_t parked() const;
  // Waits until at least `count` threads block in gate(), at most `limit`;
  // tells whether they do.
  bool wait_until_parked(std::size_t count, Duration limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool paused_ = false;
  bool cancelled_ = false;
  mutable std::size_t parked_ = 0;
};

}  // namespace updater
