/*
 * Implements the state store declared in store.hpp. RFC 3339 helpers parse session expiry times
 * and format audit stamps. Decoders check each member's type and merge the state file's JSON into
 * a State. IndentedWriter encodes a State directly to indented text. OpenStore locks the data
 * directory, then decodes state.json under the write lock, prunes it and rewrites it through
 * flush; flush encodes the state and replaces the file. A process-wide atomic shared_ptr holds the
 * open store for store(), storePtr(), hasStore() and setStore().
 */
#include "core/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"

namespace qb {

// ---- time texts ----------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of a year, and era is a floor division
  // by 400 even for negative years. Worked for 1970-01-01: y=1969, era=4, yoe=369, doy=306,
  // doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A point in time as whole seconds since the epoch plus nanoseconds; wide
// enough for the zero time of year 1.
struct WideTime {
  int64_t sec = 0;
  int32_t nsec = 0;
  // The defaulted comparison orders by sec and then nsec, which is what the strict "after now"
  // test in sessionExpired relies on.
  auto operator<=>(const WideTime&) const = default;
};

// Reads exactly n decimal digits at pos. It returns false, leaving out untouched, when the text is
// too short or any character is not a digit. With n at most 4 the value cannot overflow.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"
std::optional<WideTime> parseRFC3339(std::string_view s) {
  int year, mon, day, hour, min, sec;
  // digits checks its own bounds, and the size check runs before any direct index such as s[4], so
  // short input is rejected without reading past the end.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mon) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The day is checked against the month's length, so "2023-02-29" is rejected and "2024-02-29"
  // accepted. Because sec > 59 is rejected, a leap second of 60 fails.
  if (mon < 1 || mon > 12 || day < 1) return std::nullopt;
  int maxDay = monthDays[mon - 1] + (mon == 2 && leapYear(year) ? 1 : 0);
  if (day > maxDay || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000. After the ninth
    // digit scale reaches 0, and any further digits add nothing. At least one digit must follow
    // the dot.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nsec += static_cast<int32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The zone must be exactly "+HH:MM" or "-HH:MM". The offset is subtracted below, so
    // "09:30:00+02:00" is 07:30:00 UTC.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone designator.
  if (i != s.size()) return std::nullopt;
  WideTime t;
  // "1970-01-01T00:00:00Z" yields sec 0; the same time with "-01:00" yields 3600.
  t.sec = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
          hour * 3600 + min * 60 + sec - offset;
  t.nsec = nsec;
  return t;
}

// Splits nanoseconds since the epoch into seconds and a remainder kept in [0, 1e9). For -1.5 s,
// ns=-1500000000 first gives sec=-1, rem=-500000000, which is then adjusted to sec=-2,
// rem=500000000.
WideTime wide(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return {sec, static_cast<int32_t>(rem)};
}

}  // namespace

std::string formatRFC3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A session counts as expired when it is not an object, has no string "expires_at", its text does
// not parse, or its time is not strictly after now. An expiry equal to now is therefore expired.
bool sessionExpired(const Session& s, std::chrono::system_clock::time_point now) {
  if (!s.is_object()) return true;
  auto it = s.find("expires_at");
  if (it == s.end() || !it->is_string()) return true;
  auto t = parseRFC3339(it->get_ref<const std::string&>());
  return !t || !(*t > wide(now));
}

// ---- JSON forms ------------------------------------------------------------

namespace {

const char* typeName(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return "a boolean";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "an integer";
    case ordered_json::value_t::number_float: return "a number";
    case ordered_json::value_t::string: return "a string";
    case ordered_json::value_t::array: return "a list";
    case ordered_json::value_t::object: return "an object";
    default: return "a value";
  }
}

// Produces messages such as "settings.audit_retention: expected an integer, found a string".
[[noreturn]] void wrongType(std::string_view where, std::string_view want, const ordered_json& v) {
  throw std::runtime_error(fmt::format("{}: expected {}, found {}", where, want, typeName(v)));
}

// Each reader leaves out unchanged for null, as the decoder does for a
// member that the file holds as null.
void readInt(const ordered_json& v, std::string_view where, int64_t& out) {
  if (v.is_null()) return;
  // The first branch takes only signed integers. Unsigned values are accepted up to INT64_MAX;
  // larger ones, floats and every other type throw.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_unsigned() &&
             v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
  } else {
    wrongType(where, "an integer", v);
  }
}

void readBool(const ordered_json& v, std::string_view where, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) wrongType(where, "a boolean", v);
  out = v.get<bool>();
}

void readString(const ordered_json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) wrongType(where, "a string", v);
  out = v.get<std::string>();
}

void readStrings(const ordered_json& v, std::string_view where, std::vector<std::string>& out) {
  // Unlike the scalar readers, null clears the list. Elements are collected in a temporary, so a
  // bad element such as "path[2]" throws and leaves out unchanged.
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) wrongType(where, "a list", v);
  std::vector<std::string> list;
  list.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string s;
    readString(v[i], fmt::format("{}[{}]", where, i), s);
    list.push_back(std::move(s));
  }
  out = std::move(list);
}

// Account, token and session records: objects kept whole.
void readRecords(const ordered_json& v, std::string_view where, std::vector<ordered_json>& out) {
  // Each element must be an object or null. Elements are copied whole and their members are not
  // checked here; nulls stay in the list.
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) wrongType(where, "a list", v);
  std::vector<ordered_json> list;
  list.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_object() && !v[i].is_null()) wrongType(fmt::format("{}[{}]", where, i), "an object", v[i]);
    list.push_back(v[i]);
  }
  out = std::move(list);
}

// A missing or null expiry passes this check and the session is treated as expired when the store
// prunes. A present expiry must be a string that parses as RFC 3339, otherwise the whole decode
// throws with the offending JSON text.
void checkSessionTimes(const std::vector<Session>& sessions) {
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    if (!s.is_object()) continue;
    auto it = s.find("expires_at");
    if (it == s.end() || it->is_null()) continue;
    std::string where = fmt::format("sessions[{}].expires_at", i);
    if (!it->is_string()) wrongType(where, "a time", *it);
    if (!parseRFC3339(it->get_ref<const std::string&>())) {
      throw std::runtime_error(fmt::format("{}: {} is not an RFC 3339 time", where, it->dump()));
    }
  }
}

template <class F>
void eachMember(const ordered_json& j, std::string_view where, F&& f) {
  // A null object leaves the target untouched. Otherwise every member goes to f in the object's
  // stored order.
  if (j.is_null()) return;
  if (!j.is_object()) wrongType(where, "an object", j);
  for (auto it = j.begin(); it != j.end(); ++it) f(it.key(), it.value());
}

// With an empty prefix the bare key is used, so from_json(Settings) reports "audit_retention"
// while decodeState reports "settings.audit_retention".
std::string member(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

void decodeSettings(const ordered_json& j, std::string_view where, Settings& s) {
  eachMember(j, where, [&](const std::string& k, const ordered_json& v) {
    if (k == "session_ttl_minutes") readInt(v, member(where, k), s.sessionTTLMinutes);
    else if (k == "require_totp") readBool(v, member(where, k), s.requireTOTP);
    else if (k == "audit_retention") readInt(v, member(where, k), s.auditRetention);
    else if (k == "commit_confirm_minutes") readInt(v, member(where, k), s.commitConfirmMinutes);
  });
}

void decodeAudit(const ordered_json& j, std::string_view where, AuditEntry& e) {
  eachMember(j, where, [&](const std::string& k, const ordered_json& v) {
    std::string w = member(where, k);
    if (k == "timestamp") readString(v, w, e.timestamp);
    else if (k == "actor") readString(v, w, e.actor);
    else if (k == "role") readString(v, w, e.role);
    else if (k == "remote_ip") readString(v, w, e.remoteIP);
    else if (k == "operation") readString(v, w, e.operation);
    else if (k == "path") readStrings(v, w, e.path);
    else if (k == "commands") readStrings(v, w, e.commands);
    else if (k == "success") readBool(v, w, e.success);
    else if (k == "error") readString(v, w, e.error);
  });
}

void decodeState(const ordered_json& j, State& s) {
  // Merges into s. Keys it does not know are ignored, and lists the JSON lacks keep their current
  // contents.
  eachMember(j, "state", [&](const std::string& k, const ordered_json& v) {
    if (k == "users") {
      readRecords(v, k, s.users);
    } else if (k == "tokens") {
      readRecords(v, k, s.tokens);
    } else if (k == "sessions") {
      readRecords(v, k, s.sessions);
      // Checking right after reading makes an unparseable expiry fail the load instead of the
      // session being quietly pruned as expired.
      checkSessionTimes(s.sessions);
    } else if (k == "audit") {
      // Each entry decodes into a fresh default AuditEntry, so members an entry lacks take
      // defaults and not the old values. s.audit is replaced only once every entry has decoded.
      if (v.is_null()) {
        s.audit.clear();
        return;
      }
      if (!v.is_array()) wrongType(k, "a list", v);
      std::vector<AuditEntry> list(v.size());
      for (size_t i = 0; i < v.size(); ++i) decodeAudit(v[i], fmt::format("audit[{}]", i), list[i]);
      s.audit = std::move(list);
    } else if (k == "settings") {
      // Settings merge member by member, so a key the file lacks keeps its current value, which is
      // the default on a first load.
      decodeSettings(v, k, s.settings);
    } else if (k == "features") {
      readStrings(v, k, s.features);
    }
  });
}

}  // namespace

// All four members are always written, and ordered_json keeps them in this insertion order.
void to_json(ordered_json& j, const Settings& s) {
  j = ordered_json::object();
  j["session_ttl_minutes"] = s.sessionTTLMinutes;
  j["require_totp"] = s.requireTOTP;
  j["audit_retention"] = s.auditRetention;
  j["commit_confirm_minutes"] = s.commitConfirmMinutes;
}

// timestamp, actor, operation and success are always present. The remaining members appear only
// when non-empty, matching IndentedWriter::audit.
void to_json(ordered_json& j, const AuditEntry& e) {
  j = ordered_json::object();
  j["timestamp"] = e.timestamp;
  j["actor"] = e.actor;
  if (!e.role.empty()) j["role"] = e.role;
  if (!e.remoteIP.empty()) j["remote_ip"] = e.remoteIP;
  j["operation"] = e.operation;
  if (!e.path.empty()) j["path"] = e.path;
  if (!e.commands.empty()) j["commands"] = e.commands;
  j["success"] = e.success;
  if (!e.error.empty()) j["error"] = e.error;
}

// The three record lists are always written, as [] when empty; features appears only when
// non-empty.
void to_json(ordered_json& j, const State& s) {
  j = ordered_json::object();
  j["users"] = ordered_json::array();
  for (const auto& u : s.users) j["users"].push_back(u);
  j["tokens"] = ordered_json::array();
  for (const auto& t : s.tokens) j["tokens"].push_back(t);
  j["sessions"] = ordered_json::array();
  for (const auto& x : s.sessions) j["sessions"].push_back(x);
  auto& audit = j["audit"] = ordered_json::array();
  for (const auto& e : s.audit) audit.push_back(e);
  j["settings"] = s.settings;
  if (!s.features.empty()) j["features"] = s.features;
}

namespace {

// The indented file form written straight from the records, without an
// intermediate tree: the audit log is most of the file and is rewritten on
// every change. Byte for byte the same as toJSONIndent of the tree form.
class IndentedWriter {
 public:
  // Appends to a string the caller owns; the writer keeps only a reference to it.
  explicit IndentedWriter(std::string& out) : out_(out) {}

  // Indentation is two spaces per depth level.
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(2 * depth), ' ');
  }
  // Opens a member of an object at depth (the object's own depth).
  void key(std::string_view k, int depth, bool& first) {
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
    // toJSONIndent lays v out from column 0. Each of its newlines is replaced by one indented to
    // depth, so for v at depth 1 inner lines move from 2 to 4 spaces and the closing brace sits at
    // 2.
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
  // Each element starts on its own line at depth+1, and the closing bracket returns to depth.
  template <class T, class F>
  void list(const std::vector<T>& items, int depth, F&& each) {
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
  // depth is the entry's own level, so its members go at depth+1 and the items of path or commands
  // at depth+2. Key order and omissions follow to_json(AuditEntry).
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

// Reserving the hint plus an eighth plus 256 bytes lets a slightly grown file encode without
// reallocating; a hint of 80000 reserves 90256.
std::string encodeStateIndented(const State& s, size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint + sizeHint / 8 + 256);
  IndentedWriter w(out);
  auto raw = [&](const ordered_json& v, int depth) { w.value(v, depth); };
  bool first = true;
  out += '{';
  w.key("users", 0, first);
  // The lists are members of the top-level object and so are rendered at depth 1. Each account,
  // token and session record goes through value().
  w.list(s.users, 1, raw);
  w.key("tokens", 0, first);
  w.list(s.tokens, 1, raw);
  w.key("sessions", 0, first);
  w.list(s.sessions, 1, raw);
  w.key("audit", 0, first);
  w.list(s.audit, 1, [&](const AuditEntry& e, int depth) { w.audit(e, depth); });
  w.key("settings", 0, first);
  // Settings are small, so going through their tree form costs little here.
  w.value(ordered_json(s.settings), 1);
  if (!s.features.empty()) {
    w.key("features", 0, first);
    w.strings(s.features, 1);
  }
  // The closing brace sits alone at column 0, and no newline is appended after it.
  w.newline(0);
  out += '}';
  return out;
}

// An empty prefix makes error messages name bare keys.
void from_json(const ordered_json& j, Settings& s) { decodeSettings(j, "", s); }
void from_json(const ordered_json& j, AuditEntry& e) { decodeAudit(j, "", e); }
void from_json(const ordered_json& j, State& s) { decodeState(j, s); }

// ---- the store ---------------------------------------------------------------

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string plainJSONError(const std::exception& e) {
  // Messages without that bracketed prefix pass through unchanged.
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// Reads the whole file; nullopt when it does not exist.
std::optional<std::string> readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to programs started by exec. Only ENOENT means "no
  // file"; any other open failure throws "read state: open ...".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::nullopt;
    throw std::runtime_error("read state: open " + path + ": " + errnoText(err));
  }
  std::string data;
  // The file is read in 64 KiB chunks until read returns 0. A read interrupted by a signal (EINTR)
  // is simply retried.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::runtime_error("read state: read " + path + ": " + errnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Store::Store(std::string path, DataDirLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

Store::~Store() { Close(); }

// The destructor also calls this, so a store that is dropped without Close still releases the
// directory lock.
void Store::Close() { lock_.unlock(); }

// Removes sessions that have expired, then trims the audit log from the front, where the oldest
// entries are. With retention 2000 and 2005 entries, the first 5 go. A retention of 0 or less
// keeps everything.
void Store::pruneLocked() {
  auto now = std::chrono::system_clock::now();
  std::erase_if(st_.sessions, [&](const Session& s) { return sessionExpired(s, now); });
  int64_t keep = st_.settings.auditRetention;
  if (keep > 0 && st_.audit.size() > static_cast<uint64_t>(keep)) {
    st_.audit.erase(st_.audit.begin(),
                    st_.audit.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

// lastSize_ is updated before the file is replaced, so even after a failed write the next encode
// is sized from this text. A failed rename returns its own message unprefixed; other replaceFile
// failures are prefixed "write state: ".
WriteError Store::flush() {
  std::string text;
  try {
    text = encodeStateIndented(st_, lastSize_);
    lastSize_ = text.size();
  } catch (const std::exception& e) {
    return "marshal state: " + plainJSONError(e);
  }
  try {
    replaceFile(path_, text, 0600);
  } catch (const ReplaceFileError& e) {
    if (e.stage == ReplaceFileError::Stage::Rename) return std::string(e.what());
    return "write state: " + std::string(e.what());
  }
  return std::nullopt;
}

// The timestamp is taken at the current second. operation is copied before e is moved into the
// state, so the log line can still name it.
void Store::Record(AuditEntry e) {
  e.timestamp = formatRFC3339UTC(std::chrono::system_clock::now());
  std::string op = e.operation;
  // Write takes the write lock itself, so Record must not be called while a Read or Write function
  // is running.
  if (auto err = Write([&](State& st) { st.audit.push_back(std::move(e)); })) {
    log::error("audit write failed", {{"err", *err}, {"operation", op}});
  }
}

// Entries are copied newest first under the shared lock. With 5 entries and n=2 the result holds
// indices 4 and 3.
std::vector<AuditEntry> Store::RecentAudit(int64_t n) const {
  std::shared_lock lock(mu_);
  const auto size = static_cast<int64_t>(st_.audit.size());
  if (n <= 0 || n > size) n = size;
  std::vector<AuditEntry> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = size - 1; i >= size - n; --i) out.push_back(st_.audit[static_cast<size_t>(i)]);
  return out;
}

// The directory is locked before anything is read, so a second holder fails before touching the
// file.
std::shared_ptr<Store> OpenStore(const std::string& dir) {
  DataDirLock lock = lockDataDir(dir);
  std::shared_ptr<Store> s(new Store(joinPath(dir, "state.json"), std::move(lock)));
  // guard is declared after s, so on a throw it unlocks the mutex before s releases the store.
  // pruneLocked and flush need this lock held.
  std::unique_lock guard(s->mu_);
  // A throw from here on drops s, and with it the lock.
  if (auto text = readFile(s->path_)) {
    try {
      auto j = ordered_json::parse(*text);
      decodeState(j, s->st_);
    } catch (const std::exception& e) {
      throw std::runtime_error("parse " + s->path_ + ": " + plainJSONError(e));
    }
    // A session TTL of 0 after decoding resets every setting to its default, not just the TTL.
    if (s->st_.settings.sessionTTLMinutes == 0) s->st_.settings = Settings{};
    s->pruneLocked();
  }
  // The rewrite at open is not retried: its failure text becomes the runtime_error.
  if (auto err = s->flush()) throw std::runtime_error(*err);
  return s;
}

// ---- the process's store -------------------------------------------------------

namespace {
// A function-local static, built on first use. Being an atomic shared_ptr, it can be replaced by
// setStore while other threads load it.
std::atomic<std::shared_ptr<Store>>& processStore() {
  static std::atomic<std::shared_ptr<Store>> s;
  return s;
}
}  // namespace

bool hasStore() { return processStore().load() != nullptr; }

// Throws std::logic_error when no store has been set, or after setStore(nullptr).
Store& store() {
  auto s = processStore().load();
  if (!s) throw std::logic_error("the state store is not open");
  return *s;
}

std::shared_ptr<Store> storePtr() { return processStore().load(); }

// Storing nullptr makes hasStore() false and store() throw.
void setStore(std::shared_ptr<Store> s) { processStore().store(std::move(s)); }

}  // namespace qb
