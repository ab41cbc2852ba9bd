/*
 * Implements the identity primitives on OpenSSL and the Argon2 library: random bytes and hex,
 * Argon2id behind a process-wide two-slot semaphore, base32, TOTP codes with an in-memory replay
 * set, otpauth URIs and SHA-256 fingerprints. A password flows from User::SetPassword, which draws
 * a 16-byte salt stored as 32 hex digits, into PasswordHasher::hash, which hex-decodes that salt,
 * runs argon2id and hex-encodes the tag. CheckPassword repeats the hash and compares the decoded
 * bytes in constant time. TOTP secrets are base32 text decoded by totpKey, and every verifyTOTPAt
 * call in the process shares one mutex-guarded map of used steps.
 */
#include "identity/passwords.hpp"

#include "core/state/records.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <semaphore>
#include <utility>

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/base/blocking.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/thread_annotations.hpp"

namespace qb {

// ---------------------------------------------------------------------------
// Random identifiers and hex

std::string randomBytes(size_t n) {
  // With n of zero RAND_bytes is skipped and the empty string returned; a failing source aborts
  // instead of returning the zero-filled buffer.
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    log::error("random source failed");
    std::abort();
  }
  return out;
}

std::string randomHex(size_t n) { return hexEncode(randomBytes(n)); }

std::string hexEncode(std::string_view bytes) {
  // Each byte gives two digits, high nibble first: 0xA5 becomes "a5".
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

std::string hexDecode(std::string_view text, bool* ok) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Stops at the first bad pair or when one digit is left over: "abc" yields the byte 0xab with i
  // at 2, so ok becomes false.
  for (; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi << 4 | lo);
  }
  // ok is true only when every character was consumed; the empty text is ok with an empty result.
  if (ok) *ok = i == text.size();
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Only the length shows in timing; equal-length inputs always run the whole loop.
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

// ---------------------------------------------------------------------------
// Argon2id

namespace {

// Each hash with the agent's parameters holds 64 MiB; two at a time bound the
// memory that a burst of logins can take. The bound is the process's, not a
// hasher's: every hasher and every direct argon2id call share these slots.
std::counting_semaphore<2>& hashSlots() {
  static std::counting_semaphore<2> slots(2);
  return slots;
}

struct SlotHold {
  // Acquire blocks while both slots are taken; the destructor returns the slot on every exit, the
  // early return after a failed argon2_ctx included.
  SlotHold() { hashSlots().acquire(); }
  ~SlotHold() { hashSlots().release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

uint8_t* bytesOf(std::string_view s) {
  // An empty view becomes a null pointer with zero length in the Argon2 context.
  return s.empty() ? nullptr : reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()));
}

}  // namespace

std::optional<std::string> argon2id(const Argon2Params& params, std::string_view password, std::string_view salt,
                                    std::string_view secret, std::string_view ad) {
  // The tag is sized before the call; the library writes outlen bytes into it.
  std::string tag(params.tagLength, '\0');
  mayBlock();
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
  // One thread per lane.
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The size check comes before the slot is taken, so an input that cannot be used never waits for
  // one.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX) return std::nullopt;
  // The slot is held only around the computation itself, not while the context is built.
  SlotHold hold;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return std::nullopt;
  return tag;
}

std::string PasswordHasher::hash(std::string_view password, std::string_view salt) const {
  // The salt is decoded without its ok flag, so a salt with bad hex goes in as its decoded prefix;
  // Argon2 refusing the result gives nullopt.
  auto tag = argon2id(params_, password, hexDecode(salt));
  // A refused computation yields "", which CheckPassword turns into a failed check.
  return tag ? hexEncode(*tag) : std::string();
}

Status validatePassword(std::string_view password) {
  size_t count = 0;
  // Counts code points: each decodeRune call advances i by the length of one rune, so the two
  // bytes of "é" count once.
  for (size_t i = 0; i < password.size(); ++count) {
    size_t len;
    decodeRune(password, i, len);
    i += len;
  }
  if (count < 12) return Status::failure("password must be at least 12 characters");
  return Status::success();
}

// ---------------------------------------------------------------------------
// Base32 and TOTP

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

const std::array<int8_t, 256>& base32Map() {
  static const auto map = [] {
    std::array<int8_t, 256> m;
    m.fill(-1);
    // The other entries stay -1, so lower-case letters, "0", "1", "8", "9" and "=" are refused;
    // totpKey upper-cases its input first.
    for (int i = 0; i < 32; ++i) m[static_cast<unsigned char>(kBase32Alphabet[i])] = static_cast<int8_t>(i);
    return m;
  }();
  return map;
}

}  // namespace

std::string base32Encode(std::string_view bytes) {
  std::string out;
  // Room for ceil(8n/5) characters.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Only the low bits still pending are read; older bits shift off the top of the 32-bit buffer
    // and are masked away.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right: the byte 0xFF gives "7" from its top five
  // bits, then 111 padded to 11100 (28) gives "4", so "74".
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
      // NOLINTNEXTLINE(bugprone-signed-char-misuse): -1 marks a character outside the alphabet
      int v = map[static_cast<unsigned char>(text[start + j])];
      if (v < 0) return std::nullopt;
      group = (group << 5) | static_cast<uint64_t>(v);
    }
    // Left-aligns the group in 40 bits: two characters give 10 bits shifted up by 30, of which
    // only the top byte is kept.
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
    // Byte k is taken from bits 39-8k down to 32-8k; k = 0 shifts by 32.
    for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((group >> (32 - 8 * k)) & 0xFF);
  }
  return out;
}

// 20 bytes are 160 bits, exactly 32 base32 characters with no leftover.
std::string newTOTPSecret() { return base32Encode(randomBytes(20)); }

namespace {

constexpr int64_t kStep = 30;

std::optional<std::string> totpKey(std::string_view secret) {
  // Trims and upper-cases so a hand-typed secret in lower case with spaces around decodes; a
  // secret decoding to no bytes gives no key.
  auto key = base32Decode(toUpper(trimSpace(secret)));
  if (!key || key->empty()) return std::nullopt;
  return key;
}

// Integer division: 59 s gives step 1, 60 s gives step 2.
int64_t stepOf(std::chrono::sys_seconds t) { return t.time_since_epoch().count() / kStep; }

int64_t stepOf(std::chrono::system_clock::time_point t) { return stepOf(std::chrono::floor<std::chrono::seconds>(t)); }

std::string codeAt(const std::string& key, int64_t step) {
  unsigned char counter[8];
  // The counter is the step as 8 big-endian bytes.
  auto c = static_cast<uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(c & 0xFF);
    c >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &macLen) || macLen < 20)
    return {};
  // The low nibble of the last byte picks an offset of 0 to 15, so the four bytes read end at
  // index 18 at most, inside the 20; the top bit is masked to keep 31 bits.
  unsigned offset = mac[macLen - 1] & 0x0F;
  uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                   (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  char buf[8];
  // The value modulo a million, zero-padded: 1234567 gives "234567", 42 gives "000042"; eight
  // bytes hold six digits and the terminator.
  std::snprintf(buf, sizeof buf, "%06u", value % 1000000u);
  return buf;
}

// The steps accepted per account and secret, each kept while a code of it
// could still be accepted: a code is a replay only when its very step was
// used, so a clock stepped back (NTP correcting a fast clock) never refuses
// a fresh code. A step ahead of the clock is kept until the clock has
// passed it, since its code stays the same until then.
struct UsedSteps {
  Mutex mu;
  std::map<std::string, std::set<int64_t>> used QB_GUARDED_BY(mu);
};

UsedSteps& usedSteps() {
  static UsedSteps u;
  return u;
}

}  // namespace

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

bool verifyTOTPAt(std::string_view secret, std::string_view code, std::string_view account,
                  std::chrono::system_clock::time_point now) {
  code = trimSpace(code);
  if (code.size() != 6) return false;
  auto key = totpKey(secret);
  if (!key) return false;
  int64_t current = stepOf(now);
  // The key is the account, a NUL byte and the SHA-256 of the decoded key, so a new secret for the
  // same account starts a fresh set and the secret itself is not kept.
  std::string slot = std::string(account) + '\0' + tokenFingerprint(*key);

  auto& steps = usedSteps();
  MutexLock lock(steps.mu);
  // Steps behind the window can refuse nothing any more.
  for (auto it = steps.used.begin(); it != steps.used.end();) {
    // Pruning covers every account on each call, under the lock: a step below current - 1 lies
    // outside any later window.
    std::erase_if(it->second, [&](int64_t step) { return step < current - 1; });
    it = it->second.empty() ? steps.used.erase(it) : std::next(it);
  }
  for (int64_t step : {current - 1, current, current + 1}) {
    bool match = constantTimeEqual(codeAt(*key, step), code);
    // insert reports false when the step was already used, so the code is refused and the next
    // step is tried; a code accepted at step S stays refused until the clock passes S + 1 and it
    // is pruned.
    if (match && steps.used[slot].insert(step).second) return true;
  }
  return false;
}

namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

// Keeps letters, digits and the listed characters in the label; any other byte becomes upper-case
// percent hex, a space "%20".
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isAlnum(c) || std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else appendEscaped(out, c);
  }
  return out;
}

// Form escaping: a space becomes "+", anything but letters, digits and "-._~" is percent-encoded,
// so "a&b" gives "a%26b".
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

std::string totpURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  return "otpauth://totp/" + escapeSegment(issuer) + ":" + escapeSegment(account) +
         "?algorithm=SHA1&digits=6&issuer=" + escapeForm(issuer) + "&period=30&secret=" + escapeForm(secret);
}

std::string tokenFingerprint(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest aborts, as a failed random source does.
  if (EVP_Digest(secret.data(), secret.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    log::error("sha-256 failed");
    std::abort();
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}
// The two password methods of the account record live with the credential
// primitives they use; the store that keeps the record never calls them.
void User::SetPassword(const PasswordHasher& hasher, std::string_view password) {
  // Every SetPassword draws a fresh salt, so the same password gives a different hash each time.
  salt = randomHex(16);
  passwordHash = hasher.hash(password, salt);
}

bool User::CheckPassword(const PasswordHasher& hasher, std::string_view candidate) const {
  bool storedOK = false;
  std::string want = hexDecode(passwordHash, &storedOK);
  bool gotOK = false;
  std::string got = hexDecode(hasher.hash(candidate, salt), &gotOK);
  bool same = constantTimeEqual(want, got);
  // An empty stored hash (none set, or hashing failed) or one of bad hex is refused even when the
  // candidate hashes to the same bytes, so two empty hashes never match.
  return same && storedOK && gotOK && !want.empty();
}

}  // namespace qb
