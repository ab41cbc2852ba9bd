/*
 * Runs submitted jobs on detached threads that are started on demand and that exit after the idle
 * time-out passes with no work. The pool and every worker share one State through a shared_ptr, so
 * a worker that outlives the pool still has its queue, mutex and counters. The destructor only
 * sets stopping and wakes the workers. Each worker takes queued jobs before it checks stopping, so
 * every job queued before destruction still runs before the workers leave.
 */
#include "core/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace qb {

struct WorkerPool::State {
  std::chrono::milliseconds idleTimeout;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
};

void WorkerPool::run(std::shared_ptr<State> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (!s->jobs.empty()) {
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lk.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::error("worker job failed", {{"err", e.what()}});
      } catch (...) {
        log::error("worker job failed", {{"err", "unknown exception"}});
      }
      job = nullptr;  // release what the job held before going idle
      lk.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    // The predicate form returns false only when the whole time-out passed with no job queued and
    // no stop requested, and that ends this thread.
    bool woke = s->cv.wait_for(lk, s->idleTimeout, [&] { return !s->jobs.empty() || s->stopping; });
    --s->idle;
    if (!woke) break;  // idle for the whole time-out
  }
  // The count drops under the lock still held from the loop, so threads() never counts a worker
  // that has left.
  --s->threads;
}

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout) : state_(std::make_shared<State>()) {
  state_->idleTimeout = idleTimeout;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lk(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard lk(state_->mu);
  state_->jobs.push_back(std::move(job));
  // A new thread starts only when queued jobs outnumber idle workers. With 1 idle worker and this
  // job alone in the queue, 1 > 1 fails, and the idle worker is woken instead.
  if (state_->jobs.size() > state_->idle) {
    ++state_->threads;
    try {
      std::thread(&WorkerPool::run, state_).detach();
    } catch (...) {
      --state_->threads;
      // The job is withdrawn and the failure rethrown only when no worker exists that could ever
      // run it.
      if (state_->threads == 0) {
        state_->jobs.pop_back();
        throw;
      }
      // Cannot start another thread: the job waits for a busy worker.
    }
  } else {
    state_->cv.notify_one();
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

size_t WorkerPool::idle() const {
  std::lock_guard lk(state_->mu);
  return state_->idle;
}

}  // namespace qb
