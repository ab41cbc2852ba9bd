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
// as the code after the wait may. Wait in a loop (while (!ready) cv.wait(...)),
// or give a predicate lambda the lock it runs under, which the analysis
// cannot see otherwise:
//
//   cv.wait(lk.native(), [&]() QB_REQUIRES(mu) { return hits > 0; });
//
// Readers and writers: SharedMutex, held shared by a ReaderLock and
// exclusively by a WriterLock; a field read under either and written under
// the second is QB_GUARDED_BY the SharedMutex.
#pragma once

#include <mutex>
#include <shared_mutex>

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
#define QB_REQUIRES_SHARED(...) QB_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define QB_EXCLUDES(...) QB_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define QB_ACQUIRE(...) QB_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define QB_ACQUIRE_SHARED(...) QB_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define QB_RELEASE(...) QB_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define QB_RELEASE_SHARED(...) QB_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define QB_TRY_ACQUIRE(...) QB_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define QB_ASSERT_CAPABILITY(x) QB_THREAD_ATTRIBUTE(assert_capability(x))
#define QB_ASSERT_SHARED_CAPABILITY(x) QB_THREAD_ATTRIBUTE(assert_shared_capability(x))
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

// A std::shared_mutex the analysis knows as a capability: many readers or
// one writer.
class QB_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() QB_ACQUIRE() QB_NO_THREAD_SAFETY_ANALYSIS { m_.lock(); }
  void unlock() QB_RELEASE() QB_NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }
  void lock_shared() QB_ACQUIRE_SHARED() QB_NO_THREAD_SAFETY_ANALYSIS { m_.lock_shared(); }
  void unlock_shared() QB_RELEASE_SHARED() QB_NO_THREAD_SAFETY_ANALYSIS { m_.unlock_shared(); }
  // As Mutex::assertHeld, for the writer and for a reader.
  void assertHeld() const QB_ASSERT_CAPABILITY(this) {}
  void assertReaderHeld() const QB_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex exclusively from construction to destruction.
class QB_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) QB_ACQUIRE(m) QB_NO_THREAD_SAFETY_ANALYSIS : m_(m) { m_.lock(); }
  ~WriterLock() QB_RELEASE() QB_NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex shared from construction to destruction.
class QB_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) QB_ACQUIRE_SHARED(m) QB_NO_THREAD_SAFETY_ANALYSIS : m_(m) { m_.lock_shared(); }
  ~ReaderLock() QB_RELEASE() QB_NO_THREAD_SAFETY_ANALYSIS { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace qb
