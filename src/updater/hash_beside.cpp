#include "updater/hash_beside.hpp"

namespace updater {

HashBeside::HashBeside(core::Sha256 hash) : hash_(std::move(hash)), thread_([this] { run(); }) {}

HashBeside::~HashBeside() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HashBeside::add(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> piece;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      piece = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  piece.assign(bytes.begin(), bytes.end());
  add_owned(piece);
}

void HashBeside::add_owned(std::vector<std::uint8_t>& piece) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queued_bytes_ < kMaxQueuedBytes; });
  std::vector<std::uint8_t> spare;
  if (!spare_.empty()) {
    spare = std::move(spare_.back());
    spare_.pop_back();
  }
  queued_bytes_ += piece.size();
  queue_.push_back(std::move(piece));
  piece = std::move(spare);
  changed_.notify_all();
}

core::Result<core::Sha256Digest> HashBeside::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  if (!status_) return core::fail(status_.error());
  return hash_.finish();
}

void HashBeside::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::vector<std::uint8_t> piece = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    core::Status hashed = hash_.update(piece);
    lock.lock();
    busy_ = false;
    if (!hashed && status_) status_ = std::move(hashed);
    queued_bytes_ -= piece.size();
    if (spare_.size() < 16) spare_.push_back(std::move(piece));
    changed_.notify_all();
  }
}

}  // namespace updater
