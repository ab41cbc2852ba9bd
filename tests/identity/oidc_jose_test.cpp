// ID-token signatures on OpenSSL: the four accepted algorithms verify, and
// every other algorithm, a mismatch of algorithm and key, a tampered token
// and a key the set does not hold are refused.
#include <gtest/gtest.h>

#include "identity/oidc_jose.hpp"
#include "oidc_support.hpp"

namespace qb::testing {
namespace {

using oidc::SignatureCheck;

TEST(JOSE, Base64URLRoundTripsAndRefusesOtherAlphabets) {
  // The cases include the empty string, all three remainder lengths and bytes with NUL and high
  // values. Encoding never pads.
  for (std::string bytes :
       {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\xfe\xfd\x00", 4)}) {
    auto text = oidc::base64URLEncode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(oidc::base64URLDecode(text), bytes);
  }
  // "-" and "_" stand where standard base64 has "+" and "/".
  EXPECT_EQ(oidc::base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(oidc::base64URLDecode("Zm9v+"), std::nullopt);
  // The strict decoder refuses padding, and base64URLDecodePadded is the variant that accepts it.
  EXPECT_EQ(oidc::base64URLDecode("Zg=="), std::nullopt);
  EXPECT_EQ(oidc::base64URLDecodePadded("Zg=="), "f");
  EXPECT_EQ(oidc::base64Encode("ab?"), "YWI/");
  // RFC 7636 appendix B.
  EXPECT_EQ(oidc::pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(JOSE, VerifiesTheFourAlgorithmsAndRefusesEverythingElse) {
  auto rsa = rsaKey();
  auto ec = ecKey();
  auto other = rsaKey();
  auto set = oidc::parseKeySet(json{{"keys", json::array({publicJWK(rsa.get(), "r"),
                                                          publicJWK(ec.get(), "e"),
                                                          {{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", "h"}}})}}
                                   .dump());
  ASSERT_TRUE(set.ok()) << set.error();
  const auto& keys = *set;
  // The "oct" entry is dropped when parsing, so only the RSA and EC keys can verify.
  ASSERT_EQ(keys.size(), 2u);  // the symmetric key is no signing key for us
  const std::string payload = R"({"sub":"x"})";
  auto sign = [&](EVP_PKEY* k, const std::string& kid, const std::string& alg) {
    json h = {{"alg", alg}};
    // An empty kid leaves the header without one, so the verifier must choose a key by type.
    if (!kid.empty()) h["kid"] = kid;
    return oidc::signJWS(h, payload, k);
  };
  auto tamper = [](std::string t) {
    auto dot = t.find('.');
    // Two characters past the first dot lie inside the payload. Swapping 'e' and 'f' alters it
    // while staying within the base64url alphabet.
    t[dot + 2] = t[dot + 2] == 'e' ? 'f' : 'e';
    return t;
  };
  struct Case {
    std::string name;
    std::string token;
    SignatureCheck want;
  } cases[] = {
      {"RS256", sign(rsa.get(), "r", "RS256"), SignatureCheck::Valid},
      {"RS384", sign(rsa.get(), "r", "RS384"), SignatureCheck::Valid},
      {"RS512", sign(rsa.get(), "r", "RS512"), SignatureCheck::Valid},
      {"ES256", sign(ec.get(), "e", "ES256"), SignatureCheck::Valid},
      {"no kid: a key of the right type", sign(ec.get(), "", "ES256"), SignatureCheck::Valid},
      {"tampered payload", tamper(sign(rsa.get(), "r", "RS256")), SignatureCheck::Invalid},
      {"another key under the same kid", sign(other.get(), "r", "RS256"), SignatureCheck::Invalid},
      {"unknown kid", sign(rsa.get(), "zz", "RS256"), SignatureCheck::UnknownKey},
      {"RS256 naming the EC key", sign(rsa.get(), "e", "RS256"), SignatureCheck::Invalid},
      {"ES256 naming the RSA key", sign(ec.get(), "r", "ES256"), SignatureCheck::Invalid},
      {"none", oidc::base64URLEncode(R"({"alg":"none"})") + "." + oidc::base64URLEncode(payload) + ".",
       SignatureCheck::Invalid},
      {"HS256", oidc::base64URLEncode(R"({"alg":"HS256","kid":"h"})") + "." + oidc::base64URLEncode(payload) + ".AAAA",
       SignatureCheck::Invalid},
      {"PS256", oidc::base64URLEncode(R"({"alg":"PS256","kid":"r"})") + "." + oidc::base64URLEncode(payload) + ".AAAA",
       SignatureCheck::Invalid},
      {"ES384", oidc::base64URLEncode(R"({"alg":"ES384","kid":"e"})") + "." + oidc::base64URLEncode(payload) + ".AAAA",
       SignatureCheck::Invalid},
      {"critical extension",
       oidc::signJWS({{"alg", "RS256"}, {"kid", "r"}, {"crit", json::array({"exp"})}}, payload, rsa.get()),
       SignatureCheck::Invalid},
  };
  for (const auto& c : cases) {
    auto jws = oidc::splitJWS(c.token);
    ASSERT_TRUE(jws) << c.name;
    EXPECT_EQ(oidc::verifySignature(*jws, keys).check, c.want) << c.name;
  }
  // Exactly three parts are needed, and the header must decode to a JSON object.
  EXPECT_FALSE(oidc::splitJWS("a.b"));
  EXPECT_FALSE(oidc::splitJWS("a.b.c.d"));
  EXPECT_FALSE(oidc::splitJWS(oidc::base64URLEncode("[1]") + ".e30.AA"));
}

// Entries are skipped when they are a 1024-bit RSA key, an EC point moved off its curve, a key
// marked for encryption, a P-256 key relabelled P-384, or not an object at all. Only "good"
// remains. A document that is not an object with a keys array fails as a whole.
TEST(JOSE, KeySetsSkipKeysThatCannotSign) {
  auto rsa = rsaKey();
  auto small = rsaKey(1024);
  auto ec = ecKey();
  auto offCurve = publicJWK(ec.get(), "bad");
  offCurve["y"] = oidc::base64URLEncode(std::string(32, '\x01'));
  auto enc = publicJWK(rsa.get(), "enc");
  enc["use"] = "enc";
  auto p384 = publicJWK(ec.get(), "p384");
  p384["crv"] = "P-384";
  auto set = oidc::parseKeySet(json{
      {"keys", json::array({publicJWK(small.get(), "small"), offCurve, enc, p384, 7, publicJWK(rsa.get(), "good")})}}
                                   .dump());
  ASSERT_TRUE(set.ok()) << set.error();
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ((*set)[0].kid, "good");
  EXPECT_FALSE(oidc::parseKeySet("[]").ok());
  EXPECT_FALSE(oidc::parseKeySet("{\"keys\": 3}").ok());
}

}  // namespace
}  // namespace qb::testing
