// The state store: the one JSON file ("state.json") that holds everything
// the agent keeps across restarts (accounts, tokens, sessions, settings, the
// audit log, switched-on built-in features), and the process-wide holder of
// its content.
//
// Every change runs under the write lock and is followed by a rewrite of the
// whole file; every lookup runs under the read lock and copies what it needs.
// The lock is a shared mutex and is NOT re-entrant: never call a Store
// method from inside a function passed to Read or Write.
//
//   auto st = qb::OpenStore(dir);                    // throws on failure
//   int n = st->Read([](const qb::State& s) { return int(s.users.size()); });
//   if (Status w = st->Write([&](qb::State& s) { s.features.push_back(id); }); !w.ok())
//     ... w.error() is the rewrite failure; the change is kept in memory ...
//   st->Record({.actor = "alice", .operation = "commit", .success = true});
//
// Errors: OpenStore throws (std::runtime_error with the full message, or
// LockBusyError, see core/lock_unix.hpp). Write returns the rewrite failure
// as a Status and never throws on its own account;
// an exception thrown by the caller's function propagates and nothing is
// written then (so make checks before changing the state).
//
// A file behind memory: a change whose rewrite failed stays in force in
// memory, and the caller that reports it must not call it done (handlers
// answer 500 "persist: ..."). From then on a thread of the store tries the
// rewrite again every StoreIO::retryEvery, without waiting for another
// change, and logs "state file is behind memory" (since when, how many
// writes are missing) once every StoreIO::reportEvery until one succeeds.
// At shutdown the daemon calls FinalFlush, the last try; what it cannot
// write is logged as lost.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/blocking.hpp"
#include "core/base/json.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/state/lock_unix.hpp"
#include "core/state/records.hpp"  // User, Session, APIToken: plain records

namespace qb {

// Runtime settings edited by administrators.
struct Settings {
  int64_t sessionTTLMinutes = 720;   // "session_ttl_minutes"
  bool requireTOTP = false;          // "require_totp"
  int64_t auditRetention = 2000;     // "audit_retention"; 0 or less keeps all
  int64_t commitConfirmMinutes = 2;  // "commit_confirm_minutes"
  bool operator==(const Settings&) const = default;
};

// One entry of the audit log. role, remoteIP, path, commands and error are
// left out of the JSON when empty.
struct AuditEntry {
  std::string timestamp;              // "timestamp": UTC, RFC 3339 to the second; set by Record
  std::string actor;                  // "actor"
  std::string role;                   // "role"
  std::string remoteIP;               // "remote_ip"
  std::string operation;              // "operation"
  std::vector<std::string> path;      // "path"
  std::vector<std::string> commands;  // "commands"
  bool success = false;               // "success"
  std::string error;                  // "error"
  bool operator==(const AuditEntry&) const = default;
};

// The content of "state.json", members in file order.
struct State {
  std::vector<User> users;
  std::vector<APIToken> tokens;
  std::vector<Session> sessions;
  std::vector<AuditEntry> audit;  // oldest first
  Settings settings;
  std::vector<std::string> features;  // left out of the file when empty
  // "confirm_until": the end of the commit-confirm window the agent opened
  // on the router and nobody confirmed yet; zero (left out) when none.
  RecordTime confirmUntil;
};

// JSON forms (keys in the order above). Decoding follows the state file's
// rules and merges into the value given: members the JSON lacks, or holds as
// null, keep their value; member names match exactly or else without regard
// to ASCII case, later members winning; unknown members are ignored; a
// member of the wrong type throws std::runtime_error naming it.
void to_json(ordered_json& j, const Settings& s);
void to_json(ordered_json& j, const AuditEntry& e);
void to_json(ordered_json& j, const State& s);
void from_json(const ordered_json& j, Settings& s);
void from_json(const json& j, Settings& s);
void from_json(const ordered_json& j, AuditEntry& e);
void from_json(const ordered_json& j, State& s);

// The file form of a state: toJSONIndent of its JSON form, built without the
// intermediate tree. sizeHint is the expected length (the previous one).
std::string encodeStateIndented(const State& s, size_t sizeHint = 0);

// UTC, to the second, "Z" suffix: the audit time stamp form
// ("2025-03-01T09:30:00Z").
std::string formatRFC3339UTC(std::chrono::system_clock::time_point t);

// How a store writes its file and catches up when that fails, and the
// clock it reads. The defaults serve the agent; tests give a writer that
// fails on demand, short intervals and a clock of their own.
struct StoreIO {
  // Replaces the file at path with text as a whole and returns the failure
  // text that Write reports. Empty: replaceFile (a temporary file renamed
  // over the state file), its failures as "write state: ..." or the rename's
  // own text.
  std::function<Status(const std::string& path, const std::string& text)> writeFile;
  // While the file is behind memory: how often the store tries the rewrite
  // again, and how often it logs that the file is behind.
  std::chrono::milliseconds retryEvery = std::chrono::seconds(5);
  std::chrono::milliseconds reportEvery = std::chrono::minutes(1);
  // The time that sessions expire by, audit entries are stamped with and a
  // file fell behind at. Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn(const State&) under the read lock and returns its result. fn
  // returns copies; it keeps no reference into the state.
  template <class F>
  requires std::invocable<F&, const State&>
  decltype(auto) Read(F&& fn) const {
    ReaderLock lock(mu_);
    return fn(static_cast<const State&>(st_));
  }

  // Runs fn(State&) under the write lock, prunes, rewrites the file and
  // returns the rewrite's failure. A change whose rewrite failed stays in
  // memory; the store's retry (or the next successful Write) brings it to
  // the file.
  template <class F>
  requires std::invocable<F&, State&> Status Write(F&& fn) {
    mayBlock();  // a rewrite of the file never runs on an I/O thread
    WriterLock lock(mu_);
    fn(st_);
    pruneLocked();
    return commitLocked();
  }

  // Stamps e with the current time (UTC, to the second) and appends it. A
  // failed rewrite is logged ("audit write failed") and not reported; the
  // entry is written by the retry like any other change.
  void Record(AuditEntry e);

  // The last try at shutdown: ends the retry and, when the file is behind
  // memory, rewrites it once more. When that fails too, logs "state changes lost" (how many
  // writes, since when, the operations of the audit entries among them) and
  // returns the failure. Blocks; call it after the last change.
  Status FinalFlush();

  // How many writes memory holds that the file lacks (0: the file is up to
  // date).
  size_t Unwritten() const;

  // The newest n entries, newest first; all of them when n <= 0 or n is more
  // than there are.
  std::vector<AuditEntry> RecentAudit(int64_t n) const;

  // Releases the directory lock (once; the destructor does it too).
  void Close();

  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<Store> OpenStore(const std::string& dir, StoreIO io);
  Store(std::string path, DataDirLock lock, StoreIO io);

  // These run only with the write lock held. commitLocked is flush with the
  // bookkeeping of a file behind memory.
  void pruneLocked() QB_REQUIRES(mu_);
  Status flush() QB_REQUIRES(mu_);
  Status commitLocked() QB_REQUIRES(mu_);
  void caughtUpLocked() QB_REQUIRES(mu_);

  // The retry thread's loop, one pass of it, and its end (for good: no
  // failure starts it again). stopRetry runs without the write lock.
  void retryLoop();
  void retryOnce();
  void stopRetry();

  mutable SharedMutex mu_;
  std::string path_;  // set at construction, read without the lock
  const StoreIO io_;  // set at construction, read without the lock
  State st_ QB_GUARDED_BY(mu_);
  size_t lastSize_ QB_GUARDED_BY(mu_) = 0;  // length of the last file written, to size the next
  DataDirLock lock_;                        // a file lock on the directory, released by Close()

  // The file behind memory: writes since the last good rewrite, when the
  // first of them failed, the last failure, the operations of the audit
  // entries among them (the first kMaxUnwrittenOps), and when it was last
  // logged.
  size_t unwritten_ QB_GUARDED_BY(mu_) = 0;
  std::chrono::system_clock::time_point behindSince_ QB_GUARDED_BY(mu_);
  std::string lastFailure_ QB_GUARDED_BY(mu_);
  std::vector<std::string> unwrittenOps_ QB_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> lastReport_ QB_GUARDED_BY(mu_);

  // The retry thread, started by the first failed rewrite and ended by the
  // destructor. Lock order: mu_ before retryMu_, never the other way.
  Mutex retryMu_;
  std::condition_variable retryWake_;  // with retryMu_
  bool behind_ QB_GUARDED_BY(retryMu_) = false;
  bool stopping_ QB_GUARDED_BY(retryMu_) = false;
  std::thread retry_ QB_GUARDED_BY(retryMu_);
};

// Locks dir (see lockDataDir) and loads "state.json" from it, then prunes
// and rewrites the file (creating it when missing). Throws LockBusyError
// unchanged, and std::runtime_error for the others:
//   "lock data dir: ...", "read state: ...", "parse <path>: ...",
//   "marshal state: ...", "write state: ...", or a rename failure.
// The lock is released whenever it throws. io says how the file is
// written (see StoreIO); the rewrite at open is not retried: it throws.
std::shared_ptr<Store> OpenStore(const std::string& dir, StoreIO io = {});

}  // namespace qb
