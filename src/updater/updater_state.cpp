/*
 * Keeps the status record of the running job, turns it into JSON and hands it to a sink.
 * Whole-record reports and in-place edits both go through `publish`, which applies the change,
 * refreshes the recent actions and the speed, then calls the sink. Recent actions and focus sit
 * under locks of their own, so adding an action sends nothing by itself; it shows with the next
 * report. `coalesced` wraps a sink to thin out the stream of reports.
 */
#include "updater/updater_state.hpp"

#include <algorithm>
#include <memory>
#include <thread>

namespace updater {

core::OrderedJson to_json(const UpdateProgress& p) {
  // Made an array explicitly, so that a record without actions still gives an empty list.
  core::OrderedJson actions = core::OrderedJson::array();
  for (const auto& a : p.recent_actions) {
    core::OrderedJson action = core::OrderedJson::object();
    action["operation"] = a.operation;
    action["file"] = a.file;
    action["destination"] = a.destination;
    actions.push_back(std::move(action));
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["stage"] = p.stage;
  j["file"] = p.file;
  j["destination"] = p.destination;
  j["operation"] = p.operation;
  j["fileTotalBytes"] = p.file_total_bytes;
  j["fileCompletedBytes"] = p.file_completed_bytes;
  j["totalFiles"] = p.total_files;
  j["checkedFiles"] = p.checked_files;
  j["recentActions"] = std::move(actions);
  j["totalBytes"] = p.total_bytes;
  j["completedBytes"] = p.completed_bytes;
  j["pendingFiles"] = p.pending_files;
  j["completedFiles"] = p.completed_files;
  j["reusedBytes"] = p.reused_bytes;
  j["origin"] = p.origin;
  j["passedOverOrigin"] = p.passed_over_origin;
  j["version"] = p.version;
  j["message"] = p.message;
  j["bytesPerSecond"] = p.bytes_per_second ? core::OrderedJson(*p.bytes_per_second) : core::OrderedJson(nullptr);
  j["secondsLeft"] = p.seconds_left ? core::OrderedJson(*p.seconds_left) : core::OrderedJson(nullptr);
  return j;
}

void Updater::emit_progress(const UpdateProgress& progress) {
  // The record is assigned into the stored status, whose strings keep their
  // storage from one report to the next, and sent from there.
  publish([&](UpdateProgress& status) { status = progress; }, true);
}

void Updater::emit_change(const std::function<void(UpdateProgress&)>& change) { publish(change, false); }

// `emit_mutex_` is held until the sink returns, which keeps reports in order across threads. A
// sink must therefore not emit on the same updater, as it would wait for itself; `current_status`
// is open to it, since `status_mutex_` is released by then.
void Updater::publish(const std::function<void(UpdateProgress&)>& change, bool replaces_record) {
  std::lock_guard emit(emit_mutex_);
  {
    std::lock_guard lock(status_mutex_);
    change(status_);
    // The stored record brought its own, perhaps older, list of actions; the unknown version
    // forces a fresh copy below.
    if (replaces_record) status_recent_version_ = kUnknownVersion;
    {
      // Twenty actions with their paths are copied only when they changed.
      std::lock_guard recent(recent_mutex_);
      if (status_recent_version_ != recent_version_) {
        status_.recent_actions.assign(recent_.begin(), recent_.end());
        status_recent_version_ = recent_version_;
      }
    }
    if (status_.stage == "downloading") {
      meter_.add(clock_(), status_.completed_bytes);
      status_.bytes_per_second = meter_.bytes_per_second();
      // The subtraction is unsigned, so the completed bytes are capped: 120 completed of 100 gives
      // 0 left, not a huge number.
      const std::uint64_t remaining = status_.total_bytes - std::min(status_.completed_bytes, status_.total_bytes);
      status_.seconds_left = updater::seconds_left(remaining, status_.bytes_per_second);
    } else {
      // Leaving the stage drops the samples, so a wait for the network does not drag down the
      // speed measured afterwards.
      meter_.reset();
      status_.bytes_per_second.reset();
      status_.seconds_left.reset();
    }
  }
  // Only publish writes the status, under emit_mutex_: reading it here
  // without status_mutex_ races with nothing.
  if (sink_) sink_(status_);
}

Updater::ProgressSink coalesced(Updater::ProgressSink sink, std::chrono::milliseconds interval,
                                Updater::Clock clock) {
  struct State {
    std::mutex mutex;
    EventThrottle throttle;
    // The latest record not sent yet. Kept as one object that each withheld
    // record is assigned into, so that its strings reuse their storage:
    // a check of a large client withholds tens of thousands in a row.
    UpdateProgress withheld;
    bool has_withheld = false;
  };
  // Shared because a `std::function` must be copyable and a mutex is not; copies of the sink keep
  // one throttle and one withheld record.
  auto state = std::make_shared<State>();
  state->throttle = EventThrottle(interval);
  return [state, sink = std::move(sink), clock = std::move(clock)](const UpdateProgress& record) {
    std::lock_guard lock(state->mutex);
    const EventThrottle::Decision decision = state->throttle.offer(record.stage, clock());
    if (decision.flush_withheld && state->has_withheld) sink(state->withheld);
    // A sent record also discards an unflushed withheld one, which it supersedes. With 100 ms,
    // reports of one stage at 0, 40, 80 and 120 ms send the first and last; the one at 80 had
    // replaced the one at 40.
    state->has_withheld = !decision.send;
    if (decision.send) {
      sink(record);
    } else {
      state->withheld = record;
    }
  };
}

UpdateProgress Updater::current_status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Updater::set_stage(const std::string& stage) {
  UpdateProgress progress = current_status();
  progress.stage = stage;
  emit_progress(std::move(progress));
}

void Updater::add_recent_action(RecentAction action) {
  std::lock_guard lock(recent_mutex_);
  recent_.push_back(std::move(action));
  while (recent_.size() > kMaxRecentActions) recent_.pop_front();
  // Raised under the same lock as the change, so `publish` never pairs a new list with an old
  // version.
  ++recent_version_;
}

void Updater::clear_recent_actions() {
  std::lock_guard lock(recent_mutex_);
  recent_.clear();
  ++recent_version_;
}

bool Updater::claim_focus(const std::string& path) {
  std::lock_guard lock(focus_mutex_);
  // The first path wins and keeps the focus until it is released or cleared; asking again with
  // that path gives true.
  if (!focus_) focus_ = path;
  return *focus_ == path;
}

void Updater::release_focus(const std::string& path) {
  std::lock_guard lock(focus_mutex_);
  // A file that finishes without holding the focus must not take it from the one being shown.
  if (focus_ && *focus_ == path) focus_.reset();
}

void Updater::clear_focus() {
  std::lock_guard lock(focus_mutex_);
  focus_.reset();
}

void Updater::remember_manifest(std::shared_ptr<const Manifest> manifest) {
  std::lock_guard lock(manifest_mutex_);
  // Only the pointer is swapped; a caller still holding the previous manifest keeps it alive.
  manifest_ = std::move(manifest);
}

std::shared_ptr<const Manifest> Updater::last_manifest() const {
  std::lock_guard lock(manifest_mutex_);
  return manifest_;
}

}  // namespace updater
