// The identity records kept in the state file: roles, record times, the
// account (User), browser-session (Session) and API-token (APIToken)
// records with their JSON forms. Plain values: no locks, no I/O. Depends on
// nothing but the base folder, so that the state store can hold them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/duration.hpp"

namespace qb {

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
  bool local_ = false;  // written with the host's offset at that instant
  int32_t offset_ = 0;  // otherwise: fixed offset in seconds east of UTC
};

void to_json(nlohmann::json& j, const RecordTime& t);
void to_json(nlohmann::ordered_json& j, const RecordTime& t);
void from_json(const nlohmann::json& j, RecordTime& t);
void from_json(const nlohmann::ordered_json& j, RecordTime& t);

// ---------------------------------------------------------------------------
// Records

class PasswordHasher;  // identity/passwords.hpp; the store never hashes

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

  // A fresh salt and the hasher's hash of the password (not validated
  // here). This method and the next are defined with the credential
  // primitives, in identity/passwords.cpp: the store never calls them.
  void SetPassword(const PasswordHasher& hasher, std::string_view password);
  // Hashes the candidate with the hasher in every case; false for an empty
  // or damaged stored hash.
  bool CheckPassword(const PasswordHasher& hasher, std::string_view candidate) const;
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
  std::string id;  // 12 hex digits
  std::string label;
  std::string hash;  // tokenFingerprint of the secret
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
}  // namespace qb
