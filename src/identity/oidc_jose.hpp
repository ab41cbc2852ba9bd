// Signed ID tokens on OpenSSL: base64url, JSON Web Key sets and the check of
// a compact JWS with the four signature algorithms single sign-on accepts
// (RS256, RS384, RS512, ES256). Every other "alg" ("none", HS*, PS*, ...)
// fails, and so does a header alg that does not fit the key's type.
//
// Pure functions and immutable key sets: safe from any thread. Nothing here
// logs; errors are texts meant for the log, never holding the token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace qb::oidc {

// URL-safe base64 without padding (RFC 4648 section 5).
std::string base64URLEncode(std::string_view bytes);
// Strict unpadded URL-safe base64; nullopt on any other character, "=" included.
std::optional<std::string> base64URLDecode(std::string_view text);
// URL-safe base64 with its "=" padding; nullopt when it is not that.
std::optional<std::string> base64URLDecodePadded(std::string_view text);
// Standard base64 with padding (RFC 4648 section 4).
std::string base64Encode(std::string_view bytes);

// SHA-256 of the bytes.
std::string sha256(std::string_view bytes);

// One usable signing key of a key set.
struct SigningKey {
  std::string kid;  // may be empty
  std::string kty;  // "RSA" or "EC" (P-256)
  std::string alg;  // the key's own "alg", empty when it names none
  std::shared_ptr<EVP_PKEY> key;
};

// The usable keys of a JWKS document ({"keys": [...]}). RSA keys (n, e) and
// EC keys on P-256 (x, y) whose "use" is "sig" or absent; other keys are
// skipped. An error when the document is not a key set.
using KeySetResult = qb::Result<std::vector<SigningKey>>;
KeySetResult parseKeySet(std::string_view document);

// Whether the algorithm is one of RS256, RS384, RS512, ES256.
bool allowedAlgorithm(std::string_view alg);

// The parts of a compact JWS, decoded. nullopt when the text is not three
// base64url parts or the header is not a JSON object.
struct CompactJWS {
  json header;
  std::string payload;       // decoded bytes of the second part
  std::string signingInput;  // "header.payload" as sent
  std::string signature;     // decoded bytes
};
std::optional<CompactJWS> splitJWS(std::string_view token);

// What a signature check found.
enum class SignatureCheck {
  Valid,
  UnknownKey,  // no key of that kid (or, without a kid, of that type)
  Invalid,     // refused: algorithm, key type or the signature itself
};
struct SignatureResult {
  SignatureCheck check = SignatureCheck::Invalid;
  std::string error;  // empty when valid
};
// Checks the signature of jws with the key that its header names by "kid"
// (any key of a fitting type when it names none).
SignatureResult verifySignature(const CompactJWS& jws, const std::vector<SigningKey>& keys);

// Signs a compact JWS (for tests and benchmarks): alg must fit the key.
std::string signJWS(const json& header, std::string_view payload, EVP_PKEY* key);

}  // namespace qb::oidc
