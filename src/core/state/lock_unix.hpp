// The data-directory lock and the small POSIX file helpers that the state
// store and the certificate step share.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qb {

// The fixed failure of lockDataDir when another process (or another open of
// the same directory in this process) holds the lock. Callers tell it apart
// by type: catch LockBusyError, or test any caught exception with
// isLockBusy, which also looks through std::nested_exception wrappers.
class LockBusyError : public std::runtime_error {
 public:
  LockBusyError() : std::runtime_error("the state file is owned by a running agent") {}
};

// True when e is, or wraps (std::throw_with_nested), a LockBusyError.
bool isLockBusy(const std::exception& e);

// An exclusive advisory lock on "state.lock" of a data directory. Move-only;
// the lock ends with unlock(), with the destructor or with the process.
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(int fd) : fd_(fd) {}
  DataDirLock(DataDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& o) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock() { unlock(); }

  bool held() const { return fd_ >= 0; }
  // Releases the lock and closes the file; later calls do nothing.
  void unlock();

 private:
  int fd_ = -1;
};

// Takes the lock of dir: opens (creating with mode 0600) "state.lock" and
// locks it exclusively without waiting. Throws std::runtime_error
// "lock data dir: ..." when the file cannot be opened, LockBusyError when
// the lock is taken.
DataDirLock lockDataDir(const std::string& dir);

}  // namespace qb
