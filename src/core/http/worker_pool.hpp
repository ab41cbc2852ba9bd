// A pool of worker threads that grows on demand: a job never waits for a busy
// worker, a new thread is started instead. Workers left idle longer than the
// idle time-out end. Jobs may block for minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qb {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(60));
  // Idle workers end at once; busy ones end after their job. Does not wait.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on an idle worker, or on a new one when none is idle. An
  // exception escaping the job is caught and logged.
  void submit(std::function<void()> job);

  // Live worker threads, busy and idle.
  size_t threads() const;
  size_t idle() const;

 private:
  struct State;
  static void run(std::shared_ptr<State> s, std::function<void()> first);
  std::shared_ptr<State> state_;
};

}  // namespace qb
