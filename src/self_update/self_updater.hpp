#pragma once
// The background release check: finds a newer signed launcher release,
// stages it and reports through a status record the page polls.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/json.hpp"

namespace self_update {

struct LauncherUpdateStatus {
  std::string stage;
  std::string version;
  std::string message;

  bool operator==(const LauncherUpdateStatus&) const = default;
};

// {"stage", "version", "message"} in that order.
core::OrderedJson to_json(const LauncherUpdateStatus& status);

// Shared by the check thread and the commands; each lock is held only to
// copy or replace a value.
class SelfUpdater {
 public:
  LauncherUpdateStatus status() const;
  void set_status(std::string stage, std::string version, std::string message);
  std::optional<std::filesystem::path> staged() const;
  void set_staged(std::filesystem::path folder);

 private:
  mutable std::mutex status_mutex_;
  LauncherUpdateStatus status_;
  mutable std::mutex staged_mutex_;
  std::optional<std::filesystem::path> staged_;
};

// One check; reports only through `state`. Blocks on the network.
void run_release_check(const core::Config& config, SelfUpdater& state);

// Checks now and every `period` until a release is staged, skipped as rolled
// back or being applied. The body of a detached thread.
void release_check_loop(const core::Config& config, SelfUpdater& state,
                        std::chrono::seconds period = std::chrono::seconds(300));

}  // namespace self_update
