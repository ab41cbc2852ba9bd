// Identity primitives: random identifiers and hex, password hashing
// (Argon2id), the password rule, base32 and TOTP, token fingerprints and a
// constant-time comparison. Pure functions and an immutable hasher, safe
// from any thread (the TOTP replay memory has its own lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/errors.hpp"

namespace qb {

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
// 8 bytes, for instance). At most two computations run at once in the whole
// process, whoever asks and at whatever cost: a deliberate bound on the
// memory that a burst of logins can take. Further callers wait their turn.
std::optional<std::string> argon2id(const Argon2Params& params, std::string_view password, std::string_view salt,
                                    std::string_view secret = {}, std::string_view ad = {});

// The agent's password hash at one cost, fixed when the hasher is made.
// A stored hash does not record its parameters, so the agent makes one
// hasher with the default cost (Argon2Params{}: 3 passes, 64 MiB, 2 lanes,
// a 32-byte tag) and hashes every password with it; tests make cheap ones.
// Immutable: one hasher may be used from any number of threads at once.
//
//   const PasswordHasher hasher;  // the agent's cost
//   user.SetPassword(hasher, password);
class PasswordHasher {
 public:
  explicit PasswordHasher(const Argon2Params& params = Argon2Params{}) : params_(params) {}

  const Argon2Params& params() const { return params_; }

  // Argon2id with params() over the password and the hex-decoded salt, as
  // 64 lowercase hexadecimal digits (with the default tag length). Empty
  // when the salt cannot be used (it is always 32 hexadecimal digits when
  // the agent made it).
  std::string hash(std::string_view password, std::string_view salt) const;

 private:
  Argon2Params params_;
};

// A password shorter than 12 code points (each byte that is not valid UTF-8
// counts as one) gives the error text.
Status validatePassword(std::string_view password);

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
// secret. A code is accepted once: the accepted steps are remembered in
// memory per account and secret for as long as their codes could still be
// accepted, and a code is refused when its very step was used (RFC 6238
// section 5.2); a clock stepped back never refuses a fresh code. account is
// the account's stored name. The memory is lost at restart, when a code
// that is still in its window could be used once more.
bool verifyTOTP(std::string_view secret, std::string_view code, std::string_view account);
// The same at a given clock reading.
bool verifyTOTPAt(std::string_view secret, std::string_view code, std::string_view account,
                  std::chrono::system_clock::time_point now);

// "otpauth://totp/ISSUER:ACCOUNT?algorithm=SHA1&digits=6&issuer=...&period=30&secret=..."
std::string totpURI(std::string_view issuer, std::string_view account, std::string_view secret);

// SHA-256 of the token secret as 64 lowercase hexadecimal digits.
std::string tokenFingerprint(std::string_view secret);

// Constant-time equality: false at once when the lengths differ, else the OR
// of all byte XORs with no early exit.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qb
