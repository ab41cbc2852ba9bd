// Identity primitives: roles, random identifiers, password hashing, TOTP,
// the password rule, the account/session/token records of the state file and
// the store lookups over them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/duration.hpp"

namespace qb {

class Store;
struct Settings;
namespace http {
struct Request;
}

// ---------------------------------------------------------------------------
// Roles

// A role text. "viewer" < "operator" < "admin"; every other text (the empty
// one and "Admin" included) ranks below all three and passes no gate.
class Role {
 public:
  Role() = default;
  Role(std::string v) : v_(std::move(v)) {}
  Role(std::string_view v) : v_(v) {}
  Role(const char* v) : v_(v) {}

  const std::string& str() const { return v_; }
  // 1, 2, 3 for viewer, operator, admin; 0 for anything else.
  int level() const;
  // Whether this role reaches the minimum.
  bool AtLeast(const Role& minimum) const;
  // Whether the role is one of the three known values.
  bool Valid() const;

  bool operator==(const Role&) const = default;

 private:
  std::string v_;
};

inline const Role RoleViewer{"viewer"};
inline const Role RoleOperator{"operator"};
inline const Role RoleAdmin{"admin"};

void to_json(nlohmann::json& j, const Role& r);
void to_json(nlohmann::ordered_json& j, const Role& r);
void from_json(const nlohmann::json& j, Role& r);
void from_json(const nlohmann::ordered_json& j, Role& r);

// ---------------------------------------------------------------------------
// Random identifiers

// 2n lowercase hexadecimal digits from n bytes of the system's cryptographic
// random source. A failing random source ends the process.
std::string randomHex(size_t n);
// n random bytes; same failure rule.
std::string randomBytes(size_t n);

std::string hexEncode(std::string_view bytes);
// Decodes pairs of hexadecimal digits (either case) up to the first bad pair
// or a lone last digit; ok tells whether the whole text was decoded.
std::string hexDecode(std::string_view text, bool* ok = nullptr);

// ---------------------------------------------------------------------------
// Password hashing (Argon2id, RFC 9106, version 0x13)

struct Argon2Params {
  uint32_t passes = 3;         // time cost
  uint32_t memoryKiB = 65536;  // 64 MiB
  uint32_t lanes = 2;
  uint32_t tagLength = 32;
};

// The full Argon2id computation, with an optional secret key and associated
// data; nullopt when the library refuses the parameters (a salt shorter than
// 8 bytes, for instance). At most two computations run at once process-wide;
// further callers wait their turn.
std::optional<std::string> argon2id(const Argon2Params& params, std::string_view password,
                                    std::string_view salt, std::string_view secret = {},
                                    std::string_view ad = {});

// The agent's password hash: Argon2id with the default parameters over the
// password and the hex-decoded salt, as 64 lowercase hexadecimal digits.
// Empty when the salt cannot be used (it is always 32 hexadecimal digits
// when the agent made it).
std::string hashPassword(std::string_view password, std::string_view salt);

// A password shorter than 12 code points (each byte that is not valid UTF-8
// counts as one) gives the error text; otherwise nullopt.
std::optional<std::string> validatePassword(std::string_view password);

// ---------------------------------------------------------------------------
// TOTP (RFC 6238: HMAC-SHA1, 30 s steps, 6 digits)

// RFC 4648 base32 with the standard alphabet, without padding.
std::string base32Encode(std::string_view bytes);
// nullopt when a character lies outside the alphabet ("=" included).
std::optional<std::string> base32Decode(std::string_view text);

// 20 random bytes in base32 (32 characters).
std::string newTOTPSecret();

// The six-digit code of the secret at a point in time; "" when the secret
// cannot be decoded or decodes to nothing.
std::string totpCode(std::string_view secret, std::chrono::system_clock::time_point t);
// The same at a whole second (which reaches beyond the nanosecond clock's range).
std::string totpCode(std::string_view secret, std::chrono::sys_seconds t);

// Checks a code against the previous, current and next 30-second step of the
// secret. A code is accepted once: the last accepted step is remembered in
// memory per account and secret, and a code of that step or an earlier one is
// refused afterwards (RFC 6238 section 5.2). account is the account's stored
// name. The memory is lost at restart, when a code that is still in its
// window could be used once more.
bool verifyTOTP(std::string_view secret, std::string_view code, std::string_view account);
// The same at a given clock reading.
bool verifyTOTPAt(std::string_view secret, std::string_view code, std::string_view account,
                  std::chrono::system_clock::time_point now);

// "otpauth://totp/ISSUER:ACCOUNT?algorithm=SHA1&digits=6&issuer=...&period=30&secret=..."
std::string totpURI(std::string_view issuer, std::string_view account, std::string_view secret);

// ---------------------------------------------------------------------------
// Times of stored records

// An instant as the state file keeps it for users, sessions and tokens:
// RFC 3339 with fractional seconds and the offset of the host's zone
// ("2025-03-01T10:30:00.123456789+01:00"); the zero time is
// "0001-01-01T00:00:00Z".
class RecordTime {
 public:
  RecordTime() = default;  // the zero time
  static RecordTime now();
  static RecordTime fromSys(std::chrono::system_clock::time_point t);
  // Reads an RFC 3339 text; nullopt when it is not one.
  static std::optional<RecordTime> parse(std::string_view text);

  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  std::chrono::system_clock::time_point sys() const;
  int64_t unixSeconds() const { return sec_; }
  int32_t nanos() const { return nsec_; }

  RecordTime add(Duration d) const;
  Duration since(const RecordTime& earlier) const;
  bool before(const RecordTime& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool after(const RecordTime& o) const { return o.before(*this); }
  bool operator==(const RecordTime& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  std::string format() const;

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec_ = kZeroSec;  // Unix seconds
  int32_t nsec_ = 0;
  bool local_ = false;      // written with the host's offset at that instant
  int32_t offset_ = 0;      // otherwise: fixed offset in seconds east of UTC
};

void to_json(nlohmann::json& j, const RecordTime& t);
void to_json(nlohmann::ordered_json& j, const RecordTime& t);
void from_json(const nlohmann::json& j, RecordTime& t);
void from_json(const nlohmann::ordered_json& j, RecordTime& t);

// ---------------------------------------------------------------------------
// Records

// A local account.
struct User {
  std::string name;
  std::string passwordHash;  // 64 hex digits; empty without a local password
  std::string salt;          // 32 hex digits
  Role role;
  std::string totpSecret;
  std::string totpPending;
  bool totpEnabled = false;
  bool mustChangePassword = false;
  RecordTime createdAt;
  RecordTime lastLogin;
  std::string oidcSubject;
  std::string email;
  std::string displayName;

  // A fresh salt and the hash of the password (not validated here).
  void SetPassword(std::string_view password);
  // Hashes the candidate in every case; false for an empty or damaged stored hash.
  bool CheckPassword(std::string_view candidate) const;
};

// A signed-in browser.
struct Session {
  std::string id;    // 64 hex digits, the cookie value
  std::string user;  // account name as stored
  Role role;
  std::string csrf;  // 48 hex digits
  std::string remoteIP;
  std::string userAgent;
  RecordTime createdAt;
  RecordTime expiresAt;
  std::string provider;  // "password" or "oidc"
  std::string oidcSubject;
  std::string idToken;
};

// A long-lived bearer credential.
struct APIToken {
  std::string id;     // 12 hex digits
  std::string label;
  std::string hash;   // tokenFingerprint of the secret
  Role role;
  RecordTime createdAt;
  std::string createdBy;
  RecordTime lastUsed;   // zero when never used
  RecordTime expiresAt;  // zero: no expiry
};

// One account linked to a single sign-on identity.
struct OIDCLink {
  std::string user;
  std::string subject;
  Role role;
};

// JSON forms, keys in declared order, empty optional members left out.
// Reading follows the state file's rules: missing members keep their zero
// values, unknown members are ignored, member names match exactly or else
// without regard to ASCII case, null leaves a member as it is, and a member
// of the wrong type throws std::runtime_error naming the member
// ("name: expected a string, found an integer").
void to_json(nlohmann::ordered_json& j, const User& u);
void to_json(nlohmann::json& j, const User& u);
void from_json(const nlohmann::ordered_json& j, User& u);
void from_json(const nlohmann::json& j, User& u);
void to_json(nlohmann::ordered_json& j, const Session& s);
void to_json(nlohmann::json& j, const Session& s);
void from_json(const nlohmann::ordered_json& j, Session& s);
void from_json(const nlohmann::json& j, Session& s);
void to_json(nlohmann::ordered_json& j, const APIToken& t);
void to_json(nlohmann::json& j, const APIToken& t);
void from_json(const nlohmann::ordered_json& j, APIToken& t);
void from_json(const nlohmann::json& j, APIToken& t);
void to_json(nlohmann::ordered_json& j, const OIDCLink& l);
void to_json(nlohmann::json& j, const OIDCLink& l);

// SHA-256 of the token secret as 64 lowercase hexadecimal digits.
std::string tokenFingerprint(std::string_view secret);

// ---------------------------------------------------------------------------
// Store lookups. Each runs under the store's read lock and returns a copy;
// changes run in one Write of the store.

// The first account whose name equals the given one without regard to case.
std::optional<User> findUser(const Store& store, std::string_view name);
size_t userCount(const Store& store);
// None for an empty subject; else the first account with exactly that subject.
std::optional<User> findUserByOIDCSubject(const Store& store, std::string_view subject);
// None for an empty address; else the first account with that address,
// without regard to case.
std::optional<User> findUserByEmail(const Store& store, std::string_view email);
// One entry per account with a single sign-on subject, in list order.
std::vector<OIDCLink> oidcLinkedUsers(const Store& store);
// The token whose fingerprint matches the secret, unless it has expired.
std::optional<APIToken> findToken(const Store& store, std::string_view secret);
// The session of that id, unless it has expired.
std::optional<Session> findSession(const Store& store, std::string_view id);

// The longest session lifetime honoured (about a hundred years).
inline constexpr int64_t kMaxSessionMinutes = 100LL * 365 * 24 * 60;

// Opens a session for the account: fresh id and CSRF token, the client's
// address and User-Agent, the lifetime of the settings; moves the account's
// "last_login". A failed rewrite of the state file is not reported: the
// session lives in memory and reaches the file with the next change.
Session newSession(Store& store, const User& user, const http::Request& r, std::string_view provider,
                   std::string_view oidcSubject = {}, std::string_view idToken = {});
// Removes every session with exactly that id.
void dropSession(Store& store, std::string_view id);
// A copy of the current settings.
Settings settings(const Store& store);

// Whether two texts are equal under Unicode simple case folding (as account
// names are compared).
bool equalFoldNames(std::string_view a, std::string_view b);

// Constant-time equality: false at once when the lengths differ, else the OR
// of all byte XORs with no early exit.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qb
