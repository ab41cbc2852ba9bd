/*
 * Takes an exclusive, non-waiting flock on a data directory's state.lock and keeps its descriptor
 * in a move-only DataDirLock, which releases the lock on unlock, move-assignment or destruction.
 * isLockBusy recognises the busy failure, including when it sits inside nested exceptions.
 */
#include "core/state/lock_unix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/base/files.hpp"

namespace qb {

bool isLockBusy(const std::exception& e) {
  if (dynamic_cast<const LockBusyError*>(&e)) return true;
  try {
    // Rethrows only when e wraps another exception. A non-std inner exception counts as not busy.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return isLockBusy(inner);
  } catch (...) {
  }
  return false;
}

DataDirLock& DataDirLock::operator=(DataDirLock&& o) noexcept {
  if (this != &o) {
    // Drops any lock this object already holds before taking over o's descriptor.
    unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void DataDirLock::unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

DataDirLock lockDataDir(const std::string& dir) {
  std::string path = joinPath(dir, "state.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    throw std::runtime_error("lock data dir: open " + path + ": " + errnoText(err));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw LockBusyError();
  }
  return DataDirLock(fd);
}

}  // namespace qb
