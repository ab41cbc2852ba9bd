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

// path joined to name with one "/".
std::string joinPath(std::string_view dir, std::string_view name);

// A failure of replaceFile; what() is the full text, stage tells whether
// the file at the target path was already replaced when it happened.
class ReplaceFileError : public std::runtime_error {
 public:
  enum class Stage { Write, Rename, SyncDir };
  ReplaceFileError(Stage s, const std::string& msg) : std::runtime_error(msg), stage(s) {}
  Stage stage;
};

// Replaces the file at path with data so that a reader, or the disk after a
// power cut, finds either the old content or the new one, never a part:
// writes path + ".tmp" (created or truncated, and given mode even when a
// leftover file had another), syncs it, renames it over path and syncs the
// directory. Throws ReplaceFileError with one of
//   Write:   "open <tmp>: <cause>", "write <tmp>: <cause>", "sync <tmp>: <cause>"
//   Rename:  "rename <tmp> <path>: <cause>"
//   SyncDir: "sync <dir>: <cause>" (the new content is in place already)
// The temporary file is removed when a step before the rename fails.
void replaceFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace qb
