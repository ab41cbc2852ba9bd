// libFuzzer target: what single sign-on decodes from a provider or a
// browser: base64url texts, compact JWS ID tokens and JWKS documents. The
// first byte picks what the rest is read as.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "identity/oidc_jose.hpp"

namespace {

// A key set with one fresh key of each type, made once: no input can carry
// a valid signature of them.
const std::vector<qb::oidc::SigningKey>& keys() {
  static const auto set = [] {
    std::vector<qb::oidc::SigningKey> out;
    out.push_back({"r1", "RSA", "RS256", std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free)});
    out.push_back({"e1", "EC", "", std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free)});
    for (const auto& k : out)
      if (!k.key) __builtin_trap();
    return out;
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace qb::oidc;
  switch (data[0] % 4) {
    case 0: {
      // Decoding is stable, and encoding any bytes decodes back to them.
      if (auto bytes = base64URLDecode(text)) {
        auto again = base64URLDecode(base64URLEncode(*bytes));
        if (!again || *again != *bytes) __builtin_trap();
      }
      if (auto bytes = base64URLDecodePadded(text)) (void)base64URLEncode(*bytes);
      auto round = base64URLDecode(base64URLEncode(text));
      if (!round || *round != text) __builtin_trap();
      (void)base64Encode(text);
      break;
    }
    case 1:
    case 2: {
      auto jws = splitJWS(text);
      if (!jws) break;
      if (jws->signingInput.size() >= text.size()) __builtin_trap();
      auto result = verifySignature(*jws, keys());
      // Nobody holds the private keys of this set: nothing can be valid.
      if (result.check == SignatureCheck::Valid || result.error.empty()) __builtin_trap();
      break;
    }
    default: {
      auto set = parseKeySet(text);
      if (auto* list = std::get_if<std::vector<SigningKey>>(&set))
        for (const auto& k : *list)
          if (!k.key || (k.kty != "RSA" && k.kty != "EC")) __builtin_trap();
      break;
    }
  }
  return 0;
}
