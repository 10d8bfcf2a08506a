// POSIX: the signals are blocked with pthread_sigmask and taken with sigtimedwait.
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "stop_signal.hpp"

namespace release_tool {
namespace {

// block() and wait_for() both build their set here, because sigtimedwait can only reliably take
// signals that are already blocked. A signal added for one must be added for the other.
sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

core::Result<StopSignals> StopSignals::block() {
  const sigset_t set = stop_set();
  // pthread_sigmask returns the error number instead of setting errno, so strerror gets that
  // value.
  if (int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    return core::fail(std::string("cannot block SIGINT and SIGTERM: ") + std::strerror(error));
  }
  return StopSignals();
}

bool StopSignals::wait_for(std::chrono::milliseconds limit) {
  if (arrived_) return true;
  const sigset_t set = stop_set();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  // tv_nsec must stay below one second, so 1500 ms is split into 1 s and 500000000 ns.
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(limit - seconds).count())};
  // A signal number is positive; a timeout or error gives -1. Taking the signal removes it from
  // the pending ones, so arrived_ has to remember it.
  arrived_ = ::sigtimedwait(&set, nullptr, &timeout) > 0;
  return arrived_;
}

}  // namespace release_tool
