/*
 * Implements the base64 and JWS primitives used for ID tokens. parseKeySet turns a JSON key set
 * into OpenSSL public keys, accepting only RSA keys of at least 2048 bits and P-256 keys whose
 * point lies on the curve. splitJWS decodes a compact token into its header, payload, signature
 * and original signing input. verifySignature then picks keys by kid, key type and alg, and checks
 * RS256/384/512 with PKCS#1 v1.5 padding or ES256 after converting the raw signature to DER.
 * signJWS performs the reverse path.
 */
#include "identity/oidc_jose.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>

namespace qb::oidc {

namespace {

constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each 3 bytes yield 4 characters. A remainder of 1 byte yields 2 characters ("M" gives "TQ",
// padded "TQ=="), and a remainder of 2 bytes yields 3 characters ("Ma" gives "TWE", padded
// "TWE=").
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Maps a URL-safe base64 character to its 6-bit value, and anything else, including "=", "+" and
// "/", to -1.
int urlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Decodes unpadded URL-safe base64; the unused bits of the last character
// must be zero, as strict decoders require.
std::optional<std::string> decodeURL(std::string_view text) {
  // A length of 4k+1 leaves 6 bits, too few for a byte, so no encoder produces it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = urlValue(c);
    if (v < 0) return std::nullopt;
    // acc may overflow its 32 bits harmlessly, since at most 13 low bits are ever read.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // For example, "TQ" decodes to "M" with the trailing 4 bits zero, while "TR" leaves 0001 and is
  // rejected.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Only string members count; a member of any other JSON type reads as absent.
std::optional<std::string> member(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The key is built as a public key only, and any OpenSSL failure gives nullptr.
std::shared_ptr<EVP_PKEY> fromData(const char* type, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return std::shared_ptr<EVP_PKEY>(key, PkeyFree{});
}

std::shared_ptr<EVP_PKEY> rsaKey(const std::string& n, const std::string& e) {
  std::unique_ptr<BIGNUM, BnFree> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), int(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> be(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), int(e.size()), nullptr));
  // n and e are unsigned big-endian bytes.
  if (!bn || !be || BN_num_bits(bn.get()) < 2048) return nullptr;  // short RSA keys are not worth trusting
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  return fromData("RSA", params.get());
}

std::shared_ptr<EVP_PKEY> ecKey(const std::string& x, const std::string& y) {
  // P-256 coordinates are exactly 32 bytes; shorter, unpadded ones are refused.
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // The buffer must outlive OSSL_PARAM_BLD_to_param: the builder keeps a pointer.
  std::string point = "\x04" + x + y;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  auto key = fromData("EC", params.get());
  if (!key) return nullptr;
  // The point must lie on the curve.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

const EVP_MD* digestOf(std::string_view alg) {
  // ES256 signs with SHA-256. Any other name gives nullptr, which signJWS treats as no signature.
  if (alg == "RS256" || alg == "ES256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

// Every name except ES256 maps to RSA; callers first restrict alg through allowedAlgorithm.
std::string_view keyTypeOf(std::string_view alg) { return alg == "ES256" ? "EC" : "RSA"; }

// The raw R||S of ES256 as the DER form OpenSSL verifies.
std::optional<std::string> ecdsaDER(std::string_view raw) {
  // The raw form is r and s as 32 big-endian bytes each.
  if (raw.size() != 64) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!sig) return std::nullopt;
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  // After a successful ECDSA_SIG_set0, sig owns r and s. On failure nothing has been taken, so all
  // three are freed here.
  if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

bool verifyWith(EVP_PKEY* key, const EVP_MD* md, std::string_view input, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  // RSA signatures are checked with PKCS#1 v1.5 padding, the RS* scheme, never PSS.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace

std::string base64URLEncode(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }
std::string base64Encode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

std::optional<std::string> base64URLDecode(std::string_view text) { return decodeURL(text); }

// The text must be a multiple of 4 long. At most two "=" are stripped, and a third would reach
// decodeURL and be refused.
std::optional<std::string> base64URLDecodePadded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decodeURL(text.substr(0, text.size() - pad));
}

std::string sha256(std::string_view bytes) {
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  // The result is the 32 raw digest bytes, not hex.
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md.data()), len);
}

KeySetResult parseKeySet(std::string_view document) {
  json doc = json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return KeySetResult::failure("the key set is not a JSON object");
  auto list = doc.find("keys");
  if (list == doc.end() || !list->is_array()) return KeySetResult::failure("the key set has no \"keys\" list");
  std::vector<SigningKey> keys;
  for (const auto& k : *list) {
    if (!k.is_object()) continue;
    auto use = member(k, "use");
    // A key without "use" is kept; only an explicit non-"sig" use is skipped.
    if (use && *use != "sig") continue;
    SigningKey sk;
    sk.kid = member(k, "kid").value_or("");
    sk.alg = member(k, "alg").value_or("");
    sk.kty = member(k, "kty").value_or("");
    if (sk.kty == "RSA") {
      auto n = member(k, "n"), e = member(k, "e");
      if (!n || !e) continue;
      auto nb = base64URLDecode(*n), eb = base64URLDecode(*e);
      if (!nb || !eb) continue;
      sk.key = rsaKey(*nb, *eb);
    } else if (sk.kty == "EC") {
      if (member(k, "crv").value_or("") != "P-256") continue;
      auto x = member(k, "x"), y = member(k, "y");
      if (!x || !y) continue;
      auto xb = base64URLDecode(*x), yb = base64URLDecode(*y);
      if (!xb || !yb) continue;
      sk.key = ecKey(*xb, *yb);
    }
    // Keys of other types, undecodable keys and keys the builders reject are all dropped silently.
    // A set with no usable key still succeeds as an empty list.
    if (sk.key) keys.push_back(std::move(sk));
  }
  return keys;
}

bool allowedAlgorithm(std::string_view alg) {
  return alg == "RS256" || alg == "RS384" || alg == "RS512" || alg == "ES256";
}

std::optional<CompactJWS> splitJWS(std::string_view token) {
  auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = token.find('.', a + 1);
  // A compact JWS has exactly two dots; a third dot, as in an encrypted token, is refused.
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  auto header = base64URLDecode(token.substr(0, a));
  auto payload = base64URLDecode(token.substr(a + 1, b - a - 1));
  auto sig = base64URLDecode(token.substr(b + 1));
  if (!header || !payload || !sig) return std::nullopt;
  CompactJWS out;
  out.header = json::parse(*header, nullptr, false);
  if (out.header.is_discarded() || !out.header.is_object()) return std::nullopt;
  out.payload = std::move(*payload);
  // The signing input is the token's own text up to the second dot, not a re-encoding, so the
  // signature is checked over the exact bytes that were signed.
  out.signingInput = std::string(token.substr(0, b));
  out.signature = std::move(*sig);
  return out;
}

SignatureResult verifySignature(const CompactJWS& jws, const std::vector<SigningKey>& keys) {
  const std::string alg = member(jws.header, "alg").value_or("");
  if (!allowedAlgorithm(alg)) return {SignatureCheck::Invalid, "the token's algorithm " + alg + " is not accepted"};
  // Any crit header is refused, since no critical extension is understood.
  if (jws.header.contains("crit")) return {SignatureCheck::Invalid, "the token names critical header extensions"};
  const auto kid = member(jws.header, "kid");
  const std::string_view kty = keyTypeOf(alg);
  const EVP_MD* md = digestOf(alg);

  std::string sig = jws.signature;
  if (alg == "ES256") {
    auto der = ecdsaDER(jws.signature);
    // The error text names the only case ecdsaDER rejects before conversion, a length other than
    // 64.
    if (!der) return {SignatureCheck::Invalid, "the ES256 signature is not 64 bytes"};
    sig = std::move(*der);
  }

  bool candidate = false;
  for (const auto& k : keys) {
    // With a kid, only keys carrying that exact kid are considered; without one, every key of the
    // matching type and alg is tried in turn.
    if (kid && k.kid != *kid) continue;
    if (kid) {
      // The key of that id decides: its type and its own alg must fit.
      if (k.kty != kty || (!k.alg.empty() && k.alg != alg))
        return {SignatureCheck::Invalid, "the token's algorithm " + alg + " does not fit its key"};
    } else if (k.kty != kty || (!k.alg.empty() && k.alg != alg)) {
      continue;
    }
    candidate = true;
    if (verifyWith(k.key.get(), md, jws.signingInput, sig)) return {SignatureCheck::Valid, ""};
  }
  // UnknownKey, rather than Invalid, means no key even fit the token's kid, type and alg.
  if (!candidate) return {SignatureCheck::UnknownKey, "no signing key fits the token"};
  return {SignatureCheck::Invalid, "the token's signature does not verify"};
}

std::string signJWS(const json& header, std::string_view payload, EVP_PKEY* key) {
  const std::string alg = member(header, "alg").value_or("");
  std::string input = base64URLEncode(header.dump()) + "." + base64URLEncode(payload);
  const EVP_MD* md = digestOf(alg);
  // An alg without a digest yields the signing input plus "." and an empty signature.
  if (!md) return input + ".";
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  size_t len = 0;
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  // OpenSSL produces DER, so ES256 output is converted to the raw 64-byte r||s that
  // verifySignature expects, with each half left-padded to 32 bytes.
  if (alg == "ES256") {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(es);
    sig = raw;
  }
  return input + "." + base64URLEncode(sig);
}

}  // namespace qb::oidc
