#pragma once
// The client updater's shared state: flags, the status record that the page
// polls, the recent actions and the status focus.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace updater {

struct RecentAction {
  std::string operation;  // "copied" or "replaced"
  std::string file;       // manifest path
  std::string destination;

  bool operator==(const RecentAction&) const = default;
};

// The status record: the answer of get_update_status and the payload of the
// update-progress event.
struct UpdateProgress {
  std::string stage;
  std::string file;
  std::string destination;
  std::string operation;
  std::uint64_t file_total_bytes = 0;
  std::uint64_t file_completed_bytes = 0;
  std::uint64_t total_files = 0;
  std::uint64_t checked_files = 0;
  std::vector<RecentAction> recent_actions;
  std::uint64_t total_bytes = 0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t pending_files = 0;
  std::uint64_t completed_files = 0;
  std::string version;
  std::string message;

  bool operator==(const UpdateProgress&) const = default;
};

// The record with its keys in declared order (the event's form).
core::OrderedJson to_json(const UpdateProgress& progress);

inline constexpr std::size_t kMaxRecentActions = 20;
inline constexpr const char* kCancelledText = "A frissítés megszakítva.";

class Updater {
 public:
  // Receives every report, in declared key order; called on job and worker
  // threads, so it must be thread-safe. May be empty (no page attached).
  using ProgressSink = std::function<void(const core::OrderedJson& record)>;

  explicit Updater(ProgressSink sink = nullptr) : sink_(std::move(sink)) {}
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // A job runs in this process. Set only by compare-and-swap from false.
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> cancelled{false};

  // Fills in a copy of the recent actions, stores the record as the current
  // status and sends it to the sink. Any thread.
  void emit_progress(UpdateProgress progress);
  // A copy of the stored status.
  UpdateProgress current_status() const;
  // Re-emits the current status with another stage.
  void set_stage(const std::string& stage);

  // Before every entry, attempt, chunk and rate-limit sleep: passes, waits
  // while paused (looking every 100 ms), and fails with "A frissítés
  // megszakítva." once cancelled.
  core::Status pause_gate() const;

  void add_recent_action(RecentAction action);
  void clear_recent_actions();

  // The one file whose details the download reports show. Claims the focus
  // for `path` when nobody has it and tells whether `path` has it now.
  bool claim_focus(const std::string& path);
  // Drops the focus when `path` holds it.
  void release_focus(const std::string& path);
  void clear_focus();

 private:
  ProgressSink sink_;
  mutable std::mutex status_mutex_;
  UpdateProgress status_;
  mutable std::mutex recent_mutex_;
  std::deque<RecentAction> recent_;
  std::mutex focus_mutex_;
  std::optional<std::string> focus_;
};

}  // namespace updater
