// Lock rules the compiler checks: clang's thread-safety attributes behind
// small macros, and a mutex and scoped lock that carry them (libstdc++'s
// std::mutex carries none, so a field guarded by one cannot be checked).
//
// Under clang the macros expand to the attributes, and
// scripts/thread-safety.sh builds the annotated sources with
// -Werror=thread-safety; under GCC, which builds the agent, they expand to
// nothing and the types are a plain std::mutex and std::unique_lock.
//
//   qb::Mutex mu;
//   int hits QB_GUARDED_BY(mu) = 0;
//   void bumpLocked() QB_REQUIRES(mu);
//   { qb::MutexLock lk(mu); ++hits; }
//
// A condition variable waits on MutexLock::native(), which gives the lock
// back before the wait returns: the analysis counts it as held throughout,
// as the code after the wait may. Wait in a loop (while (!ready) cv.wait(...))
// rather than with a predicate lambda, which the analysis reads apart from
// the lock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QB_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QB_THREAD_ATTRIBUTE(x)
#endif

#define QB_CAPABILITY(x) QB_THREAD_ATTRIBUTE(capability(x))
#define QB_SCOPED_CAPABILITY QB_THREAD_ATTRIBUTE(scoped_lockable)
#define QB_GUARDED_BY(x) QB_THREAD_ATTRIBUTE(guarded_by(x))
#define QB_PT_GUARDED_BY(x) QB_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define QB_REQUIRES(...) QB_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define QB_EXCLUDES(...) QB_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define QB_ACQUIRE(...) QB_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define QB_RELEASE(...) QB_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define QB_TRY_ACQUIRE(...) QB_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define QB_ASSERT_CAPABILITY(x) QB_THREAD_ATTRIBUTE(assert_capability(x))
#define QB_RETURN_CAPABILITY(x) QB_THREAD_ATTRIBUTE(lock_returned(x))
#define QB_NO_THREAD_SAFETY_ANALYSIS QB_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace qb {

// A std::mutex the analysis knows as a capability.
class QB_CAPABILITY("mutex") Mutex {
 public:
  void lock() QB_ACQUIRE() QB_NO_THREAD_SAFETY_ANALYSIS { m_.lock(); }
  void unlock() QB_RELEASE() QB_NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }
  bool try_lock() QB_TRY_ACQUIRE(true) QB_NO_THREAD_SAFETY_ANALYSIS { return m_.try_lock(); }
  // Tells the analysis the mutex is held where it cannot see it (the same
  // mutex reached by another path); checks nothing at run time.
  void assertHeld() const QB_ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex from construction to destruction, or to unlock().
class QB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QB_ACQUIRE(m) QB_NO_THREAD_SAFETY_ANALYSIS : lk_(m.native()) {}
  ~MutexLock() QB_RELEASE() QB_NO_THREAD_SAFETY_ANALYSIS {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() QB_ACQUIRE() QB_NO_THREAD_SAFETY_ANALYSIS { lk_.lock(); }
  void unlock() QB_RELEASE() QB_NO_THREAD_SAFETY_ANALYSIS { lk_.unlock(); }
  // For std::condition_variable's waits.
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace qb
