#pragma once
// The threads the page's commands run on. A command may block for as long as
// its work takes (a client job, the folder dialog, a server probe) while the
// page keeps polling, so a new thread starts whenever work arrives and no
// thread is free, up to a limit; threads stay for the next work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class TaskPool {
 public:
  // At most `max_threads` (at least 1) tasks run at once; further tasks wait
  // their turn in the order they were posted.
  explicit TaskPool(std::size_t max_threads);
  // Runs every task posted, then ends the threads. Never call it on a pool thread.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a pool thread and returns at once. Any thread. The task
  // must not throw: an exception that escapes it ends the process.
  void post(std::function<void()> task);

  // Blocks until every task posted so far, and every task those posted, has
  // ended. Any thread but a pool thread.
  void wait_idle();

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable work_arrived_;  // a task was queued, or the pool ends
  std::condition_variable idle_;          // nothing queued and nothing running
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // threads waiting for work
  std::size_t running_ = 0;  // tasks running now
  bool ending_ = false;
};

}  // namespace shell
