#pragma once
// The client updater's shared state: flags, the status record that the page
// polls, the recent actions and the status focus.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "updater/job_control.hpp"
#include "updater/manifest.hpp"
#include "updater/progress_rate.hpp"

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
  // Bytes of changed files taken from their old copies instead of fetched
  // (they are in neither count above).
  std::uint64_t reused_bytes = 0;
  // While downloading: the release origin the followed file comes from, and
  // the last origin this job passed over for a failure (empty: none yet).
  std::string origin;
  std::string passed_over_origin;
  std::string version;
  std::string message;
  // While downloading: the speed over the last few seconds and the time left
  // at that speed; nothing until a second has been measured. Filled in by
  // Updater::emit_progress.
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::uint64_t> seconds_left;

  bool operator==(const UpdateProgress&) const = default;
};

// The record with its keys in declared order (the event's form);
// "bytesPerSecond" and "secondsLeft" are null when unknown.
core::OrderedJson to_json(const UpdateProgress& progress);

inline constexpr std::size_t kMaxRecentActions = 20;

class Updater {
 public:
  // Receives every report; called on job and worker threads, so it must be
  // thread-safe. May be empty (no page attached). A sink that sends reports
  // on turns into JSON (to_json) only those it sends.
  using ProgressSink = std::function<void(const UpdateProgress& record)>;

  using Clock = std::function<ProgressClock::time_point()>;
  // Takes lines for the launcher's day log (an origin passed over); called on
  // job and worker threads, so it must be thread-safe.
  using LogSink = std::function<void(std::string_view line)>;

  // `clock` times the speed and the pace of events; tests pass their own.
  explicit Updater(ProgressSink sink = nullptr, Clock clock = ProgressClock::now)
      : sink_(std::move(sink)), clock_(std::move(clock)) {}
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // A job runs in this process. Set only by compare-and-swap from false.
  std::atomic<bool> running{false};
  // Pause and cancel of the running job; every wait of the job ends through it.
  JobControl control;

  // Fills in a copy of the recent actions and, while downloading, the speed
  // and time left; stores the record as the current status and sends it to
  // the sink. Reports are stored and sent in the order they arrive. Any thread.
  void emit_progress(const UpdateProgress& progress);
  // The same for a report that changes only a few fields: `change` edits the
  // stored status in place (it must leave the recent actions alone), which
  // spares copying the whole record for each of a download's many reports.
  void emit_change(const std::function<void(UpdateProgress&)>& change);
  // Where the job's lines for the day log go; none by default. Set it before
  // the first job starts.
  void set_log(LogSink log) { log_ = std::move(log); }
  // Hands `line` to the day log, if there is one. Any thread.
  void log(std::string_view line) const {
    if (log_) log_(line);
  }
  // A copy of the stored status.
  UpdateProgress current_status() const;
  // Re-emits the current status with another stage.
  void set_stage(const std::string& stage);

  // Before every entry, attempt, chunk and rate-limit sleep: passes, waits
  // while paused, and fails with "A frissítés megszakítva." once cancelled.
  core::Status pause_gate() const { return control.gate(); }

  void add_recent_action(RecentAction action);
  void clear_recent_actions();

  // The one file whose details the download reports show. Claims the focus
  // for `path` when nobody has it and tells whether `path` has it now.
  bool claim_focus(const std::string& path);
  // Drops the focus when `path` holds it.
  void release_focus(const std::string& path);
  void clear_focus();

  // The last manifest a job of this process fetched and verified, for work
  // that needs the release's file list without the network (moving the
  // client); null before the first.
  void remember_manifest(std::shared_ptr<const Manifest> manifest);
  std::shared_ptr<const Manifest> last_manifest() const;

 private:
  ProgressSink sink_;
  Clock clock_;
  LogSink log_;
  std::mutex emit_mutex_;  // guards meter_ and every write of status_; taken before status_mutex_
                           // and recent_mutex_ (in that order)
  RateMeter meter_;
  mutable std::mutex status_mutex_;
  UpdateProgress status_;
  mutable std::mutex recent_mutex_;
  std::deque<RecentAction> recent_;
  std::uint64_t recent_version_ = 0;  // counts changes of recent_; guarded by recent_mutex_
  // The recent_version_ that status_.recent_actions holds a copy of, or
  // kUnknownVersion after a whole record was stored; guarded by emit_mutex_.
  static constexpr std::uint64_t kUnknownVersion = ~std::uint64_t{0};
  std::uint64_t status_recent_version_ = kUnknownVersion;

  void publish(const std::function<void(UpdateProgress&)>& change, bool replaces_record);
  std::mutex focus_mutex_;
  std::optional<std::string> focus_;
  mutable std::mutex manifest_mutex_;
  std::shared_ptr<const Manifest> manifest_;
};

// A sink for the page and other listeners that need a few reports a second,
// not one per received piece: it passes on at most one report per `interval`,
// the latest winning; the first report of each stage at once, after the
// withheld last one of the stage before; and every report of the "error"
// stage. A report withheld at the end of a job goes out with the next job's
// first. Thread-safe.
Updater::ProgressSink coalesced(Updater::ProgressSink sink,
                                std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                                Updater::Clock clock = ProgressClock::now);

}  // namespace updater
