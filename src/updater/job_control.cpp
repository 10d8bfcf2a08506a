#include "updater/job_control.hpp"

namespace updater {

void JobControl::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
  changed_.notify_all();
}

void JobControl::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  changed_.notify_all();
}

bool JobControl::toggle_pause() {
  std::lock_guard lock(mutex_);
  paused_ = !paused_;
  changed_.notify_all();
  return paused_;
}

void JobControl::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

void JobControl::reset() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  cancelled_ = false;
  changed_.notify_all();
}

bool JobControl::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

bool JobControl::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

core::Status JobControl::gate() const {
  std::unique_lock lock(mutex_);
  if (paused_ && !cancelled_) {
    ++parked_;
    changed_.notify_all();  // for wait_until_parked
    changed_.wait(lock, [&] { return !paused_ || cancelled_; });
    --parked_;
  }
  if (cancelled_) return core::fail(kCancelledText);
  return {};
}

bool JobControl::sleep_for(Duration wait) const {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, wait, [&] { return cancelled_; });
}

std::size_t JobControl::parked() const {
  std::lock_guard lock(mutex_);
  return parked_;
}

bool JobControl::wait_until_parked(std::size_t count, Duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return parked_ >= count; });
}

}  // namespace updater
