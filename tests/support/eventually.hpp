#pragma once
// Waiting in a test for something another thread or process does.

#include <chrono>
#include <functional>
#include <thread>

namespace kestrova_test {

// Looks at `condition` every 10 ms until it holds; false when `limit` passed
// first. The limit only ends a test whose event never comes: it is long
// enough for a loaded machine and never a measure of speed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestrova_test
