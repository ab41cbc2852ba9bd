// The one test certificate of the suite: a server certificate for
// localhost and 127.0.0.1 with its key as PEM files, valid from an hour ago
// for a day. Self-signed (made by the agent's own maker, so that a client
// trusts the certificate itself), or issued by a fresh CA of its own for the
// tests of a client that is given a CA bundle; every value has its own key
// and, when issued, its own CA. Not thread-safe; any thread may use a value
// it holds.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/file_support.hpp"
#include "core/http/server.hpp"
#include "core/state/selfsigned.hpp"

namespace qbtest {

// Writes a fresh self-signed certificate and its key to these paths.
inline void writeTestCert(const std::string& certFile, const std::string& keyFile) {
  auto now = std::chrono::system_clock::now();
  auto pair = qb::makeSelfSignedPair("localhost", {"127.0.0.1"}, now - std::chrono::hours(1),
                                     now + std::chrono::hours(24));
  qb::writePEM(certFile, "CERTIFICATE", pair.certDER, 0644);
  qb::writePEM(keyFile, "EC PRIVATE KEY", pair.keyDER, 0600);
}

class TestCert {
 public:
  enum class Issuer { Self, TestCA };

  explicit TestCert(Issuer issuer = Issuer::Self) : issued_(issuer == Issuer::TestCA) {
    if (issued_) writeIssued();
    else writeTestCert(cert(), key());
  }

  std::string cert() const { return dir.file("test.crt"); }
  std::string key() const { return dir.file("test.key"); }
  // What a client trusts to reach a server of this certificate: the CA's
  // certificate, or the certificate itself when self-signed.
  std::string ca() const { return issued_ ? dir.file("ca.crt") : cert(); }
  // cfg serving TLS with this certificate.
  qb::http::ServerConfig tls(qb::http::ServerConfig cfg = {}) const {
    cfg.certFile = cert();
    cfg.keyFile = key();
    return cfg;
  }

  ScratchDir dir;

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

  void writeIssued() const {
    Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free), leafKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!caKey || !leafKey) throw std::runtime_error("test certificate: no key");
    Cert caCert = make(caKey.get(), caKey.get(), nullptr, "quillbrace test CA", true);
    Cert leaf = make(leafKey.get(), caKey.get(), caCert.get(), "127.0.0.1", false);
    writeFile(ca(), [&](FILE* f) { return PEM_write_X509(f, caCert.get()); });
    writeFile(cert(), [&](FILE* f) { return PEM_write_X509(f, leaf.get()); });
    writeFile(key(),
              [&](FILE* f) { return PEM_write_PrivateKey(f, leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  }

  static Cert make(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool isCA) {
    Cert x(X509_new(), X509_free);
    X509_set_version(x.get(), 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x.get(), ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (isCA) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
      add(NID_ext_key_usage, "serverAuth");
    }
    if (X509_sign(x.get(), signer, EVP_sha256()) == 0) throw std::runtime_error("test certificate: not signed");
    return x;
  }

  template <class F>
  static void writeFile(const std::string& path, F write) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("test certificate: cannot write " + path);
    bool ok = write(f) == 1;
    std::fclose(f);
    if (!ok) throw std::runtime_error("test certificate: cannot write " + path);
  }

  bool issued_;
};

}  // namespace qbtest
