/*
 * Keeps the daemon's persistent state (users, tokens, sessions, audit log, settings) in memory
 * under a reader-writer lock and mirrors it to state.json in the locked data directory. OpenStore
 * takes the directory lock, decodes any existing file through the case-tolerant JSON readers,
 * prunes it, and rewrites it at once. Each change goes through commitLocked, which encodes the
 * whole state with IndentedWriter and writes it through a replaceable writeFile hook. A failed
 * write leaves memory ahead of the file: commitLocked counts the failure and starts a background
 * thread that retries every retryEvery until a write succeeds or stopRetry is called. FinalFlush
 * makes one last attempt after the thread has stopped.
 */
#include "core/state/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/jsonread.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace qb {

// ---- time texts ----------------------------------------------------------

std::string formatRFC3339UTC(std::chrono::system_clock::time_point t) {
  // Flooring drops the fractional second before conversion, so output is always whole seconds in
  // UTC with a "Z" suffix.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---- JSON forms ------------------------------------------------------------

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string plainJSONError(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

using jsonread::readBool;
using jsonread::readInt;
using jsonread::readString;
using jsonread::wrongKind;

void readStrings(const ordered_json& v, std::string_view where, std::vector<std::string>& out) {
  // A null value clears the list. Elements are decoded into a local list first, so out is left as
  // it was if any element throws.
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) wrongKind(where, "a list", v);
  std::vector<std::string> list;
  list.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string s;
    readString(v[i], fmt::format("{}[{}]", where, i), s);
    list.push_back(std::move(s));
  }
  out = std::move(list);
}

// Account, token and session records, through their own JSON forms; a null
// element is a record with every member at its zero value.
template <class T>
void readRecords(const ordered_json& v, std::string_view where, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) wrongKind(where, "a list", v);
  // The list is sized up front, so a null element stays a default-constructed record at its index.
  std::vector<T> list(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) continue;
    if (!v[i].is_object()) wrongKind(fmt::format("{}[{}]", where, i), "an object", v[i]);
    try {
      from_json(v[i], list[i]);
    } catch (const std::exception& e) {
      // The record's own error is prefixed with its position, as in "users[3]: ...".
      throw std::runtime_error(fmt::format("{}[{}]: {}", where, i, plainJSONError(e)));
    }
  }
  out = std::move(list);
}

// Hands each member of an object that names one of keys (exactly, or else
// without regard to ASCII case) to f with that key; later members win.
template <class J, size_t N, class F>
void eachMember(const J& j, std::string_view where, const std::array<std::string_view, N>& keys, F&& f) {
  // The callback receives the canonical key from keys rather than the spelling found in the file,
  // so decoders compare against exact names only.
  jsonread::eachField(j, where, keys, [&](size_t i, std::string_view, const J& v) { f(keys[i], v); });
}

std::string member(std::string_view where, std::string_view key) {
  // "" with "require_totp" gives "require_totp"; "settings" with it gives "settings.require_totp".
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

constexpr std::array<std::string_view, 4> kSettingsKeys{"session_ttl_minutes", "require_totp", "audit_retention",
                                                        "commit_confirm_minutes"};
constexpr std::array<std::string_view, 9> kAuditKeys{"timestamp", "actor",    "role",    "remote_ip", "operation",
                                                     "path",      "commands", "success", "error"};
constexpr std::array<std::string_view, 7> kStateKeys{"users",    "tokens",   "sessions",     "audit",
                                                     "settings", "features", "confirm_until"};

template <class J>
void decodeSettings(const J& j, std::string_view where, Settings& s) {
  eachMember(j, where, kSettingsKeys, [&](std::string_view k, const J& v) {
    std::string w = member(where, k);
    // The final else stands for commit_confirm_minutes, because eachMember only passes the four
    // keys in kSettingsKeys.
    if (k == "session_ttl_minutes") readInt(v, w, s.sessionTTLMinutes);
    else if (k == "require_totp") readBool(v, w, s.requireTOTP);
    else if (k == "audit_retention") readInt(v, w, s.auditRetention);
    else readInt(v, w, s.commitConfirmMinutes);
  });
}

void decodeAudit(const ordered_json& j, std::string_view where, AuditEntry& e) {
  eachMember(j, where, kAuditKeys, [&](std::string_view k, const ordered_json& v) {
    std::string w = member(where, k);
    // The final else stands for "error", the only remaining key of kAuditKeys.
    if (k == "timestamp") readString(v, w, e.timestamp);
    else if (k == "actor") readString(v, w, e.actor);
    else if (k == "role") readString(v, w, e.role);
    else if (k == "remote_ip") readString(v, w, e.remoteIP);
    else if (k == "operation") readString(v, w, e.operation);
    else if (k == "path") readStrings(v, w, e.path);
    else if (k == "commands") readStrings(v, w, e.commands);
    else if (k == "success") readBool(v, w, e.success);
    else readString(v, w, e.error);
  });
}

// "confirm_until": a time text, or null for as it is.
void readConfirmUntil(const ordered_json& v, RecordTime& t) {
  // Null leaves t as it is, so an earlier value or the zero time stays in place.
  if (v.is_null()) return;
  if (!v.is_string()) wrongKind("confirm_until", "a time", v);
  const auto& text = v.get_ref<const std::string&>();
  auto parsed = RecordTime::parse(text);
  // The bad text is quoted as JSON in the message, which escapes any control characters in it.
  if (!parsed) throw std::runtime_error("confirm_until: " + toJSON(json(text)) + " is not an RFC 3339 time");
  t = *parsed;
}

void decodeState(const ordered_json& j, State& s) {
  eachMember(j, "state", kStateKeys, [&](std::string_view k, const ordered_json& v) {
    if (k == "users") {
      readRecords(v, k, s.users);
    } else if (k == "tokens") {
      readRecords(v, k, s.tokens);
    } else if (k == "sessions") {
      readRecords(v, k, s.sessions);
    } else if (k == "audit") {
      if (v.is_null()) {
        s.audit.clear();
        return;
      }
      if (!v.is_array()) wrongKind(k, "a list", v);
      std::vector<AuditEntry> list(v.size());
      for (size_t i = 0; i < v.size(); ++i) decodeAudit(v[i], fmt::format("audit[{}]", i), list[i]);
      s.audit = std::move(list);
    } else if (k == "settings") {
      decodeSettings(v, k, s.settings);
    } else if (k == "features") {
      readStrings(v, k, s.features);
    } else {
      // The only key left here is confirm_until.
      readConfirmUntil(v, s.confirmUntil);
    }
  });
}

}  // namespace

void to_json(ordered_json& j, const Settings& s) {
  j = ordered_json::object();
  j["session_ttl_minutes"] = s.sessionTTLMinutes;
  j["require_totp"] = s.requireTOTP;
  j["audit_retention"] = s.auditRetention;
  j["commit_confirm_minutes"] = s.commitConfirmMinutes;
}

void to_json(ordered_json& j, const AuditEntry& e) {
  j = ordered_json::object();
  j["timestamp"] = e.timestamp;
  j["actor"] = e.actor;
  // Empty optional members are left out; the members written always keep this order, which
  // IndentedWriter::audit must reproduce.
  if (!e.role.empty()) j["role"] = e.role;
  if (!e.remoteIP.empty()) j["remote_ip"] = e.remoteIP;
  j["operation"] = e.operation;
  if (!e.path.empty()) j["path"] = e.path;
  if (!e.commands.empty()) j["commands"] = e.commands;
  j["success"] = e.success;
  if (!e.error.empty()) j["error"] = e.error;
}

void to_json(ordered_json& j, const State& s) {
  j = ordered_json::object();
  // The four record lists are always written, even when empty; features and confirm_until appear
  // only when set.
  j["users"] = ordered_json::array();
  for (const auto& u : s.users) j["users"].push_back(ordered_json(u));
  j["tokens"] = ordered_json::array();
  for (const auto& t : s.tokens) j["tokens"].push_back(ordered_json(t));
  j["sessions"] = ordered_json::array();
  for (const auto& x : s.sessions) j["sessions"].push_back(ordered_json(x));
  auto& audit = j["audit"] = ordered_json::array();
  for (const auto& e : s.audit) audit.push_back(e);
  j["settings"] = s.settings;
  if (!s.features.empty()) j["features"] = s.features;
  if (!s.confirmUntil.isZero()) j["confirm_until"] = s.confirmUntil;
}

namespace {

// The indented file form written straight from the records, without an
// intermediate tree: the audit log is most of the file and is rewritten on
// every change. Byte for byte the same as toJSONIndent of the tree form.
class IndentedWriter {
 public:
  // Writes into the caller's string by reference, so out must outlive the writer.
  explicit IndentedWriter(std::string& out) : out_(out) {}

  void newline(int depth) {
    out_ += '\n';
    out_.append(2 * static_cast<size_t>(depth), ' ');
  }
  // Opens a member of an object at depth (the object's own depth).
  void key(std::string_view k, int depth, bool& first) {
    // Every member but the first is preceded by a comma. At depth 0 the first key adds "\n
    // \"users\": ".
    if (!first) out_ += ',';
    first = false;
    newline(depth + 1);
    appendJSONString(out_, k);
    out_ += ": ";
  }
  void strings(const std::vector<std::string>& list, int depth) {
    if (list.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      newline(depth + 1);
      appendJSONString(out_, list[i]);
    }
    newline(depth);
    out_ += ']';
  }
  // A free-form value at depth: its indented text with every line shifted.
  void value(const ordered_json& v, int depth) {
    // The first line follows the key directly; each later line gets 2*depth more spaces, e.g. at
    // depth 1 "{\n  \"a\": 1\n}" becomes "{\n    \"a\": 1\n  }".
    std::string text = toJSONIndent(v);
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);  // never inside a string: those are escaped
      if (nl == std::string::npos) {
        out_.append(text, start, std::string::npos);
        break;
      }
      out_.append(text, start, nl - start);
      newline(depth);
      start = nl + 1;
    }
  }
  template <class T, class F>
  void list(const std::vector<T>& items, int depth, F&& each) {
    // An empty list is written as "[]" on one line; otherwise each item goes on its own line at
    // depth+1 and the closing bracket at depth.
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      newline(depth + 1);
      each(items[i], depth + 1);
    }
    newline(depth);
    out_ += ']';
  }
  void audit(const AuditEntry& e, int depth) {
    bool first = true;
    out_ += '{';
    key("timestamp", depth, first);
    appendJSONString(out_, e.timestamp);
    key("actor", depth, first);
    appendJSONString(out_, e.actor);
    if (!e.role.empty()) {
      key("role", depth, first);
      appendJSONString(out_, e.role);
    }
    if (!e.remoteIP.empty()) {
      key("remote_ip", depth, first);
      appendJSONString(out_, e.remoteIP);
    }
    key("operation", depth, first);
    appendJSONString(out_, e.operation);
    if (!e.path.empty()) {
      key("path", depth, first);
      // Nested lists are one level deeper than the object's own members.
      strings(e.path, depth + 1);
    }
    if (!e.commands.empty()) {
      key("commands", depth, first);
      strings(e.commands, depth + 1);
    }
    key("success", depth, first);
    out_ += e.success ? "true" : "false";
    if (!e.error.empty()) {
      key("error", depth, first);
      appendJSONString(out_, e.error);
    }
    newline(depth);
    out_ += '}';
  }

 private:
  std::string& out_;
};

}  // namespace

std::string encodeStateIndented(const State& s, size_t sizeHint) {
  std::string out;
  // Reserves room for about one eighth of growth over the last size, e.g. a hint of 80000 reserves
  // 90256 bytes, so encoding rarely reallocates.
  out.reserve(sizeHint + sizeHint / 8 + 256);
  IndentedWriter w(out);
  auto record = [&](const auto& r, int depth) { w.value(ordered_json(r), depth); };
  bool first = true;
  out += '{';
  // Keys come in the same order as in to_json(State), so both forms produce the same text.
  w.key("users", 0, first);
  w.list(s.users, 1, record);
  w.key("tokens", 0, first);
  w.list(s.tokens, 1, record);
  w.key("sessions", 0, first);
  w.list(s.sessions, 1, record);
  w.key("audit", 0, first);
  w.list(s.audit, 1, [&](const AuditEntry& e, int depth) { w.audit(e, depth); });
  w.key("settings", 0, first);
  w.value(ordered_json(s.settings), 1);
  if (!s.features.empty()) {
    w.key("features", 0, first);
    w.strings(s.features, 1);
  }
  if (!s.confirmUntil.isZero()) {
    w.key("confirm_until", 0, first);
    appendJSONString(out, s.confirmUntil.format());
  }
  w.newline(0);
  out += '}';
  return out;
}

void from_json(const ordered_json& j, Settings& s) { decodeSettings(j, "", s); }
void from_json(const json& j, Settings& s) { decodeSettings(j, "", s); }
void from_json(const ordered_json& j, AuditEntry& e) { decodeAudit(j, "", e); }
void from_json(const ordered_json& j, State& s) { decodeState(j, s); }

// ---- the store ---------------------------------------------------------------

namespace {

// The operations kept to name what a failed last try loses; the count of
// writes is exact beyond them.
constexpr size_t kMaxUnwrittenOps = 50;

Status replaceStateFile(const std::string& path, const std::string& text) {
  try {
    replaceFile(path, text, 0600);
  } catch (const ReplaceFileError& e) {
    // A rename failure keeps its own message; failures at other stages get the "write state: "
    // prefix.
    if (e.stage == ReplaceFileError::Stage::Rename) return Status::failure(e.what());
    return Status::failure("write state: " + std::string(e.what()));
  }
  return Status::success();
}

StoreIO withDefaults(StoreIO io) {
  // Only the write and clock hooks get defaults; retryEvery and reportEvery are used as passed in.
  if (!io.writeFile) io.writeFile = replaceStateFile;
  if (!io.now) io.now = [] { return std::chrono::system_clock::now(); };
  return io;
}

}  // namespace

Store::Store(std::string path, DataDirLock lock, StoreIO io)
    : path_(std::move(path)), io_(withDefaults(std::move(io))), lock_(std::move(lock)) {}

Store::~Store() {
  // The retry thread is joined before the directory lock is released, so it cannot write once the
  // lock is gone.
  stopRetry();
  Close();
}

void Store::stopRetry() {
  std::thread retry;
  {
    MutexLock lock(retryMu_);
    stopping_ = true;
    // The thread is moved out under retryMu_ and joined after the mutex is released, because
    // retryLoop needs retryMu_ to wake up and return. stopping_ stays true, so no later failure
    // starts another thread.
    retry = std::move(retry_);
  }
  retryWake_.notify_all();
  if (retry.joinable()) retry.join();
}

void Store::Close() { lock_.unlock(); }

void Store::pruneLocked() {
  const RecordTime now = RecordTime::fromSys(io_.now());
  // A session that expires exactly now counts as expired.
  std::erase_if(st_.sessions, [&](const Session& s) { return !s.expiresAt.after(now); });
  int64_t keep = st_.settings.auditRetention;
  // A retention of zero or less keeps every entry. With keep 1000 and 1003 entries, the 3 oldest
  // are erased.
  if (keep > 0 && st_.audit.size() > static_cast<uint64_t>(keep)) {
    st_.audit.erase(st_.audit.begin(), st_.audit.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

Status Store::flush() {
  std::string text;
  try {
    text = encodeStateIndented(st_, lastSize_);
    // The size is kept as the reservation hint for the next encode. Callers hold mu_, because st_
    // is read here.
    lastSize_ = text.size();
  } catch (const std::exception& e) {
    return Status::failure("marshal state: " + plainJSONError(e));
  }
  return io_.writeFile(path_, text);
}

Status Store::commitLocked() {
  Status w = flush();
  if (w.ok()) {
    if (unwritten_ > 0) caughtUpLocked();
    return w;
  }
  // unwritten_ counts failed commits since the last successful write; behindSince_ marks the first
  // one.
  if (unwritten_++ == 0) behindSince_ = io_.now();
  lastFailure_ = w.error();
  // The lock order is mu_ first, then retryMu_. The thread is started lazily, once, and the notify
  // wakes it if it is idle.
  MutexLock lock(retryMu_);
  behind_ = true;
  if (!retry_.joinable() && !stopping_) retry_ = std::thread([this] { retryLoop(); });
  retryWake_.notify_all();
  return w;
}

void Store::caughtUpLocked() {
  log::info("state file written again", {{"unwritten", unwritten_}, {"behind_since", formatRFC3339UTC(behindSince_)}});
  unwritten_ = 0;
  unwrittenOps_.clear();
  lastFailure_.clear();
  lastReport_.reset();
  MutexLock lock(retryMu_);
  // behind_ is cleared under retryMu_, so the loop goes back to waiting instead of scheduling
  // another attempt.
  behind_ = false;
}

void Store::retryLoop() {
  MutexLock lock(retryMu_);
  for (;;) {
    // Sleeps until the store falls behind or is asked to stop.
    retryWake_.wait(lock.native(), [this]() QB_REQUIRES(retryMu_) { return stopping_ || behind_; });
    if (stopping_) return;
    // A pause first: the write that fell behind has just failed.
    if (retryWake_.wait_for(lock.native(), io_.retryEvery, [this]() QB_REQUIRES(retryMu_) { return stopping_; }))
      return;
    // retryMu_ is released before retryOnce takes mu_, since commitLocked takes them in the
    // opposite order; holding both here could deadlock.
    lock.unlock();
    retryOnce();
    lock.lock();
  }
}

void Store::retryOnce() {
  WriterLock lock(mu_);
  // unwritten_ is rechecked under mu_, because a commit may have succeeded since the wake-up.
  if (unwritten_ == 0) return;  // a Write caught up meanwhile
  Status w = flush();
  if (w.ok()) {
    caughtUpLocked();
    return;
  }
  lastFailure_ = w.error();
  const auto now = std::chrono::steady_clock::now();
  // Failure logs are rate-limited to one per reportEvery on the steady clock. lastReport_ is
  // cleared on catch-up, so the first failure of each behind period is always logged.
  if (lastReport_ && now - *lastReport_ < io_.reportEvery) return;
  lastReport_ = now;
  log::error("state file is behind memory", {{"since", formatRFC3339UTC(behindSince_)},
                                             {"unwritten", unwritten_},
                                             {"file", path_},
                                             {"err", lastFailure_}});
}

Status Store::FinalFlush() {
  mayBlock();
  // This try is the last: the retry ends first (it may be waiting for the
  // lock), and a failing write from now on starts no other.
  stopRetry();
  WriterLock lock(mu_);
  // Nothing is written if the file is already up to date.
  if (unwritten_ == 0) return Status::success();
  Status w = flush();
  if (w.ok()) {
    caughtUpLocked();
    return w;
  }
  log::error("state changes lost", {{"unwritten", unwritten_},
                                    {"since", formatRFC3339UTC(behindSince_)},
                                    {"operations", join(unwrittenOps_, ",")},
                                    {"file", path_},
                                    {"err", w.error()}});
  return w;
}

size_t Store::Unwritten() const {
  ReaderLock lock(mu_);
  return unwritten_;
}

void Store::Record(AuditEntry e) {
  mayBlock();
  // Any timestamp the caller set is replaced by the store's clock.
  e.timestamp = formatRFC3339UTC(io_.now());
  // The operation name is copied because e is moved into the log below.
  std::string op = e.operation;
  Status w;
  {
    WriterLock lock(mu_);
    st_.audit.push_back(std::move(e));
    pruneLocked();
    w = commitLocked();
    if (!w.ok() && unwrittenOps_.size() < kMaxUnwrittenOps) unwrittenOps_.push_back(op);
  }
  // The error is logged after mu_ is released, so logging never holds up other readers or writers.
  if (!w.ok()) log::error("audit write failed", {{"err", w.error()}, {"operation", op}});
}

std::vector<AuditEntry> Store::RecentAudit(int64_t n) const {
  ReaderLock lock(mu_);
  const auto size = static_cast<int64_t>(st_.audit.size());
  // n of zero or less, or more than the log holds, returns every entry.
  if (n <= 0 || n > size) n = size;
  std::vector<AuditEntry> out;
  out.reserve(static_cast<size_t>(n));
  // Newest first: with 5 entries and n 2 the result holds indices 4 and 3.
  for (int64_t i = size - 1; i >= size - n; --i) out.push_back(st_.audit[static_cast<size_t>(i)]);
  return out;
}

std::shared_ptr<Store> OpenStore(const std::string& dir, StoreIO io) {
  // The data directory is locked before the file is read, so a second store on the same directory
  // fails here.
  DataDirLock lock = lockDataDir(dir);
  std::shared_ptr<Store> s(new Store(joinPath(dir, "state.json"), std::move(lock), std::move(io)));
  WriterLock guard(s->mu_);
  // A throw from here on drops s, and with it the lock.
  auto read = readFileIfExists(s->path_);
  if (!read) throw std::runtime_error("read state: " + read.error());
  // A missing file leaves the default state, and the flush below creates the file.
  if (auto& text = *read) {
    try {
      auto j = ordered_json::parse(*text);
      decodeState(j, s->st_);
    } catch (const std::exception& e) {
      throw std::runtime_error("parse " + s->path_ + ": " + plainJSONError(e));
    }
    // A session TTL of zero resets every setting to its default, not only the TTL.
    if (s->st_.settings.sessionTTLMinutes == 0) s->st_.settings = Settings{};
    s->pruneLocked();
  }
  // Writing back straight away stores the normalised and pruned form and makes sure the file can
  // be written before the store is handed out.
  if (Status err = s->flush(); !err.ok()) throw std::runtime_error(err.error());
  return s;
}

}  // namespace qb
