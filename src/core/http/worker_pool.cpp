#include "core/http/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/log.hpp"

namespace qb {

namespace {

// An idle worker waiting for a job handed to it directly.
struct Waiter {
  std::condition_variable cv;
  std::function<void()> job;
};

void runJob(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::error("worker job failed", {{"err", e.what()}});
  } catch (...) {
    log::error("worker job failed", {{"err", "unknown exception"}});
  }
  job = nullptr;  // release what the job held before going idle
}

}  // namespace

// Idle workers wait on their own condition variable in a stack: a new job
// goes to the worker that became idle last (its cache is warm, and only that
// one thread wakes), so under a steady load the workers at the bottom time
// out and the pool shrinks to what the load needs.
struct WorkerPool::State {
  std::chrono::milliseconds idleTimeout;
  mutable std::mutex mu;
  std::vector<Waiter*> idle;                // most recently idle last
  std::deque<std::function<void()>> queue;  // only when no thread could be started
  size_t threads = 0;
  bool stopping = false;
};

void WorkerPool::run(std::shared_ptr<State> s, std::function<void()> job) {
  Waiter self;
  for (;;) {
    runJob(job);
    std::unique_lock lk(s->mu);
    if (!s->queue.empty()) {
      job = std::move(s->queue.front());
      s->queue.pop_front();
      continue;
    }
    if (s->stopping) break;
    s->idle.push_back(&self);
    bool handed = self.cv.wait_for(lk, s->idleTimeout, [&] { return self.job || s->stopping; });
    if (!self.job) {
      std::erase(s->idle, &self);  // timed out or stopping
      if (!handed || s->stopping) break;
    }
    job = std::move(self.job);
    self.job = nullptr;
  }
  std::lock_guard lk(s->mu);
  --s->threads;
}

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout) : state_(std::make_shared<State>()) {
  state_->idleTimeout = idleTimeout;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lk(state_->mu);
  state_->stopping = true;
  for (auto* w : state_->idle) w->cv.notify_one();
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lk(state_->mu);
  if (!state_->idle.empty()) {
    Waiter* w = state_->idle.back();
    state_->idle.pop_back();
    w->job = std::move(job);
    w->cv.notify_one();
    return;
  }
  ++state_->threads;
  try {
    std::thread(&WorkerPool::run, state_, job).detach();
  } catch (...) {
    --state_->threads;
    if (state_->threads == 0) throw;
    state_->queue.push_back(std::move(job));  // a busy worker takes it next
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

size_t WorkerPool::idle() const {
  std::lock_guard lk(state_->mu);
  return state_->idle.size();
}

}  // namespace qb
