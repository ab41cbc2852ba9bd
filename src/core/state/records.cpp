/*
 * Gives the identity records their behaviour and JSON forms. Role ranks three role texts.
 * RecordTime keeps Unix seconds and nanoseconds plus either "use the host's offset at that
 * instant" or a fixed offset, and it formats and parses RFC 3339 text. The User, Session and
 * APIToken readers go through jsonread::eachField with a key table each. The writers fill nlohmann
 * objects member by member.
 */
#include "core/state/records.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <semaphore>

#include "core/base/json.hpp"
#include "core/base/jsonread.hpp"
#include "core/base/text.hpp"

namespace qb {

// ---------------------------------------------------------------------------
// Roles

int Role::level() const {
  // Transparent comparison lets find take the stored string without building a key, and any text
  // outside the three gives level 0.
  static const std::map<std::string, int, std::less<>> levels{{"viewer", 1}, {"operator", 2}, {"admin", 3}};
  auto it = levels.find(v_);
  return it == levels.end() ? 0 : it->second;
}

bool Role::AtLeast(const Role& minimum) const { return level() >= minimum.level(); }

bool Role::Valid() const { return level() > 0; }

void to_json(nlohmann::json& j, const Role& r) { j = r.str(); }
void to_json(nlohmann::ordered_json& j, const Role& r) { j = r.str(); }
void from_json(const nlohmann::json& j, Role& r) { r = Role(j.get<std::string>()); }
void from_json(const nlohmann::ordered_json& j, Role& r) { r = Role(j.get<std::string>()); }

// ---------------------------------------------------------------------------
// Record times

namespace {

// Returns the host zone's offset in seconds east of UTC at that instant, and 0 when localtime_r
// fails.
int32_t localOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Rounds toward negative infinity, so floorDiv(-1, 1'000'000'000) is -1 rather than 0, which keeps
// nanosecond remainders in 0..999'999'999.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// One nanosecond before 1970 becomes sec_ -1 and nsec_ 999'999'999. The result is marked local, so
// format writes the host's offset.
RecordTime RecordTime::fromSys(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  RecordTime r;
  r.sec_ = floorDiv(ns, 1'000'000'000);
  r.nsec_ = static_cast<int32_t>(ns - r.sec_ * 1'000'000'000);
  r.local_ = true;
  return r;
}

RecordTime RecordTime::now() { return fromSys(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point RecordTime::sys() const {
  using namespace std::chrono;
  // The nanosecond clock covers about 292 years either side of 1970.
  if (sec_ < -9'000'000'000) return system_clock::time_point::min();
  // Instants beyond about ±285 years clamp to the ends of the clock. The zero time, at about -62
  // billion seconds, gives time_point::min().
  if (sec_ > 9'000'000'000) return system_clock::time_point::max();
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec_) + nanoseconds(nsec_)));
}

RecordTime RecordTime::add(Duration d) const {
  RecordTime r = *this;
  int64_t ns = d.count();
  r.sec_ += floorDiv(ns, 1'000'000'000);
  // Adds the non-negative nanosecond part of d to nsec_ and carries at most one second. For
  // example, nsec_ 900'000'000 plus 200 ms gives 1'100'000'000, which becomes one more second and
  // 100'000'000. A -300 ms step is one second back plus 700'000'000.
  int64_t rest = ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000 + r.nsec_;
  if (rest >= 1'000'000'000) {
    rest -= 1'000'000'000;
    ++r.sec_;
  }
  r.nsec_ = static_cast<int32_t>(rest);
  return r;
}

Duration RecordTime::since(const RecordTime& earlier) const {
  // Keeps ds * 1e9 plus the nanosecond difference inside int64. Wider gaps saturate to
  // Duration::max() or min().
  constexpr int64_t maxSec = INT64_MAX / 1'000'000'000 - 1;
  int64_t ds = sec_ - earlier.sec_;
  if (ds > maxSec) return Duration::max();
  if (ds < -maxSec) return Duration::min();
  return Duration(ds * 1'000'000'000 + (nsec_ - earlier.nsec_));
}

std::string RecordTime::format() const {
  using namespace std::chrono;
  // A parsed fixed offset is kept as written, while now-based times use whatever the host zone
  // says at that instant.
  int32_t off = local_ ? localOffset(sec_) : offset_;
  int64_t s = sec_ + off;
  // Floor division keeps the time of day in 0..86399 for instants before 1970 too.
  int64_t days = floorDiv(s, 86400);
  int64_t secOfDay = s - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  // Trailing zeros of the fraction are trimmed, so 123'000'000 ns prints as ".123", and a whole
  // second prints no fraction.
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nsec_);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // A zero offset prints "Z", even for a local time. For example, 3600 prints "+01:00" and -19800
  // prints "-05:30".
  if (off == 0) {
    out += 'Z';
  } else {
    int32_t a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

// Accepts only "YYYY-MM-DDThh:mm:ss", an optional fraction, and then "Z" or "±hh:mm" ending the
// text. Anything else, including a lowercase z, gives nullopt.
std::optional<RecordTime> RecordTime::parse(std::string_view t) {
  using namespace std::chrono;
  // Reads exactly len decimal digits at pos, and fails when they run past the end or a non-digit
  // appears.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > t.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, s;
  // Twenty characters is the shortest accepted form, "YYYY-MM-DDThh:mm:ssZ".
  if (t.size() < 20 || !num(0, 4, Y) || t[4] != '-' || !num(5, 2, M) || t[7] != '-' || !num(8, 2, D) || t[10] != 'T' ||
      !num(11, 2, h) || t[13] != ':' || !num(14, 2, m) || t[16] != ':' || !num(17, 2, s))
    return std::nullopt;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ok() rejects dates such as February 30. A leap second of 60 is rejected as well.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  size_t i = 19;
  int64_t nsec = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t digits = 0;
    // Each digit is scaled by its place, so ".5" gives 500'000'000. Digits past the ninth are read
    // but dropped without rounding, and a bare "." fails.
    int64_t scale = 100'000'000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (digits < 9) {
        nsec += (t[i] - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
  }
  int32_t off = 0;
  bool utc = false;
  if (i + 1 == t.size() && t[i] == 'Z') {
    utc = true;
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // For example, "+05:30" gives 19800 and "-05:30" gives -19800.
    off = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  RecordTime r;
  // Subtracting the offset turns the written wall-clock time into Unix seconds.
  r.sec_ = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 + m * 60 + s - off;
  r.nsec_ = static_cast<int32_t>(nsec);
  // A numeric offset equal to the host's offset at that instant is stored as local, so format
  // re-derives it. "Z" and other offsets are kept fixed, with "Z" stored as offset 0.
  if (!utc && off == localOffset(r.sec_)) {
    r.local_ = true;
  } else {
    r.local_ = false;
    r.offset_ = off;
  }
  return r;
}

namespace {

using jsonread::wrongKind;

template <class J>
void readTime(const J& j, std::string_view where, RecordTime& t) {
  // Null leaves t as it was. A non-string fails through wrongKind, and an unparsable string throws
  // with the text quoted as JSON and prefixed by the member name when there is one.
  if (j.is_null()) return;
  if (!j.is_string()) wrongKind(where, "a time", j);
  const auto& text = j.template get_ref<const std::string&>();
  auto parsed = RecordTime::parse(text);
  if (!parsed) {
    std::string msg = where.empty() ? std::string() : std::string(where) + ": ";
    throw std::runtime_error(msg + toJSON(json(text)) + " is not an RFC 3339 time");
  }
  t = *parsed;
}

}  // namespace

void to_json(nlohmann::json& j, const RecordTime& t) { j = t.format(); }
void to_json(nlohmann::ordered_json& j, const RecordTime& t) { j = t.format(); }
void from_json(const nlohmann::json& j, RecordTime& t) { readTime(j, "", t); }
void from_json(const nlohmann::ordered_json& j, RecordTime& t) { readTime(j, "", t); }

// ---------------------------------------------------------------------------
// Records

namespace {

using jsonread::readBool;
using jsonread::readString;

template <class J>
void readRole(const J& v, std::string_view where, Role& out) {
  if (v.is_null()) return;
  if (!v.is_string()) wrongKind(where, "a string", v);
  // Any string is kept as given. An unknown role text reads fine and only ranks at level 0.
  out = Role(v.template get<std::string>());
}

// The read switches use the position of each key in its table as the case number, so adding or
// reordering a key means changing the matching switch too.
constexpr std::array<const char*, 13> kUserKeys{"name",        "password_hash", "salt",         "role",
                                                "totp_secret", "totp_pending",  "totp_enabled", "must_change_password",
                                                "created_at",  "last_login",    "oidc_subject", "email",
                                                "display_name"};

constexpr std::array<const char*, 11> kSessionKeys{"id",        "user",         "role",       "csrf",
                                                   "remote_ip", "user_agent",   "created_at", "expires_at",
                                                   "provider",  "oidc_subject", "id_token"};

constexpr std::array<const char*, 8> kTokenKeys{"id",         "label",      "hash",      "role",
                                                "created_at", "created_by", "last_used", "expires_at"};

// Empty TOTP, single sign-on, email and display-name members are left out. The remaining members
// are always written, so a zero lastLogin appears as "0001-01-01T00:00:00Z".
template <class J>
void writeUser(J& j, const User& u) {
  j = J::object();
  j["name"] = u.name;
  j["password_hash"] = u.passwordHash;
  j["salt"] = u.salt;
  j["role"] = u.role.str();
  if (!u.totpSecret.empty()) j["totp_secret"] = u.totpSecret;
  if (!u.totpPending.empty()) j["totp_pending"] = u.totpPending;
  j["totp_enabled"] = u.totpEnabled;
  j["must_change_password"] = u.mustChangePassword;
  j["created_at"] = u.createdAt.format();
  j["last_login"] = u.lastLogin.format();
  if (!u.oidcSubject.empty()) j["oidc_subject"] = u.oidcSubject;
  if (!u.email.empty()) j["email"] = u.email;
  if (!u.displayName.empty()) j["display_name"] = u.displayName;
}

template <class J>
void readUser(const J& j, User& u) {
  jsonread::eachField(j, "", kUserKeys, [&](size_t i, std::string_view k, const J& v) {
    switch (i) {
      case 0: readString(v, k, u.name); break;
      case 1: readString(v, k, u.passwordHash); break;
      case 2: readString(v, k, u.salt); break;
      case 3: readRole(v, k, u.role); break;
      case 4: readString(v, k, u.totpSecret); break;
      case 5: readString(v, k, u.totpPending); break;
      case 6: readBool(v, k, u.totpEnabled); break;
      case 7: readBool(v, k, u.mustChangePassword); break;
      case 8: readTime(v, k, u.createdAt); break;
      case 9: readTime(v, k, u.lastLogin); break;
      case 10: readString(v, k, u.oidcSubject); break;
      case 11: readString(v, k, u.email); break;
      case 12: readString(v, k, u.displayName); break;
    }
  });
}

template <class J>
void writeSession(J& j, const Session& s) {
  j = J::object();
  j["id"] = s.id;
  j["user"] = s.user;
  j["role"] = s.role.str();
  j["csrf"] = s.csrf;
  j["remote_ip"] = s.remoteIP;
  j["user_agent"] = s.userAgent;
  j["created_at"] = s.createdAt.format();
  j["expires_at"] = s.expiresAt.format();
  if (!s.provider.empty()) j["provider"] = s.provider;
  if (!s.oidcSubject.empty()) j["oidc_subject"] = s.oidcSubject;
  if (!s.idToken.empty()) j["id_token"] = s.idToken;
}

template <class J>
void readSession(const J& j, Session& s) {
  jsonread::eachField(j, "", kSessionKeys, [&](size_t i, std::string_view k, const J& v) {
    switch (i) {
      case 0: readString(v, k, s.id); break;
      case 1: readString(v, k, s.user); break;
      case 2: readRole(v, k, s.role); break;
      case 3: readString(v, k, s.csrf); break;
      case 4: readString(v, k, s.remoteIP); break;
      case 5: readString(v, k, s.userAgent); break;
      case 6: readTime(v, k, s.createdAt); break;
      case 7: readTime(v, k, s.expiresAt); break;
      case 8: readString(v, k, s.provider); break;
      case 9: readString(v, k, s.oidcSubject); break;
      case 10: readString(v, k, s.idToken); break;
    }
  });
}

// All eight members are always written, so zero lastUsed and expiresAt appear as the zero time.
template <class J>
void writeToken(J& j, const APIToken& t) {
  j = J::object();
  j["id"] = t.id;
  j["label"] = t.label;
  j["hash"] = t.hash;
  j["role"] = t.role.str();
  j["created_at"] = t.createdAt.format();
  j["created_by"] = t.createdBy;
  j["last_used"] = t.lastUsed.format();
  j["expires_at"] = t.expiresAt.format();
}

template <class J>
void readToken(const J& j, APIToken& t) {
  jsonread::eachField(j, "", kTokenKeys, [&](size_t i, std::string_view k, const J& v) {
    switch (i) {
      case 0: readString(v, k, t.id); break;
      case 1: readString(v, k, t.label); break;
      case 2: readString(v, k, t.hash); break;
      case 3: readRole(v, k, t.role); break;
      case 4: readTime(v, k, t.createdAt); break;
      case 5: readString(v, k, t.createdBy); break;
      case 6: readTime(v, k, t.lastUsed); break;
      case 7: readTime(v, k, t.expiresAt); break;
    }
  });
}

template <class J>
void writeLink(J& j, const OIDCLink& l) {
  j = J::object();
  j["user"] = l.user;
  j["subject"] = l.subject;
  j["role"] = l.role.str();
}

}  // namespace

// ordered_json keeps keys in the order the writers add them, while nlohmann::json stores them
// sorted by name.
void to_json(nlohmann::ordered_json& j, const User& u) { writeUser(j, u); }
void to_json(nlohmann::json& j, const User& u) { writeUser(j, u); }
void from_json(const nlohmann::ordered_json& j, User& u) { readUser(j, u); }
void from_json(const nlohmann::json& j, User& u) { readUser(j, u); }
void to_json(nlohmann::ordered_json& j, const Session& s) { writeSession(j, s); }
void to_json(nlohmann::json& j, const Session& s) { writeSession(j, s); }
void from_json(const nlohmann::ordered_json& j, Session& s) { readSession(j, s); }
void from_json(const nlohmann::json& j, Session& s) { readSession(j, s); }
void to_json(nlohmann::ordered_json& j, const APIToken& t) { writeToken(j, t); }
void to_json(nlohmann::json& j, const APIToken& t) { writeToken(j, t); }
void from_json(const nlohmann::ordered_json& j, APIToken& t) { readToken(j, t); }
void from_json(const nlohmann::json& j, APIToken& t) { readToken(j, t); }
void to_json(nlohmann::ordered_json& j, const OIDCLink& l) { writeLink(j, l); }
void to_json(nlohmann::json& j, const OIDCLink& l) { writeLink(j, l); }

}  // namespace qb
