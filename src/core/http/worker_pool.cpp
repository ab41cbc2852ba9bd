#include "core/http/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/thread_annotations.hpp"

namespace qb {

namespace {

void runJob(Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::error("worker job failed", {{"err", e.what()}});
  } catch (...) {
    log::error("worker job failed", {{"err", "unknown exception"}});
  }
  job.reset();  // release what the job held before going idle
}

size_t slot(WorkerPool::Share s) { return s == WorkerPool::Share::Router ? 1 : 0; }

// The pool whose worker this thread is (none outside a worker).
thread_local const void* tCurrentPool = nullptr;

}  // namespace

// An idle worker waiting for a job handed to it directly. Its job and share
// are the pool's State::mu's (set and read with it held).
struct WorkerPool::Waiter {
  std::condition_variable cv;
  Job job;
  Share share = Share::Local;
};

// Idle workers wait on their own condition variable in a stack: a new job
// goes to the worker that became idle last (its cache is warm, and only that
// one thread wakes), so under a steady load the workers at the bottom time
// out and the pool shrinks to what the load needs.
//
// Every worker is joined, so that none is still ending (its thread-local
// state still being torn down, in libraries too) when the pool's owner, or
// the process, goes on: a worker that ends joins those that ended before it,
// and the destructor joins the rest.
struct WorkerPool::State {
  std::chrono::milliseconds idleTimeout;
  PoolLimits limits;
  mutable Mutex mu;
  std::vector<Waiter*> idle QB_GUARDED_BY(mu);  // most recently idle last
  std::deque<Job> queue[2] QB_GUARDED_BY(mu);   // waiting jobs per share
  size_t busy[2] QB_GUARDED_BY(mu) = {0, 0};    // running jobs per share
  size_t threads QB_GUARDED_BY(mu) = 0;
  bool stopping QB_GUARDED_BY(mu) = false;
  std::condition_variable workerEnded;
  std::list<std::thread> workers QB_GUARDED_BY(mu);  // one per live worker
  std::list<std::thread> ended QB_GUARDED_BY(mu);    // workers that ended, not yet joined

  ~State() {
    // Only a worker that ran the pool's destructor itself is left here: no
    // one can join it, and it is ending already.
    for (auto* l : {&workers, &ended})
      for (auto& t : *l)
        if (t.joinable()) t.detach();
  }

  size_t running() const QB_REQUIRES(mu) { return busy[0] + busy[1]; }
  bool roomFor(Share s) const QB_REQUIRES(mu) {
    if (running() >= limits.maxThreads) return false;
    return s == Share::Local || busy[1] < limits.maxRouter;
  }
  // Takes the next waiting job that may run now: local work first.
  bool takeQueuedLocked(Job& job, Share& share) QB_REQUIRES(mu) {
    for (Share s : {Share::Local, Share::Router}) {
      auto& q = queue[slot(s)];
      if (q.empty() || !roomFor(s)) continue;
      job = std::move(q.front());
      q.pop_front();
      share = s;
      ++busy[slot(s)];
      return true;
    }
    return false;
  }
};

void WorkerPool::run(std::shared_ptr<State> s, Job job, Share share) {
  Waiter self;
  for (;;) {
    runJob(job);
    MutexLock lk(s->mu);
    --s->busy[slot(share)];
    if (s->takeQueuedLocked(job, share)) continue;
    if (s->stopping) break;
    s->idle.push_back(&self);
    // What wait_for with a predicate does, in a loop the analysis can read.
    const auto until = std::chrono::steady_clock::now() + s->idleTimeout;
    bool handed = true;
    while (!self.job && !s->stopping) {
      if (self.cv.wait_until(lk.native(), until) == std::cv_status::timeout) {
        handed = bool(self.job) || s->stopping;
        break;
      }
    }
    if (!self.job) {
      std::erase(s->idle, &self);  // timed out or stopping
      if (!handed || s->stopping) break;
    }
    job = std::move(self.job);
    share = self.share;
  }
}

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout, PoolLimits limits) : state_(std::make_shared<State>()) {
  state_->idleTimeout = idleTimeout;
  state_->limits.maxThreads = std::max<size_t>(1, limits.maxThreads);
  state_->limits.maxRouter = std::clamp<size_t>(limits.maxRouter, 1, state_->limits.maxThreads);
  state_->limits.maxQueued = limits.maxQueued;
}

WorkerPool::~WorkerPool() {
  std::deque<Job> dropped[2];
  std::list<std::thread> ended;
  {
    MutexLock lk(state_->mu);
    state_->stopping = true;
    for (auto* w : state_->idle) w->cv.notify_one();
    dropped[0].swap(state_->queue[0]);
    dropped[1].swap(state_->queue[1]);
    // A job that dropped the last reference to the pool runs this on its
    // worker, which cannot wait for itself.
    const size_t self = tCurrentPool == state_.get() ? 1 : 0;
    while (state_->threads != self) state_->workerEnded.wait(lk.native());
    ended.swap(state_->ended);
  }
  for (auto& t : ended) t.join();
}

bool WorkerPool::submit(Job job, Share share) {
  State& s = *state_;
  MutexLock lk(s.mu);
  if (!s.roomFor(share)) {
    auto& q = s.queue[slot(share)];
    if (q.size() >= s.limits.maxQueued) {
      lk.unlock();
      job.reset();  // what it holds goes outside the lock
      return false;
    }
    q.push_back(std::move(job));
    return true;
  }
  ++s.busy[slot(share)];
  if (!s.idle.empty()) {
    Waiter* w = s.idle.back();
    s.idle.pop_back();
    w->job = std::move(job);
    w->share = share;
    w->cv.notify_one();
    return true;
  }
  ++s.threads;
  // Boxed so that the job survives a thread that cannot be started.
  auto box = std::make_unique<Job>(std::move(job));
  auto self = s.workers.emplace(s.workers.end());
  try {
    // The worker takes the lock only after this has assigned its handle.
    *self = std::thread([st = state_, b = box.get(), share, self] {
      tCurrentPool = st.get();
      Job first = std::move(*b);
      delete b;
      run(st, std::move(first), share);
      std::list<std::thread> earlier;
      {
        MutexLock lk(st->mu);
        earlier.swap(st->ended);
        st->ended.splice(st->ended.end(), st->workers, self);
        --st->threads;
        st->workerEnded.notify_all();
      }
      for (auto& t : earlier) t.join();
    });
    (void)box.release();
  } catch (...) {
    s.workers.erase(self);
    --s.threads;
    --s.busy[slot(share)];
    if (s.threads == 0) throw;
    s.queue[slot(share)].push_back(std::move(*box));  // a busy worker takes it next
  }
  return true;
}

size_t WorkerPool::threads() const {
  MutexLock lk(state_->mu);
  return state_->threads;
}

size_t WorkerPool::idle() const {
  MutexLock lk(state_->mu);
  return state_->idle.size();
}

size_t WorkerPool::busy(Share share) const {
  MutexLock lk(state_->mu);
  return state_->busy[slot(share)];
}

size_t WorkerPool::queued(Share share) const {
  MutexLock lk(state_->mu);
  return state_->queue[slot(share)].size();
}

}  // namespace qb
