// Holds a named lock in a separate process for the lock tests.
//
//   lock_helper NAME WAIT_MS RELEASE_DELAY_MS
//
// Tries to take NAME for up to WAIT_MS and prints one line: "acquired", "busy"
// or "error <text>". Once acquired it holds the lock until its standard input
// reaches end of file, then waits RELEASE_DELAY_MS more and exits, which
// releases the lock. Exit status 0 unless the arguments or the lock failed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/named_lock.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: lock_helper NAME WAIT_MS RELEASE_DELAY_MS\n");
    return 2;
  }
  const std::chrono::milliseconds wait(std::atol(argv[2]));
  const std::chrono::milliseconds release_delay(std::atol(argv[3]));

  auto lock = platform::NamedLock::acquire(argv[1], wait);
  if (!lock) {
    std::printf("error %s\n", lock.error().c_str());
    return 2;
  }
  std::printf("%s\n", lock->has_value() ? "acquired" : "busy");
  std::fflush(stdout);
  if (!lock->has_value()) return 0;

  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  std::this_thread::sleep_for(release_delay);
  return 0;
}
