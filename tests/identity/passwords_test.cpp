/*
 * Checks the identity building blocks one by one: role ranking, random hex, Argon2id and the
 * PasswordHasher wrapped around it, password length, base32, TOTP codes and their verification,
 * the enrolment URI, name folding, token fingerprints, RecordTime, and the JSON forms of the User,
 * Session and APIToken records. Library vectors and the library's own one-call hash serve as
 * references, so a mismatch points at the wrapper rather than at the test. ZoneScope fixes the
 * host time zone for the offset cases. resetPeak and statusKiB read Linux /proc files so that one
 * test can measure the peak memory of concurrent hashes.
 */
#include "identity/lookups.hpp"
#include "identity/passwords.hpp"
#include "core/state/records.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "support/password_hasher.hpp"

using namespace qb;
using namespace std::chrono;

namespace {

// Builds a fixed instant from whole seconds since the Unix epoch, so the TOTP and RecordTime cases
// do not depend on the real clock.
system_clock::time_point unixTime(int64_t s) { return system_clock::time_point(seconds(s)); }

// The RFC 6238 test secret "12345678901234567890" in base32.
const std::string kRFCSecret = base32Encode("12345678901234567890");

// Sets the host zone for one test and puts the old one back.
class ZoneScope {
 public:
  // Remembers the previous TZ only if one was set, so the destructor can tell "was unset" from
  // "was set". The overwrite flag 1 replaces any value, and tzset makes the C time functions read
  // the new zone at once.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    // Puts back the saved zone, or removes TZ when there was none, then calls tzset again so later
    // tests see the host's own zone.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was unset before the scope began.
  std::optional<std::string> old_;
};

// Starts a new peak: VmHWM drops to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Returns the number after "field:" in /proc/self/status, or -1 when no line has that prefix.
// stoll skips the leading blanks and stops at " kB", so "VmRSS:   12345 kB" gives 12345.
int64_t statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

}  // namespace

// The cases expect unknown or wrongly cased names ("Admin", "", "root") to rank at the lowest
// level. So "root" is at least "" (both at 0), but "Admin" is not at least "viewer". Only the
// three lowercase names are Valid.
TEST(Role, LevelsAndComparison) {
  struct Case {
    Role role, minimum;
    bool atLeast;
  };
  for (const auto& c : std::vector<Case>{
           {"admin", "operator", true},
           {"viewer", "operator", false},
           {"", "viewer", false},
           {"Admin", "viewer", false},
           {"viewer", "viewer", true},
           {"operator", "operator", true},
           {"admin", "admin", true},
           {"root", "", true},  // level 0 against level 0
       }) {
    EXPECT_EQ(c.role.AtLeast(c.minimum), c.atLeast) << c.role.str() << " vs " << c.minimum.str();
  }
  for (const char* r : {"viewer", "operator", "admin"}) EXPECT_TRUE(Role(r).Valid()) << r;
  for (const char* r : {"Viewer", "root", ""}) EXPECT_FALSE(Role(r).Valid()) << r;
}

// randomHex(n) yields n bytes as 2n lowercase hex digits. Two 16-byte draws are compared below,
// and they match only by a 2^-128 chance.
TEST(RandomHex, LowercaseDigitsOfTwiceTheLength) {
  for (size_t n : {6u, 16u, 24u, 32u}) {
    auto h = randomHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(randomHex(16), randomHex(16));
}

// The RFC 9106 Argon2id vector: 3 passes, 32 KiB, 4 lanes and a 32-byte tag. The four strings are
// the vector's password, salt, secret and associated data, in that order.
TEST(Argon2id, RFC9106Vector) {
  Argon2Params p;
  p.passes = 3;
  p.memoryKiB = 32;
  p.lanes = 4;
  p.tagLength = 32;
  auto tag = argon2id(p, std::string(32, '\x01'), std::string(16, '\x02'), std::string(8, '\x03'),
                      std::string(12, '\x04'));
  // ASSERT rather than EXPECT, because the next line dereferences the tag.
  ASSERT_TRUE(tag);
  EXPECT_EQ(hexEncode(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

namespace {

// The library's one-call Argon2id at the given cost, as hexadecimal digits.
std::string referenceHash(const Argon2Params& p, const std::string& password, const std::string& saltHex) {
  // The salt is decoded from hex as the hasher does, so both hash the same raw bytes.
  std::string saltBytes = hexDecode(saltHex);
  std::string tag(p.tagLength, '\0');
  if (argon2id_hash_raw(p.passes, p.memoryKiB, p.lanes, password.data(), password.size(), saltBytes.data(),
                        saltBytes.size(), tag.data(), tag.size()) != ARGON2_OK)
    return "refused";
  return hexEncode(tag);
}

}  // namespace

TEST(PasswordHasher, HashesAtItsCostWithTheDecodedSalt) {
  // The agent's own cost; tests never pay it (they hash with cheap hashers).
  const Argon2Params agent;
  // A default-constructed Argon2Params carries the agent's cost: 3 passes, 64 MiB, 2 lanes and a
  // 32-byte tag.
  EXPECT_EQ(agent.passes, 3u);
  EXPECT_EQ(agent.memoryKiB, 65536u);
  EXPECT_EQ(agent.lanes, 2u);
  EXPECT_EQ(agent.tagLength, 32u);

  const std::string salt = "000102030405060708090a0b0c0d0e0f";
  const std::string password = "correct horse battery";
  // The hasher runs with its own parameters: the library's own one-call
  // form with the same ones gives the same tag.
  const Argon2Params cost{2, 64, 2, 32};
  const PasswordHasher hasher(cost);
  EXPECT_EQ(hasher.params().memoryKiB, 64u);
  auto got = hasher.hash(password, salt);
  EXPECT_EQ(got, referenceHash(cost, password, salt));
  // A 32-byte tag written as hex is 64 digits.
  EXPECT_EQ(got.size(), 64u);
  // Hashing is deterministic for one password and salt, and a different salt gives a different
  // tag.
  EXPECT_EQ(hasher.hash(password, salt), got);
  EXPECT_NE(hasher.hash(password, "ffeeddccbbaa99887766554433221100"), got);
  // A salt too short for Argon2id gives no hash rather than a weak one.
  EXPECT_EQ(hasher.hash(password, "abcd"), "");
}

// Each hasher keeps its cost for its life, whatever other hashers hash at
// the same time; one made without parameters has the agent's fixed cost.
TEST(PasswordHasher, HashersOfDifferentCostsHashAtOnceEachAtItsOwn) {
  const PasswordHasher fixed;
  EXPECT_EQ(fixed.params().passes, 3u);
  EXPECT_EQ(fixed.params().memoryKiB, 65536u);
  EXPECT_EQ(fixed.params().lanes, 2u);
  EXPECT_EQ(fixed.params().tagLength, 32u);

  const std::string salt = "00112233445566778899aabbccddeeff";
  const std::string password = "one password, two costs";
  // cheap is 1 pass, 16 KiB and 2 lanes; dearer is 2 passes, 32 KiB and 1 lane. They differ in
  // every cost field.
  const Argon2Params cheap{1, 16, 2, 32}, dearer{2, 32, 1, 32};
  const PasswordHasher a(cheap), b(dearer);
  const std::string wantA = referenceHash(cheap, password, salt), wantB = referenceHash(dearer, password, salt);
  // If both costs gave the same tag, a hasher using the other's parameters would go unnoticed, so
  // the test stops here.
  ASSERT_NE(wantA, wantB);

  constexpr int kRounds = 50;
  std::vector<std::string> gotA(kRounds), gotB(kRounds);
  // The two threads hash 50 times each at the same time. Any cost shared between hashers would
  // show up as a round holding the other hasher's tag.
  std::thread ta([&] {
    for (auto& g : gotA) g = a.hash(password, salt);
  });
  std::thread tb([&] {
    for (auto& g : gotB) g = b.hash(password, salt);
  });
  ta.join();
  tb.join();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(gotA[i], wantA) << "round " << i;
    EXPECT_EQ(gotB[i], wantB) << "round " << i;
  }
  // The parameters are unchanged after all the concurrent hashing.
  EXPECT_EQ(a.params().passes, 1u);
  EXPECT_EQ(b.params().passes, 2u);
}

TEST(PasswordHasher, ConcurrentHashesAreBoundedAndUnchanged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory for a while: the peak says
  // nothing about the agent's bound there.
  GTEST_SKIP() << "memory peaks are not the agent's under a sanitizer";
#endif
  // 40 MiB per hash, one pass: above glibc's largest mmap threshold (32 MiB),
  // so that each hash's memory goes back when it ends, as the agent's 64 MiB
  // does; a smaller block would stay in each thread's arena and hide the bound.
  constexpr uint32_t kMiBPerHash = 40;
  // 40 × 1024 = 40960 KiB per hash, with 1 pass to keep the test short.
  const PasswordHasher hasher(Argon2Params{1, kMiBPerHash * 1024, 2, 32});
  const std::string salt = "00112233445566778899aabbccddeeff";
  // Hashed before the peak is reset, so this warm-up call neither counts toward the peak nor needs
  // a reference; it is also the value every thread must reproduce.
  const std::string want = hasher.hash("a password for everyone", salt);
  // The peak is reset first and the baseline taken after, so the difference measures only the
  // eight threads below.
  resetPeak();
  int64_t rssBefore = statusKiB("VmRSS");
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  // All eight threads hash at once; only a bound inside the hasher can keep the peak down.
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = hasher.hash("a password for everyone", salt); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
  // Eight unbounded hashes would hold 320 MiB at the peak; two at a time hold 80.
  int64_t peak = statusKiB("VmHWM");
  // A baseline of -1 would mean /proc was unreadable and the comparison meaningless.
  ASSERT_GT(rssBefore, 0);
  // 3 × 40 MiB = 122880 KiB: room for the two concurrent hashes' 80 MiB plus slack, and far below
  // the 320 MiB of eight.
  EXPECT_LT(peak - rssBefore, 3 * kMiBPerHash * 1024) << "peak " << peak << " KiB, before " << rssBefore << " KiB";
}

// The length counts code points, not bytes. Twelve é are 24 bytes and pass; dropping the first two
// bytes leaves 11 and fails; twelve 0xff bytes count as 12 and pass.
TEST(ValidatePassword, CountsCodePoints) {
  struct Case {
    std::string password;
    bool ok;
  };
  std::string accented;
  for (int i = 0; i < 12; ++i) accented += "\xC3\xA9";  // é, 24 bytes
  for (const auto& c : std::vector<Case>{
           {"abcdefghijk", false},
           {"abcdefghijkl", true},
           {accented, true},
           {accented.substr(2), false},
           {std::string(12, '\xff'), true},  // each invalid byte counts as one
           {"", false},
       }) {
    Status err = validatePassword(c.password);
    EXPECT_EQ(err.ok(), c.ok) << c.password;
    if (!err.ok()) {
      // Every failure carries the same message, whatever the length.
      EXPECT_EQ(err.error(), "password must be at least 12 characters");
    }
  }
}

// The encoding is unpadded. The decoder returns nothing for padding, lowercase letters, a digit
// outside 2–7 ("1") or any whitespace.
TEST(Base32, RFC4648Vectors) {
  struct Case {
    std::string raw, encoded;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"f", "MY"},
           {"fo", "MZXQ"},
           {"foo", "MZXW6"},
           {"foob", "MZXW6YQ"},
           {"fooba", "MZXW6YTB"},
           {"foobar", "MZXW6YTBOI"},
       }) {
    EXPECT_EQ(base32Encode(c.raw), c.encoded) << c.raw;
    EXPECT_EQ(base32Decode(c.encoded), c.raw) << c.encoded;
  }
  for (const char* bad : {"MY======", "MZXW6YQ=", "mzxq", "MZ1Q", "MZ XQ", "MZ\nXQ"})
    EXPECT_FALSE(base32Decode(bad)) << bad;
}

TEST(TOTP, SecretShape) {
  auto s = newTOTPSecret();
  EXPECT_EQ(s.size(), 32u);
  // 32 base32 characters at 5 bits each are 160 bits, which is the 20 bytes checked next.
  EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << s;
  EXPECT_EQ(base32Decode(s)->size(), 20u);
}

// Codes use SHA-1, 30-second steps and 6 digits; 59 s falls in step 1. The last instant,
// 20000000000 s, is beyond a 32-bit count of seconds.
TEST(TOTP, RFC6238SHA1Vectors) {
  struct Case {
    int64_t t;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{
           {59, "287082"},
           {1111111109, "081804"},
           {1111111111, "050471"},
           {1234567890, "005924"},
           {2000000000, "279037"},
           {20000000000, "353130"},
       }) {
    EXPECT_EQ(totpCode(kRFCSecret, sys_seconds(seconds(c.t))), c.code) << c.t;
  }
}

TEST(TOTP, SecretNormalisationAndUnusableSecrets) {
  auto t = unixTime(1234567890);
  std::string lower = "  " + toLower(kRFCSecret) + "\t";
  // Surrounding whitespace is trimmed and lowercase accepted before decoding, so both secrets give
  // the same code.
  EXPECT_EQ(totpCode(lower, t), totpCode(kRFCSecret, t));
  // An undecodable or empty secret gives an empty code rather than a code from no key.
  EXPECT_EQ(totpCode(kRFCSecret + "====", t), "");
  EXPECT_EQ(totpCode("not base32!", t), "");
  EXPECT_EQ(totpCode("", t), "");
  EXPECT_EQ(totpCode("A", t), "");  // decodes to no bytes
}

TEST(TOTP, VerifyWindowAndCodeShape) {
  // 1700000015 is 5 s into its 30-second step (56666667 × 30 = 1700000010), so now + 30k lies
  // inside step k and never on a boundary.
  auto now = unixTime(1700000015);
  const std::string secret = newTOTPSecret();
  // at(k) is the code of the step k steps from now; the window accepts k = -1, 0 and 1 only.
  auto at = [&](int steps) { return totpCode(secret, now + seconds(30 * steps)); };
  struct Case {
    std::string code;
    bool ok;
  };
  // Each accepted case uses its own account: a code is accepted once.
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {at(-1), true},
           {at(0), true},
           {at(1), true},
           {at(-2), false},
           {at(2), false},
           {" " + at(0) + " ", true},
           {at(0).substr(1), false},
           {at(0) + "0", false},
           {"", false},
       }) {
    // A fresh account for each case, so a rejection comes from the window or the code's shape and
    // never from a replay.
    std::string account = "window-" + std::to_string(n++);
    EXPECT_EQ(verifyTOTPAt(secret, c.code, account, now), c.ok) << "code " << quote(c.code);
  }
}

TEST(TOTP, CodeIsAcceptedOnce) {
  auto now = unixTime(1700000015);
  const std::string secret = newTOTPSecret();
  auto at = [&](int steps) { return totpCode(secret, now + seconds(30 * steps)); };
  EXPECT_TRUE(verifyTOTPAt(secret, at(0), "alice", now));
  EXPECT_FALSE(verifyTOTPAt(secret, at(0), "alice", now));                // replay
  EXPECT_TRUE(verifyTOTPAt(secret, at(-1), "alice", now));                // an earlier step not used yet
  EXPECT_FALSE(verifyTOTPAt(secret, at(-1), "alice", now));               // and its replay
  // At now + 30, step 0 is the previous step and still in the window, yet it stays refused because
  // alice already used it.
  EXPECT_FALSE(verifyTOTPAt(secret, at(0), "alice", now + seconds(30)));  // still in the window later
  EXPECT_TRUE(verifyTOTPAt(secret, at(0), "bob", now));                   // another account
  EXPECT_TRUE(verifyTOTPAt(secret, at(1), "alice", now));                 // the next step
  // At now + 60, at(2) is the current step.
  EXPECT_TRUE(verifyTOTPAt(secret, at(2), "alice", now + seconds(60)));
  // After a new enrolment the account starts afresh.
  const std::string other = newTOTPSecret();
  EXPECT_TRUE(verifyTOTPAt(other, totpCode(other, now), "alice", now));
  // The public form reads the clock.
  EXPECT_TRUE(verifyTOTP(secret, totpCode(secret, system_clock::now()), "carol"));
}

// After step 120 is used with the clock an hour fast, step 0 is still accepted once the clock
// returns. Remembering only the highest step used would refuse it, and these expectations rule
// that out. Step 120 stays refused when its true time arrives, and step 121 is accepted.
TEST(TOTP, AClockSteppedBackNeverRefusesAFreshCode) {
  // One account's sign-ins, in order, over a clock that runs fast and is
  // then corrected: "at" is where the clock stands, "code" the step (from
  // the true time) whose code is given.
  const auto t0 = unixTime(1700000015);
  const std::string secret = newTOTPSecret();
  struct Attempt {
    const char* what;
    int atSeconds;  // the clock's reading, from t0
    int codeStep;   // the code's step, from t0
    bool ok;
  };
  // In "a 150 s step back", the clock goes from t0+30 to t0-120. 1699999895 falls in step S-4, so
  // code step -4 is the current code there.
  const std::vector<Attempt> attempts = {
      {"a code while the clock runs an hour fast", 3600, 120, true},
      {"its replay", 3600, 120, false},
      {"the clock stepped back an hour: the current code", 0, 0, true},
      {"its replay after the step", 0, 0, false},
      {"the previous step, still in the window", 0, -1, true},
      {"the next step", 30, 1, true},
      {"a 150 s step back: the current code", -120, -4, true},
      {"the step used an hour ahead, when its time comes", 3600, 120, false},
      {"the step after it", 3630, 121, true},
  };
  for (const auto& a : attempts) {
    auto now = t0 + seconds(a.atSeconds);
    // Codes come from the true time t0 + 30k, independent of where the clock stands in each
    // attempt.
    std::string code = totpCode(secret, t0 + seconds(30 * a.codeStep));
    EXPECT_EQ(verifyTOTPAt(secret, code, "stepped", now), a.ok)
        << a.what << " (clock at t0" << (a.atSeconds < 0 ? "" : "+") << a.atSeconds << "s, code of step " << a.codeStep
        << ")";
  }
}

TEST(TOTP, EmptySecretNeverVerifies) {
  auto now = unixTime(1700000015);
  // HMAC with an empty key still yields a code; such a secret must not work.
  for (const char* secret : {"", "   ", "A", "ABC", "ABCDEF"})
    for (const char* code : {"000000", "123456"})
      EXPECT_FALSE(verifyTOTPAt(secret, code, "empty", now)) << quote(secret);
}

TEST(TOTP, EnrolmentURI) {
  // In the label, a space becomes %20 and "/" becomes %2F, while "@" and ":" in the account stay
  // as they are. The query keys are sorted, and the issuer value is form-encoded, with "+" for a
  // space.
  EXPECT_EQ(totpURI("Quillbrace", "alice smith@router:1", "JBFHX9CSUMMI2IFV"),
            "otpauth://totp/Quillbrace:alice%20smith@router:1?algorithm=SHA1&digits=6&issuer=Quillbrace&period=30"
            "&secret=JBFHX9CSUMMI2IFV");
  EXPECT_EQ(totpURI("My Co/Lab", "bob", "S"),
            "otpauth://totp/My%20Co%2FLab:bob?algorithm=SHA1&digits=6&issuer=My+Co%2FLab&period=30&secret=S");
}

TEST(EqualFoldNames, UnicodeSimpleFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  for (const auto& c : std::vector<Case>{
           {"ALICE", "alice", true},
           {"alice ", "alice", false},
           {"al", "alice", false},
           {"\xC3\x84RGER", "\xC3\xA4rger", true},  // ÄRGER / ärger
           {"\xC5\x81"
            "ukasz",
            "\xC5\x82ukasz", true},                                         // Łukasz / łukasz
           {"\xC4\xBF", "\xC5\x80", true},                                  // Ŀ / ŀ
           {"\xC5\xB8", "\xC3\xBF", true},                                  // Ÿ / ÿ
           {"\xCE\xA3", "\xCF\x82", true},                                  // Σ / ς
           {"\xCE\x86", "\xCE\xAC", true},                                  // Ά / ά
           {"\xD0\x96\xD0\xA3\xD0\x9A", "\xD0\xB6\xD1\x83\xD0\xBA", true},  // ЖУК / жук
           {"\xD0\x81", "\xD1\x91", true},                                  // Ё / ё
           {"\xE2\x84\xAA", "k", true},                                     // Kelvin sign
           {"\xC5\xBF", "S", true},                                         // long s
           {"\xC2\xB5", "\xCE\x9C", true},                                  // micro sign / Μ
           {"\xC3\x9F", "\xE1\xBA\x9E", true},                              // ß / ẞ
           {"\xC3\x9F", "ss", false},                                       // no full folding
           {"\xC4\xB0", "i", false},                                        // İ
           {"\xC4\xB1", "I", false},                                        // ı
           {"\xC3\xA9", "e", false},
       }) {
    EXPECT_EQ(equalFoldNames(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFoldNames(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(TokenFingerprint, IsSHA256Hex) {
  // SHA-256 of "abc", written as lowercase hex.
  EXPECT_EQ(tokenFingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RecordTime, ZeroAndRFC3339Forms) {
  // The zero value formats as year 1 at midnight UTC.
  EXPECT_TRUE(RecordTime().isZero());
  EXPECT_EQ(RecordTime().format(), "0001-01-01T00:00:00Z");
  struct Case {
    std::string in, out;
  };
  // Trailing fraction zeros are dropped (.120000000 becomes .12). A given offset is kept, except
  // that +00:00 is written Z.
  for (const auto& c : std::vector<Case>{
           {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
           {"2025-03-01T09:30:00Z", "2025-03-01T09:30:00Z"},
           {"2025-03-01T09:30:00.120000000Z", "2025-03-01T09:30:00.12Z"},
           {"2025-03-01T09:30:00.123456789-05:30", "2025-03-01T09:30:00.123456789-05:30"},
           {"2024-02-29T23:59:59.5+00:00", "2024-02-29T23:59:59.5Z"},
       }) {
    auto t = RecordTime::parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->format(), c.out) << c.in;
  }
  EXPECT_TRUE(RecordTime::parse("0001-01-01T00:00:00Z")->isZero());
  // Each bad form breaks one rule: no date, a day past the month's end, a space separator, no
  // zone, an empty fraction, hour 24, a one-digit offset hour or a two-digit year.
  for (const char* bad :
       {"", "2025-02-30T00:00:00Z", "2025-03-01 09:30:00Z", "2025-03-01T09:30:00", "2025-03-01T09:30:00.Z",
        "2025-03-01T24:00:00Z", "2025-03-01T09:30:00+1:00", "25-03-01T09:30:00Z"})
    EXPECT_FALSE(RecordTime::parse(bad)) << bad;
  auto a = *RecordTime::parse("2025-03-01T10:00:00+01:00");
  auto b = *RecordTime::parse("2025-03-01T09:00:00Z");
  // Equality compares instants, not offsets: 10:00+01:00 is 09:00Z.
  EXPECT_TRUE(a == b);
  // add keeps the value's own offset: 10:00+01:00 plus 720 minutes is 22:00+01:00.
  EXPECT_EQ(a.add(minutes(720)).format(), "2025-03-01T22:00:00+01:00");
  EXPECT_EQ(b.add(seconds(90)).since(b), seconds(90));
  EXPECT_TRUE(RecordTime().before(b));
}

TEST(RecordTime, NewTimesCarryTheHostOffset) {
  // A POSIX zone string for CET/CEST: the "-1" puts it one hour east of UTC, and summer time runs
  // from the last Sunday of March to 03:00 on the last Sunday of October.
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 1736942400 is 2025-01-15 12:00 UTC, which is 13:00 in winter time. 1752580800 is 2025-07-15
  // 12:00 UTC, which is 14:00 in summer time.
  EXPECT_EQ(RecordTime::fromSys(unixTime(1736942400)).format(), "2025-01-15T13:00:00+01:00");
  EXPECT_EQ(RecordTime::fromSys(unixTime(1752580800)).format(), "2025-07-15T14:00:00+02:00");
  // 1500 ns is written as .0000015, with trailing zeros dropped.
  EXPECT_EQ(RecordTime::fromSys(unixTime(1736942400) + nanoseconds(1500)).format(),
            "2025-01-15T13:00:00.0000015+01:00");
  auto now = RecordTime::now();
  // now() must lie within 5 s of the system clock.
  EXPECT_LT(abs(duration_cast<seconds>(system_clock::now() - now.sys()).count()), 5);
}

TEST(Records, UserJSONFormAndOrder) {
  User u;
  u.name = "alice";
  u.passwordHash = std::string(64, 'a');
  u.salt = std::string(32, 'b');
  u.role = "admin";
  u.createdAt = *RecordTime::parse("2025-03-01T09:30:00.5Z");
  // Empty optional fields (the TOTP secrets, oidc_subject, email and display_name) are left out,
  // while the zero last_login is written in its year-1 form.
  EXPECT_EQ(toJSON(ordered_json(u)),
            "{\"name\":\"alice\",\"password_hash\":\"" + u.passwordHash + "\",\"salt\":\"" + u.salt +
                "\",\"role\":\"admin\",\"totp_enabled\":false,\"must_change_password\":false,"
                "\"created_at\":\"2025-03-01T09:30:00.5Z\",\"last_login\":\"0001-01-01T00:00:00Z\"}");
  u.totpSecret = "S";
  u.totpPending = "P";
  u.oidcSubject = "sub";
  u.email = "a@example.org";
  u.displayName = "Alice";
  auto j = ordered_json(u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Once set, the optional fields appear at fixed places in the key order.
  EXPECT_EQ(join(keys, ","),
            "name,password_hash,salt,role,totp_secret,totp_pending,totp_enabled,must_change_password,created_at,"
            "last_login,oidc_subject,email,display_name");
  User back = j.get<User>();
  // Reading the JSON back and writing it again gives identical text.
  EXPECT_EQ(toJSON(ordered_json(back)), toJSON(j));
}

TEST(Records, SessionAndTokenJSONForms) {
  Session s;
  s.id = "i";
  s.user = "u";
  s.role = "viewer";
  s.csrf = "c";
  s.expiresAt = *RecordTime::parse("2025-03-01T21:30:00Z");
  // remote_ip and user_agent are written even when empty, unlike the optional User fields.
  EXPECT_EQ(toJSON(ordered_json(s)),
            "{\"id\":\"i\",\"user\":\"u\",\"role\":\"viewer\",\"csrf\":\"c\",\"remote_ip\":\"\",\"user_agent\":\"\","
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"expires_at\":\"2025-03-01T21:30:00Z\"}");
  s.provider = "oidc";
  s.oidcSubject = "sub";
  s.idToken = "tok";
  EXPECT_EQ(toJSON(ordered_json(ordered_json(s).get<Session>())), toJSON(ordered_json(s)));

  APIToken t;
  t.id = "0123456789ab";
  t.label = "ci";
  t.hash = "h";
  t.role = "operator";
  t.createdBy = "admin";
  // Zero times on a token are written out in full rather than omitted.
  EXPECT_EQ(toJSON(ordered_json(t)),
            "{\"id\":\"0123456789ab\",\"label\":\"ci\",\"hash\":\"h\",\"role\":\"operator\","
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"created_by\":\"admin\","
            "\"last_used\":\"0001-01-01T00:00:00Z\",\"expires_at\":\"0001-01-01T00:00:00Z\"}");
  EXPECT_EQ(toJSON(ordered_json(ordered_json(t).get<APIToken>())), toJSON(ordered_json(t)));
}

TEST(Records, ReadingFollowsTheStateFileRules) {
  // Both NAME and name are present and the value of name is taken. Last_Login is read despite its
  // case, null reads as an empty email, and the unknown "extra" is dropped on writing.
  auto u = ordered_json::parse(R"({"NAME":"first","name":"alice","role":"admin","extra":{"x":1},
      "email":null,"totp_enabled":true,"Last_Login":"2025-01-01T00:00:00Z"})")
               .get<User>();
  EXPECT_EQ(u.name, "alice");
  EXPECT_EQ(u.role, RoleAdmin);
  EXPECT_TRUE(u.totpEnabled);
  EXPECT_EQ(u.email, "");
  EXPECT_EQ(u.lastLogin.format(), "2025-01-01T00:00:00Z");
  EXPECT_EQ(toJSON(ordered_json(u)).find("extra"), std::string::npos);
  // A wrong type, an unparsable time or a non-object all throw runtime_error.
  for (const char* bad : {R"({"name":5})", R"({"totp_enabled":"yes"})", R"({"created_at":"yesterday"})",
                          R"({"created_at":12})", R"([1])"})
    EXPECT_THROW(ordered_json::parse(bad).get<User>(), std::runtime_error) << bad;
  EXPECT_THROW(json::parse(R"({"expires_at":"soon"})").get<APIToken>(), std::runtime_error);
}

TEST(User, SetAndCheckPassword) {
  // The cheap hasher keeps the test fast; the agent's own cost is never used here.
  const PasswordHasher& hasher = qbtest::cheapHasher();
  User u;
  u.SetPassword(hasher, "a long enough password");
  // 32 hex digits of salt (16 bytes) and 64 of hash.
  EXPECT_EQ(u.salt.size(), 32u);
  EXPECT_EQ(u.passwordHash.size(), 64u);
  EXPECT_EQ(u.passwordHash, hasher.hash("a long enough password", u.salt));
  EXPECT_TRUE(u.CheckPassword(hasher, "a long enough password"));
  EXPECT_FALSE(u.CheckPassword(hasher, "a long enough passworD"));
  // The cost is part of the hash: a hasher of another cost does not match.
  EXPECT_FALSE(u.CheckPassword(PasswordHasher(Argon2Params{2, 16, 2, 32}), "a long enough password"));
  User damaged = u;
  damaged.passwordHash += "x";  // all 64 digits still decode
  EXPECT_FALSE(damaged.CheckPassword(hasher, "a long enough password"));
  User none;
  // A user with no stored hash never matches, neither with an empty password nor after a salt is
  // set.
  EXPECT_FALSE(none.CheckPassword(hasher, ""));
  none.salt = u.salt;
  EXPECT_FALSE(none.CheckPassword(hasher, "a long enough password"));
}
