#pragma once
// Ending a long-running command on SIGINT or SIGTERM (Ctrl-C, a service stop).

#include <chrono>

#include "core/result.hpp"

namespace release_tool {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that they arrive only where they are waited for.
// Call it before starting other threads.
class StopSignals {
 public:
  static core::Result<StopSignals> block();

  // Waits up to `limit` for one of the signals. True when one arrived, now or
  // on an earlier call.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  StopSignals() = default;
  bool arrived_ = false;
};

}  // namespace release_tool
