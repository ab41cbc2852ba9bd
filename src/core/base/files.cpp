/*
 * Implements the owned descriptor and the whole-file helpers over it. readFile and
 * readFileIfExists both open with O_CLOEXEC into an Fd and share readAll. replaceFile writes a
 * sibling ".tmp" file, syncs it, renames it over the target, then syncs the directory, throwing at
 * the failing stage; tryReplaceFile turns that exception into a Status. mkdirAll creates missing
 * parents first, one recursion per path element.
 */
#include "core/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qb {

// The self-move check matters: without it, reset would close the descriptor it is about to keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Gives up ownership without closing; the caller must close the returned descriptor.
int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Loops until read returns 0 at end of file and retries EINTR, so a short read never truncates the
// result.
Result<std::string> readAll(const Fd& fd, const std::string& path) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<std::string>::failure("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Result<std::string>::failure("open " + path + ": " + errnoText(errno));
  return readAll(fd, path);
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  using R = Result<std::optional<std::string>>;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Only a missing file is nullopt; any other open failure, such as permission denied, is still
    // a failure.
    if (errno == ENOENT) return R(std::nullopt);
    return R::failure("open " + path + ": " + errnoText(errno));
  }
  auto data = readAll(fd, path);
  if (!data) return R::failure(data.error());
  return R(std::optional<std::string>(std::move(*data)));
}

// Trailing slashes collapse to one, but a lone "/" is kept: ("a//", "b") gives "a/b", ("/", "x")
// gives "/x", and ("", "x") gives "x".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void fail(ReplaceFileError::Stage stage, std::string_view op, const std::string& what, int err) {
  throw ReplaceFileError(stage, std::string(op) + " " + what + ": " + errnoText(err));
}

}  // namespace

void replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  using Stage = ReplaceFileError::Stage;
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) fail(Stage::Write, "open", tmp, errno);
  // Closes before unlinking, and never returns because fail throws.
  auto abandon = [&](std::string_view op, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    fail(Stage::Write, op, tmp, err);
  };
  // A leftover temporary file keeps its old mode through O_CREAT.
  if (::fchmod(fd.get(), mode) != 0) abandon("open", errno);
  const char* p = data.data();
  size_t left = data.size();
  // write may take fewer bytes than asked, so the loop advances by n until all are written.
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a power cut could leave the new name pointing
  // at incomplete content.
  if (::fsync(fd.get()) != 0) abandon("sync", errno);
  // release keeps the destructor from closing a second time; a close error still counts as a
  // failed write.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(Stage::Write, "write", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    // Nothing of a failed replacement stays behind.
    ::unlink(tmp.c_str());
    throw ReplaceFileError(Stage::Rename, "rename " + tmp + " " + path + ": " + errnoText(err));
  }
  // Syncing the directory makes the rename itself durable.
  const std::string dir = dirOf(path);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) fail(Stage::SyncDir, "sync", dir, errno);
  if (::fsync(dfd.get()) != 0) fail(Stage::SyncDir, "sync", dir, errno);
}

Status tryReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  try {
    replaceFile(path, data, mode);
  } catch (const ReplaceFileError& e) {
    return Status::failure(e.what());
  }
  return Status::success();
}

Status mkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::success();
    return Status::failure("mkdir " + path + ": " + errnoText(ENOTDIR));
  }
  // For "/a/b/", i drops the trailing slash to 4 and j stops at 3, so the parent is "/a"; for
  // "/a", j is 1 and the root is not created.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;  // trailing separators
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;  // the last element
  if (j > 1) {
    if (Status st = mkdirAll(path.substr(0, j - 1), perm); !st.ok()) return st;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // errno is saved because lstat may overwrite it.
    int e = errno;
    // "dir/." and a directory made meanwhile by someone else are fine.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::success();
    return Status::failure("mkdir " + path + ": " + errnoText(e));
  }
  return Status::success();
}

}  // namespace qb
