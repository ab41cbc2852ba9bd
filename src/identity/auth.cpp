/*
 * Provides the identity primitives the agent's login, token and admin code builds on: role
 * ranking, random identifiers and hex, Argon2id password hashing, base32 and TOTP codes with a
 * replay guard, and otpauth URIs. RecordTime keeps whole seconds plus nanoseconds and either
 * follows the local zone or carries a fixed offset, and it reads and writes RFC 3339 text. The
 * User, Session and APIToken records convert to and from JSON through key tables whose order
 * matches the readers' switch cases. Store lookups take the store's read lock, return copies, and
 * match account names with a case fold. Sessions and the last-login time are written back through
 * the store.
 */
#include "identity/auth.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <semaphore>

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/httputil.hpp"
#include "core/jsonread.hpp"
#include "core/log.hpp"
#include "core/store.hpp"
#include "core/text.hpp"

namespace qb {

// ---------------------------------------------------------------------------
// Roles

int Role::level() const {
  // Ranks the three known roles; any other string ranks 0, so Valid is false for it and it falls
  // below "viewer" in AtLeast. For example, "operator".AtLeast("viewer") compares 2 >= 1 and is
  // true.
  static const std::map<std::string, int, std::less<>> levels{
      {"viewer", 1}, {"operator", 2}, {"admin", 3}};
  auto it = levels.find(v_);
  return it == levels.end() ? 0 : it->second;
}

// An unknown minimum ranks 0, so every role meets it, unknown ones included.
bool Role::AtLeast(const Role& minimum) const { return level() >= minimum.level(); }

bool Role::Valid() const { return level() > 0; }

void to_json(nlohmann::json& j, const Role& r) { j = r.str(); }
void to_json(nlohmann::ordered_json& j, const Role& r) { j = r.str(); }
// Any string becomes a Role here; whether it names a known role is left to Valid.
void from_json(const nlohmann::json& j, Role& r) { r = Role(j.get<std::string>()); }
void from_json(const nlohmann::ordered_json& j, Role& r) { r = Role(j.get<std::string>()); }

// ---------------------------------------------------------------------------
// Random identifiers and hex

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // A failed random source aborts the process instead of returning predictable bytes; n == 0
  // returns an empty string without calling RAND_bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    log::error("random source failed");
    std::abort();
  }
  return out;
}

// Gives 2n lowercase hex characters, e.g. randomHex(16) is 32 characters long.
std::string randomHex(size_t n) { return hexEncode(randomBytes(n)); }

// Each byte becomes two lowercase digits, high nibble first: 0xAB gives "ab".
std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes pairs until it meets a pair with a non-hex character or only one character is left. ok
// is true only when the whole text was used. "abz1" gives one byte 0xAB with ok false, "abc" gives
// 0xAB with ok false, and "" gives an empty result with ok true.
std::string hexDecode(std::string_view text, bool* ok) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi << 4 | lo);
  }
  if (ok) *ok = i == text.size();
  return out;
}

// Unequal lengths return at once. Equal lengths are compared without an early exit by OR-ing the
// XOR of every byte pair, so the time taken does not depend on where the first difference lies.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i)
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

// ---------------------------------------------------------------------------
// Argon2id

namespace {

// Each hash with the agent's parameters holds 64 MiB; two at a time bound the
// memory that a burst of logins can take.
std::counting_semaphore<2>& hashSlots() {
  // A third concurrent hash blocks in acquire until one of the two running hashes releases its
  // slot.
  static std::counting_semaphore<2> slots(2);
  return slots;
}

// Holds one slot for its own lifetime, so the slot is released on every return path after the
// hash.
struct SlotHold {
  SlotHold() { hashSlots().acquire(); }
  ~SlotHold() { hashSlots().release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

// An empty view becomes a null pointer, so Argon2 sees null with length 0 instead of a pointer
// into an empty buffer.
uint8_t* bytesOf(std::string_view s) {
  return s.empty() ? nullptr : reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()));
}

}  // namespace

// Fills an argon2_context from params, with one thread per lane and version 1.3, and returns the
// raw tag of params.tagLength bytes. It returns nullopt when an input length does not fit in 32
// bits or when argon2_ctx reports an error.
std::optional<std::string> argon2id(const Argon2Params& params, std::string_view password,
                                    std::string_view salt, std::string_view secret,
                                    std::string_view ad) {
  std::string tag(params.tagLength, '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(tag.data());
  ctx.outlen = params.tagLength;
  ctx.pwd = bytesOf(password);
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = bytesOf(salt);
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = bytesOf(secret);
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = bytesOf(ad);
  ctx.adlen = static_cast<uint32_t>(ad.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memoryKiB;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // This check runs before any hashing, so a length cut down by the uint32_t casts above never
  // reaches argon2_ctx.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX) return std::nullopt;
  // The slot is taken only around the costly call, after the cheap checks have passed.
  SlotHold hold;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return std::nullopt;
  return tag;
}

std::string hashPassword(std::string_view password, std::string_view salt) {
  // The stored salt is hex text and is decoded to bytes before hashing. The result is hex, or an
  // empty string when Argon2 fails; CheckPassword refuses both an empty stored hash and an empty
  // computed one.
  auto tag = argon2id(Argon2Params{}, password, hexDecode(salt));
  return tag ? hexEncode(*tag) : std::string();
}

// Counts characters as decodeRune steps through the UTF-8 text, not bytes. Twelve two-byte letters
// (24 bytes) pass, while eleven ASCII characters fail. Returns the refusal text, or nullopt when
// the password is long enough.
std::optional<std::string> validatePassword(std::string_view password) {
  size_t count = 0;
  for (size_t i = 0; i < password.size(); ++count) {
    size_t len;
    decodeRune(password, i, len);
    i += len;
  }
  if (count < 12) return std::string("password must be at least 12 characters");
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Base32 and TOTP

namespace {

// Upper-case letters and digits 2 to 7 only. base32Map maps every other byte, '=' included, to -1,
// so lower-case or padded text is refused unless a caller such as totpKey upper-cases it first.
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

const std::array<int8_t, 256>& base32Map() {
  static const auto map = [] {
    std::array<int8_t, 256> m;
    m.fill(-1);
    for (int i = 0; i < 32; ++i) m[static_cast<unsigned char>(kBase32Alphabet[i])] = static_cast<int8_t>(i);
    return m;
  }();
  return map;
}

}  // namespace

// Shifts bytes into a bit buffer and emits 5 bits at a time; a tail of fewer than 5 bits is
// zero-filled on the right, and no '=' padding is added. One byte (8 bits) gives 2 characters, and
// 20 bytes (160 bits) give exactly 32. Only the low `bits` bits of buffer are read, so high bits
// lost from the 32-bit word do no harm.
std::string base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  const auto& map = base32Map();
  std::string out;
  out.reserve(text.size() * 5 / 8);
  // Whole groups of 8 characters give 5 bytes; a shorter last group gives
  // the bytes it completes (2, 4, 5 and 7 characters give 1 to 4 bytes; 1, 3
  // and 6 characters complete none).
  for (size_t start = 0; start < text.size(); start += 8) {
    size_t n = std::min<size_t>(8, text.size() - start);
    uint64_t group = 0;
    for (size_t j = 0; j < n; ++j) {
      int v = map[static_cast<unsigned char>(text[start + j])];
      if (v < 0) return std::nullopt;
      group = (group << 5) | static_cast<uint64_t>(v);
    }
    // Left-aligns the group in 40 bits, so byte k always sits at shift 32 - 8k. With 2 characters,
    // 10 bits shift left by 30 and the first byte lands in bits 39 to 32.
    group <<= 5 * (8 - n);
    size_t bytes = 0;
    switch (n) {
      case 8: bytes = 5; break;
      case 7: bytes = 4; break;
      case 5: bytes = 3; break;
      case 4: bytes = 2; break;
      case 2: bytes = 1; break;
      default: bytes = 0;
    }
    for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((group >> (32 - 8 * k)) & 0xFF);
  }
  return out;
}

// 20 random bytes make exactly 32 base32 characters with no partial group, so newTOTPSecret output
// always decodes back to 20 bytes.
std::string newTOTPSecret() { return base32Encode(randomBytes(20)); }

namespace {

// The code period in seconds; totpURI advertises the same period=30.
constexpr int64_t kStep = 30;

// Tolerates surrounding spaces and lower case in a stored or typed secret. An invalid character or
// an empty decoded key gives nullopt, and callers treat that as no code.
std::optional<std::string> totpKey(std::string_view secret) {
  auto key = base32Decode(toUpper(trimSpace(secret)));
  if (!key || key->empty()) return std::nullopt;
  return key;
}

// The 30-second step number, e.g. t = 59 s since the epoch is step 1.
int64_t stepOf(std::chrono::sys_seconds t) { return t.time_since_epoch().count() / kStep; }

int64_t stepOf(std::chrono::system_clock::time_point t) {
  return stepOf(std::chrono::floor<std::chrono::seconds>(t));
}

// HOTP on the step: the step is written as an 8-byte big-endian counter and run through HMAC-SHA1.
// The low nibble of the last MAC byte picks an offset of 0 to 15, and the four bytes there, top
// bit cleared, give a 31-bit value. That value mod 1,000,000 is printed as six zero-padded digits.
// A failed HMAC gives an empty string, which never equals a six-character code.
std::string codeAt(const std::string& key, int64_t step) {
  unsigned char counter[8];
  auto c = static_cast<uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(c & 0xFF);
    c >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &macLen) ||
      macLen < 20)
    return {};
  unsigned offset = mac[macLen - 1] & 0x0F;
  uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                   (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  // Six digits plus the terminating NUL fit in 8 bytes.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", value % 1000000u);
  return buf;
}

// The last accepted step per account and secret.
struct UsedSteps {
  std::mutex mu;
  std::map<std::string, int64_t> last;
};

UsedSteps& usedSteps() {
  static UsedSteps u;
  return u;
}

}  // namespace

// Empty string when the secret is not usable base32.
std::string totpCode(std::string_view secret, std::chrono::sys_seconds t) {
  auto key = totpKey(secret);
  if (!key) return {};
  return codeAt(*key, stepOf(t));
}

std::string totpCode(std::string_view secret, std::chrono::system_clock::time_point t) {
  return totpCode(secret, std::chrono::floor<std::chrono::seconds>(t));
}

bool verifyTOTP(std::string_view secret, std::string_view code, std::string_view account) {
  return verifyTOTPAt(secret, code, account, std::chrono::system_clock::now());
}

// Accepts the code for the previous, current or next 30-second step, but only when that step is
// later than the last step accepted for this account and secret. With last = 100 and current =
// 101, the step-100 code matches but is refused, while the step-101 code is accepted and last
// becomes 101. A code cannot be used twice, and an older code cannot follow a newer one.
bool verifyTOTPAt(std::string_view secret, std::string_view code, std::string_view account,
                  std::chrono::system_clock::time_point now) {
  code = trimSpace(code);
  if (code.size() != 6) return false;
  auto key = totpKey(secret);
  if (!key) return false;
  int64_t current = stepOf(now);
  std::string slot = std::string(account) + '\0' + tokenFingerprint(*key);

  auto& used = usedSteps();
  // The lock covers both the check and the update, so two concurrent requests carrying the same
  // code cannot both be accepted.
  std::lock_guard lock(used.mu);
  auto it = used.last.find(slot);
  int64_t last = it == used.last.end() ? INT64_MIN : it->second;
  // A match at a step that has already been used does not stop the loop; a later step in the
  // window can still be accepted.
  for (int64_t step : {current - 1, current, current + 1}) {
    bool match = constantTimeEqual(codeAt(*key, step), code);
    if (match && step > last) {
      // Entries whose step is behind the window can refuse nothing any more.
      std::erase_if(used.last, [&](const auto& e) { return e.second < current - 1; });
      used.last[slot] = step;
      return true;
    }
  }
  return false;
}

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

// Keeps letters, digits and the listed punctuation as they are and writes every other byte as %XX
// with upper-case hex; a space becomes "%20".
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isAlnum(c) || std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

// Query-value escaping: only letters, digits and "-._~" stay as they are, and a space becomes '+',
// so "My Agent" gives "My+Agent".
std::string escapeForm(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else appendEscaped(out, c);
  }
  return out;
}

}  // namespace

// Builds the key URI that authenticator apps read: an issuer:account label, then fixed SHA1, 6
// digits and a 30-second period that match codeAt and kStep. The secret goes in as the caller
// stores it.
std::string totpURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  return "otpauth://totp/" + escapeSegment(issuer) + ":" + escapeSegment(account) +
         "?algorithm=SHA1&digits=6&issuer=" + escapeForm(issuer) + "&period=30&secret=" + escapeForm(secret);
}

// ---------------------------------------------------------------------------
// Record times

namespace {

// Seconds east of UTC that the local zone uses at that instant, so a time on the far side of a
// daylight-saving change gets its own offset; 0 when localtime_r fails.
int32_t localOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Rounds toward negative infinity: floorDiv(-1, 1000000000) is -1, where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Splits the time into whole seconds and a nanosecond part from 0 to 999,999,999. One nanosecond
// before 1970 gives sec -1 and nsec 999,999,999. The result follows the local zone when formatted.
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
  if (sec_ > 9'000'000'000) return system_clock::time_point::max();
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec_) + nanoseconds(nsec_)));
}

// Splits d with floor division so the nanosecond part stays non-negative, then carries at most one
// second. For sec 10 and nsec 800,000,000, adding 500 ms gives rest 1,300,000,000, which becomes
// sec 11 and nsec 300,000,000.
RecordTime RecordTime::add(Duration d) const {
  RecordTime r = *this;
  int64_t ns = d.count();
  r.sec_ += floorDiv(ns, 1'000'000'000);
  int64_t rest = ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000 + r.nsec_;
  if (rest >= 1'000'000'000) {
    rest -= 1'000'000'000;
    ++r.sec_;
  }
  r.nsec_ = static_cast<int32_t>(rest);
  return r;
}

Duration RecordTime::since(const RecordTime& earlier) const {
  // One second below the limit leaves room for the nanosecond difference, which can reach nearly a
  // second either way.
  constexpr int64_t maxSec = INT64_MAX / 1'000'000'000 - 1;
  int64_t ds = sec_ - earlier.sec_;
  // A seconds gap too large for a nanosecond Duration saturates at its max or min instead of
  // overflowing.
  if (ds > maxSec) return Duration::max();
  if (ds < -maxSec) return Duration::min();
  return Duration(ds * 1'000'000'000 + (nsec_ - earlier.nsec_));
}

// Writes RFC 3339 text with the local offset at that instant, or the stored fixed offset. The
// fraction has its trailing zeros trimmed, so nsec 500,000,000 prints ".5", and no fraction is
// printed for 0. An offset of 0 prints "Z", and 19800 prints "+05:30"; leftover seconds of an
// offset are not printed.
std::string RecordTime::format() const {
  using namespace std::chrono;
  int32_t off = local_ ? localOffset(sec_) : offset_;
  int64_t s = sec_ + off;
  // Floor division keeps times before 1970 on the right calendar day with a non-negative time of
  // day.
  int64_t days = floorDiv(s, 86400);
  int64_t secOfDay = s - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nsec_);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (off == 0) {
    out += 'Z';
  } else {
    int32_t a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

std::optional<RecordTime> RecordTime::parse(std::string_view t) {
  using namespace std::chrono;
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
  // Exact layout YYYY-MM-DDTHH:MM:SS; 20 characters is the shortest valid text, ending in "Z".
  // Lower-case 't', second 60 and impossible dates such as 31 in a 30-day month are refused.
  if (t.size() < 20 || !num(0, 4, Y) || t[4] != '-' || !num(5, 2, M) || t[7] != '-' || !num(8, 2, D) ||
      t[10] != 'T' || !num(11, 2, h) || t[13] != ':' || !num(14, 2, m) || t[16] != ':' || !num(17, 2, s))
    return std::nullopt;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  size_t i = 19;
  int64_t nsec = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t digits = 0;
    int64_t scale = 100'000'000;
    // Any number of fraction digits is accepted, but only the first nine count; the rest are
    // dropped, not rounded.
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
  // The zone must end the text: either "Z" or exactly ±HH:MM. Anything after it, or any other zone
  // form, is refused.
  if (i + 1 == t.size() && t[i] == 'Z') {
    utc = true;
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    off = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  RecordTime r;
  // Subtracts the offset to get UTC seconds: 10:00:00+02:00 gives 08:00:00 UTC.
  r.sec_ = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 + m * 60 + s - off;
  r.nsec_ = static_cast<int32_t>(nsec);
  // An offset equal to the local zone's offset at that instant becomes a local time, so format
  // writes the same text back. A written "Z" always stays a fixed offset of 0, even where the
  // local offset is also 0.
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
  out = Role(v.template get<std::string>());
}

// The position of each key is the case number in the matching read function's switch; reordering
// one without the other would put values into the wrong fields.
constexpr std::array<const char*, 13> kUserKeys{
    "name", "password_hash", "salt", "role", "totp_secret", "totp_pending", "totp_enabled",
    "must_change_password", "created_at", "last_login", "oidc_subject", "email", "display_name"};

constexpr std::array<const char*, 11> kSessionKeys{"id", "user", "role", "csrf", "remote_ip", "user_agent",
                                                   "created_at", "expires_at", "provider", "oidc_subject",
                                                   "id_token"};

constexpr std::array<const char*, 8> kTokenKeys{"id", "label", "hash", "role",
                                                "created_at", "created_by", "last_used", "expires_at"};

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

// A fresh 16-byte salt (32 hex characters) on every call, so two accounts with the same password
// get different hashes.
void User::SetPassword(std::string_view password) {
  salt = randomHex(16);
  passwordHash = hashPassword(password, salt);
}

// Hashes the candidate with the stored salt and compares the decoded bytes in constant time. It
// succeeds only when both hashes are complete hex and the stored one is not empty, so an account
// with no password hash never matches.
bool User::CheckPassword(std::string_view candidate) const {
  bool storedOK = false;
  std::string want = hexDecode(passwordHash, &storedOK);
  bool gotOK = false;
  std::string got = hexDecode(hashPassword(candidate, salt), &gotOK);
  bool same = constantTimeEqual(want, got);
  return same && storedOK && gotOK && !want.empty();
}

// SHA-256 as 64 lowercase hex characters. API tokens are stored and looked up by this value, and
// the TOTP replay guard keys on it.
std::string tokenFingerprint(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(secret.data(), secret.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    log::error("sha-256 failed");
    std::abort();
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// ---------------------------------------------------------------------------
// Case folding of account names

namespace {

struct FoldPair {
  char32_t from, to;
};

// lower_bound in foldRune needs this table sorted by `from`.
constexpr FoldPair kFolds[] = {
#include "identity/casefold.inc"
};

// ASCII is folded directly. Other code points use a binary search of kFolds, and one not in the
// table folds to itself.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), r,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kFolds) && it->from == r) return it->to;
  return r;
}

}  // namespace

// Compares rune by rune; a pair matches when the runes are equal or fold to the same rune. Both
// texts must run out together, so "Alice" equals "alice" but not "alices".
bool equalFoldNames(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    char32_t ra = decodeRune(a, i, la), rb = decodeRune(b, j, lb);
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace qb

// ---------------------------------------------------------------------------
// Store lookups: each runs under the read lock and returns copies.

namespace qb {

// Case-folded match, so "Admin" finds "admin"; the first match in store order wins.
std::optional<User> findUser(const Store& store, std::string_view name) {
  return store.Read([&](const State& st) -> std::optional<User> {
    for (const auto& u : st.users)
      if (equalFoldNames(u.name, name)) return u;
    return std::nullopt;
  });
}

size_t userCount(const Store& store) {
  return store.Read([](const State& st) { return st.users.size(); });
}

std::optional<User> findUserByOIDCSubject(const Store& store, std::string_view subject) {
  // An empty subject returns at once, so accounts without a linked subject, whose oidcSubject is
  // empty, never match.
  if (subject.empty()) return std::nullopt;
  return store.Read([&](const State& st) -> std::optional<User> {
    for (const auto& u : st.users)
      if (u.oidcSubject == subject) return u;
    return std::nullopt;
  });
}

std::optional<User> findUserByEmail(const Store& store, std::string_view email) {
  // Same fold as account names; an empty email never matches an account without one.
  if (email.empty()) return std::nullopt;
  return store.Read([&](const State& st) -> std::optional<User> {
    for (const auto& u : st.users)
      if (equalFoldNames(u.email, email)) return u;
    return std::nullopt;
  });
}

std::vector<OIDCLink> oidcLinkedUsers(const Store& store) {
  return store.Read([](const State& st) {
    std::vector<OIDCLink> out;
    for (const auto& u : st.users)
      if (!u.oidcSubject.empty()) out.push_back({u.name, u.oidcSubject, u.role});
    return out;
  });
}

std::optional<APIToken> findToken(const Store& store, std::string_view secret) {
  // Only the fingerprint of the presented secret is compared, against each stored hash in constant
  // time.
  std::string fp = tokenFingerprint(secret);
  auto found = store.Read([&](const State& st) -> std::optional<APIToken> {
    for (const auto& t : st.tokens)
      if (constantTimeEqual(fp, t.hash)) return t;
    return std::nullopt;
  });
  // A zero expiry means the token never expires. An expired token is reported as absent, exactly
  // as if it did not exist.
  if (found && !found->expiresAt.isZero() && found->expiresAt.before(RecordTime::now())) return std::nullopt;
  return found;
}

std::optional<Session> findSession(const Store& store, std::string_view id) {
  auto found = store.Read([&](const State& st) -> std::optional<Session> {
    for (const auto& s : st.sessions)
      if (constantTimeEqual(id, s.id)) return s;
    return std::nullopt;
  });
  // A session counts only while its expiry is strictly in the future; at the exact expiry instant
  // it is already gone.
  if (found && !found->expiresAt.after(RecordTime::now())) return std::nullopt;
  return found;
}

Session newSession(Store& store, const User& user, const http::Request& r, std::string_view provider,
                   std::string_view oidcSubject, std::string_view idToken) {
  int64_t ttl = settings(store).sessionTTLMinutes;
  // Far beyond any sensible lifetime, and within what a duration can hold.
  ttl = std::clamp<int64_t>(ttl, -kMaxSessionMinutes, kMaxSessionMinutes);
  Session s;
  // 32 random bytes give a 64-character id, and 24 bytes give a 48-character CSRF token.
  s.id = randomHex(32);
  s.csrf = randomHex(24);
  s.user = user.name;
  s.role = user.role;
  s.remoteIP = clientIP(r);
  s.userAgent = r.headers.get("User-Agent");
  s.createdAt = RecordTime::now();
  s.expiresAt = s.createdAt.add(std::chrono::minutes(ttl));
  s.provider = provider;
  s.oidcSubject = oidcSubject;
  s.idToken = idToken;
  // A failed rewrite keeps the session in memory; it reaches the file with
  // the next change.
  (void)store.Write([&](State& st) {
    st.sessions.push_back(s);
    // Matches the exact stored name; user comes from the store, so no case fold is needed.
    for (auto& u : st.users)
      if (u.name == s.user) u.lastLogin = s.createdAt;
  });
  return s;
}

// An unknown id removes nothing. A failed rewrite is ignored here, as in newSession.
void dropSession(Store& store, std::string_view id) {
  (void)store.Write([&](State& st) { std::erase_if(st.sessions, [&](const Session& s) { return s.id == id; }); });
}

// Returns a copy taken under the read lock, so later changes do not affect it.
Settings settings(const Store& store) {
  return store.Read([](const State& st) { return st.settings; });
}

}  // namespace qb
