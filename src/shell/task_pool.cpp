#include "shell/task_pool.hpp"

#include <algorithm>
#include <utility>

namespace shell {

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  work_arrived_.notify_all();
  // Each thread empties the queue before it ends.
  for (auto& thread : threads_) thread.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // A waiting thread takes one queued task; start another only when the
    // queue holds more tasks than threads are waiting.
    if (waiting_ < queue_.size() && threads_.size() < max_threads_) threads_.emplace_back(&TaskPool::work, this);
  }
  work_arrived_.notify_one();
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the task counts as ended
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
      continue;
    }
    if (ending_) return;
    ++waiting_;
    work_arrived_.wait(lock, [this] { return !queue_.empty() || ending_; });
    --waiting_;
  }
}

}  // namespace shell
