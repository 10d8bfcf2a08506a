#include "updater/updater_state.hpp"

#include <thread>

namespace updater {

core::OrderedJson to_json(const UpdateProgress& p) {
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
  j["version"] = p.version;
  j["message"] = p.message;
  return j;
}

void Updater::emit_progress(UpdateProgress progress) {
  {
    std::lock_guard lock(recent_mutex_);
    progress.recent_actions.assign(recent_.begin(), recent_.end());
  }
  {
    std::lock_guard lock(status_mutex_);
    status_ = progress;
  }
  if (sink_) sink_(to_json(progress));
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

core::Status Updater::pause_gate() const {
  while (paused.load()) {
    if (cancelled.load()) return core::fail(kCancelledText);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (cancelled.load()) return core::fail(kCancelledText);
  return {};
}

void Updater::add_recent_action(RecentAction action) {
  std::lock_guard lock(recent_mutex_);
  recent_.push_back(std::move(action));
  while (recent_.size() > kMaxRecentActions) recent_.pop_front();
}

void Updater::clear_recent_actions() {
  std::lock_guard lock(recent_mutex_);
  recent_.clear();
}

bool Updater::claim_focus(const std::string& path) {
  std::lock_guard lock(focus_mutex_);
  if (!focus_) focus_ = path;
  return *focus_ == path;
}

void Updater::release_focus(const std::string& path) {
  std::lock_guard lock(focus_mutex_);
  if (focus_ && *focus_ == path) focus_.reset();
}

void Updater::clear_focus() {
  std::lock_guard lock(focus_mutex_);
  focus_.reset();
}

}  // namespace updater
