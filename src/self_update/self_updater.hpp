#pragma once
// The background release check: finds a newer signed launcher release,
// stages it and reports through a status record the page polls.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  // A release whose executable was refused after its download: the same
  // release is not downloaded again in this process, its refusal is repeated.
  std::optional<std::string> refusal_of(const std::string& sha256) const;
  void set_refusal(std::string sha256, std::string text);

 private:
  mutable std::mutex status_mutex_;
  LauncherUpdateStatus status_;
  mutable std::mutex staged_mutex_;
  std::optional<std::filesystem::path> staged_;
  std::optional<std::pair<std::string, std::string>> refused_;  // sha256, text; under staged_mutex_
};

inline constexpr std::string_view kBuildInfoMismatch =
    "A letöltött launcher buildadatai nem egyeznek a kiadás adataival";

// One check; reports only through `state`. Blocks on the network.
//
// Besides the release record's rules, a release is offered only when it is
// not what already runs: a release whose executable is this process's own
// counts as current, and a downloaded executable must carry the build info
// (version and sequence) its release record names; otherwise it could offer
// itself again once installed. A refused download is removed at once.
void run_release_check(const core::Config& config, SelfUpdater& state);

// Checks now and every `period` until a release is staged, skipped as rolled
// back or being applied. The body of a detached thread.
void release_check_loop(const core::Config& config, SelfUpdater& state,
                        std::chrono::seconds period = std::chrono::seconds(300));

}  // namespace self_update
