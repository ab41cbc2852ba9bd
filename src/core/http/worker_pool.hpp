// A bounded pool of worker threads for handlers that may block for minutes.
//
// A job goes to an idle worker, or to a new thread while the pool holds
// fewer than maxThreads. Jobs of the router share (requests that call the
// router) hold at most maxRouter workers at a time, so the rest of the pool
// stays free for local work (sign-in, administration) while a hung router
// holds its share. A job that finds its share, or the whole pool, full waits
// in its share's FIFO queue; a finishing worker takes a waiting local job
// first, then a waiting router job when the router share has room. Each
// share's queue holds at most maxQueued jobs: a job beyond that is refused
// (submit returns false) and its caller answers at once. Workers left idle
// longer than the idle time-out end.
//
// Safe for concurrent use. Jobs run in no particular thread; an exception
// escaping a job is caught and logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qb {

// A move-only void() callable that keeps small callables in place, so that
// handing one over is a move, not an allocation.
class Job {
 public:
  Job() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  Job(F&& f) {  // NOLINT: converts like std::function
    using T = std::decay_t<F>;
    if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<T>) {
      ::new (static_cast<void*>(buf_)) T(std::forward<F>(f));
      ops_ = &inlineOps<T>;
    } else {
      *reinterpret_cast<T**>(buf_) = new T(std::forward<F>(f));
      ops_ = &heapOps<T>;
    }
  }
  Job(Job&& o) noexcept : ops_(o.ops_) {
    if (ops_) ops_->move(o.buf_, buf_);
    o.ops_ = nullptr;
  }
  Job& operator=(Job&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      if (ops_) ops_->move(o.buf_, buf_);
      o.ops_ = nullptr;
    }
    return *this;
  }
  ~Job() { reset(); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->call(buf_); }
  void reset() {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
  }

 private:
  static constexpr size_t kInline = 96;
  struct Ops {
    void (*call)(void*);
    void (*move)(void* from, void* to);  // leaves from destroyed
    void (*destroy)(void*);
  };
  template <class T>
  static constexpr Ops inlineOps{[](void* p) { (*static_cast<T*>(p))(); },
                                 [](void* from, void* to) {
                                   ::new (to) T(std::move(*static_cast<T*>(from)));
                                   static_cast<T*>(from)->~T();
                                 },
                                 [](void* p) { static_cast<T*>(p)->~T(); }};
  template <class T>
  static constexpr Ops heapOps{[](void* p) { (**static_cast<T**>(p))(); },
                               [](void* from, void* to) { *static_cast<T**>(to) = *static_cast<T**>(from); },
                               [](void* p) { delete *static_cast<T**>(p); }};

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

struct PoolLimits {
  size_t maxThreads = 256;  // workers in all
  size_t maxRouter = 192;   // workers that router jobs may hold at a time
  size_t maxQueued = 1024;  // jobs waiting per share
};

class WorkerPool {
 public:
  enum class Share { Local, Router };

  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(60), PoolLimits limits = {});
  // Idle workers end at once; busy ones end after their job. Queued jobs are
  // dropped. Waits until every worker has ended, its thread joined (a job
  // that does not end holds it here); run by a job of this pool (the job held
  // the last reference), it waits for the other workers, and the caller's
  // ends after that job.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on an idle worker, on a new one, or queues it (see above).
  // False when the share's queue is full: the job is dropped unrun.
  bool submit(Job job, Share share = Share::Local);

  // Live worker threads, busy and idle.
  size_t threads() const;
  size_t idle() const;
  // Jobs running, and jobs waiting, of one share.
  size_t busy(Share share) const;
  size_t queued(Share share) const;

 private:
  struct State;
  struct Waiter;
  static void run(std::shared_ptr<State> s, Job first, Share share);
  std::shared_ptr<State> state_;
};

}  // namespace qb
