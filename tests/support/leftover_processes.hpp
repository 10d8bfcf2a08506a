#pragma once
// Ends the processes a test left running: copies of the launcher that a test
// installed below its temporary folder (a managed copy started by a bootstrap,
// a helper, a restarted launcher) and their offspring of the same kind.
//
// Link kestrova_platform. Typical use, in a fixture's TearDown():
//
//   kestrova_test::end_processes_below(tmp_.path());

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8_path.hpp"
#include "platform/process.hpp"
#include "support/test_os.hpp"

namespace kestrova_test {

// Pids of the running processes whose executable lies below `folder`
// (zombies, which have no executable any more, are not listed).
inline std::vector<std::uint32_t> processes_below(const std::filesystem::path& folder) {
  std::vector<std::uint32_t> found;
  auto all = platform::process_snapshot();
  if (!all) return found;
  // The folder with its separator at the end ("/" or "\\").
  const std::string prefix = core::utf8_from_path(folder / "");
  for (const auto& p : *all) {
    auto identity = platform::query_process_identity(p.pid);
    if (identity && identity->image_path.starts_with(prefix)) found.push_back(p.pid);
  }
  return found;
}

// Kills every process below `folder`, again and again until none is left
// (one that was just dying may have started another), for at most `limit`.
// True when none is left.
inline bool end_processes_below(const std::filesystem::path& folder,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto pids = processes_below(folder);
    if (pids.empty()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    for (std::uint32_t pid : pids) kill_process(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kestrova_test
