// Whole-file reads and the one atomic file writer.
//
// Everything here is a thin layer over POSIX calls, safe from any thread.
// Error texts name the operation and the path ("open PATH: cause").
// Includes only base.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/base/errors.hpp"

namespace qb {

// An owned file descriptor, closed by the destructor. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The whole content of the file, or "open PATH: cause" / "read PATH: cause".
Result<std::string> readFile(const std::string& path);

// The same, but a file that does not exist gives nullopt instead of a failure.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);

// dir joined to name with one "/".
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
// writes path + ".tmp" (created or truncated, never through a symlink, and
// given mode even when a leftover file had another), syncs it, renames it
// over path and syncs the directory. Throws ReplaceFileError with one of
//   Write:   "open <tmp>: <cause>", "write <tmp>: <cause>", "sync <tmp>: <cause>"
//   Rename:  "rename <tmp> <path>: <cause>"
//   SyncDir: "sync <dir>: <cause>" (the new content is in place already)
// The temporary file is removed when a step before the rename fails.
void replaceFile(const std::string& path, std::string_view data, mode_t mode);

// replaceFile for callers that report instead of throwing: its error text
// on failure.
Status tryReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// Creates a directory with every missing parent, each with mode perm
// (less the umask); an existing directory is left as it is. Returns the
// error text ("mkdir PATH: ...") on failure.
Status mkdirAll(const std::string& path, mode_t perm);

}  // namespace qb
