/*
 * Takes a data directory's exclusive lock and replaces files atomically with POSIX calls.
 * lockDataDir opens state.lock and locks it with flock without waiting; DataDirLock owns that
 * descriptor and releases it at most once. replaceFile writes a temporary file beside the target,
 * syncs it, renames it over the target and syncs the directory, and each failure throws with the
 * stage it reached.
 */
#include "core/lock_unix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/flags.hpp"  // errnoText

namespace qb {

// Trailing slashes collapse to one: "/data//" with "x" gives "/data/x", "/" gives "/x", and an
// empty dir gives just "x".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool isLockBusy(const std::exception& e) {
  if (dynamic_cast<const LockBusyError*>(&e)) return true;
  try {
    // This throws only when e carries a nested exception. A non-std inner exception ends the
    // search with false.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return isLockBusy(inner);
  } catch (...) {
  }
  return false;
}

DataDirLock& DataDirLock::operator=(DataDirLock&& o) noexcept {
  if (this != &o) {
    // The lock already held is released first, so its descriptor does not leak.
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
  // LOCK_NB makes a held lock fail at once instead of waiting. The descriptor is closed so that a
  // busy lock leaks nothing.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw LockBusyError();
  }
  return DataDirLock(fd);
}

namespace {

std::string dirOf(const std::string& path) {
  // "a" gives ".", "/a" gives "/", and "x/y" gives "x".
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void fail(ReplaceFileError::Stage stage, std::string_view op, const std::string& what,
                       int err) {
  throw ReplaceFileError(stage, std::string(op) + " " + what + ": " + errnoText(err));
}

}  // namespace

void replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  using Stage = ReplaceFileError::Stage;
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail(Stage::Write, "open", tmp, errno);

  // Closes and removes the temporary file before throwing a Write failure.
  auto abandon = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(Stage::Write, op, tmp, err);
  };
  // A leftover temporary file keeps its old mode through O_CREAT.
  if (::fchmod(fd, mode) != 0) abandon("open", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write is retried. A short write advances p and continues until every byte
      // is written.
      if (errno == EINTR) continue;
      abandon("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("sync", errno);
  // A close failure is also reported as a write failure, and the temporary file is removed.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(Stage::Write, "write", tmp, err);
  }

  // When the rename fails, the temporary file is left in place.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    throw ReplaceFileError(Stage::Rename, "rename " + tmp + " " + path + ": " + errnoText(err));
  }

  const std::string dir = dirOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) fail(Stage::SyncDir, "sync", dir, errno);
  int rc = ::fsync(dfd);
  // errno is saved before close, which may change it.
  int err = errno;
  ::close(dfd);
  if (rc != 0) fail(Stage::SyncDir, "sync", dir, err);
}

}  // namespace qb
