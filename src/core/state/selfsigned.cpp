/*
 * Creates, checks and reuses the agent's self-signed TLS certificate and private key, using
 * OpenSSL wrapped in owning smart pointers. ensureSelfSignedCert reads any existing pair with
 * loadFirstCert and keyProblem and keeps it while it has at least 30 days left. Otherwise it
 * collects the host name and local addresses, has makeSelfSignedPair build a new key and
 * certificate in DER, and writes both as PEM through writePEM. Every OpenSSL failure ends in
 * fail(), which throws std::runtime_error with the newest queued OpenSSL reason and clears the
 * queue so later calls start clean.
 */
#include "core/state/selfsigned.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/base/files.hpp"
#include "core/state/lock_unix.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace qb {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so each alias below releases its
// object with the matching function on every exit path, including throws from fail().
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BCPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS_free>>;
using BitsPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING_free>>;
using EKUPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// The reason of the newest OpenSSL error (the queue is emptied).
std::string sslError() {
  // Only the last error's reason is reported; the rest of the queue is discarded by
  // ERR_clear_error below.
  unsigned long code = ERR_peek_last_error();
  std::string out;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    // A code with no registered reason text is shown in hex, as in "error 0x1e08010c".
    out = reason ? reason : fmt::format("error {:#x}", code);
  } else {
    out = "unknown error";
  }
  ERR_clear_error();
  return out;
}

[[noreturn]] void fail(std::string_view prefix) { throw std::runtime_error(fmt::format("{}: {}", prefix, sslError())); }

std::string readFileOrThrow(const std::string& path) {
  auto data = readFile(path);
  if (!data) throw std::runtime_error(data.error());
  return std::move(*data);
}

// The certificate in the first PEM block of the file, whatever the block's type.
X509Ptr loadFirstCert(const std::string& path) {
  // The whole file is read into memory, and the BIO reads straight from that buffer without
  // copying it, so data must outlive bio.
  std::string data = readFileOrThrow(path);
  BIOPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) fail("read " + path);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // PEM_read_bio allocates name, header and der, and the caller must free them; the block's type
  // name is never checked.
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    throw std::runtime_error(path + ": not a PEM certificate");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_X509 advances the pointer it is given, so a copy is passed and the original der stays
  // available for OPENSSL_free.
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  OPENSSL_free(der);
  if (!cert) fail("x509: malformed certificate");
  return cert;
}

std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) fail("x509: malformed validity");
  // timegm reads the broken-down time as UTC, which matches ASN.1 validity times; mktime would
  // apply the host's offset.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Empty when the key file holds a private key matching cert, else the reason.
std::string keyProblem(const std::string& keyPath, X509* cert) {
  std::string data;
  try {
    // Read failures become a reason string rather than an exception, so the caller can log them
    // and regenerate the pair.
    data = readFileOrThrow(keyPath);
  } catch (const std::exception& e) {
    return e.what();
  }
  BIOPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return keyPath + ": not a PEM private key";
  }
  // Checks that the key is the private half of the certificate's public key, so a key left over
  // from an older pair is rejected.
  if (X509_check_private_key(cert, key.get()) != 1) {
    ERR_clear_error();
    return keyPath + ": the key does not match the certificate";
  }
  return {};
}

bool isIA5(std::string_view s) {
  for (unsigned char c : s) {
    // IA5String is 7-bit ASCII, so any byte of 0x80 or above, such as a UTF-8 host name, cannot be
    // encoded.
    if (c >= 0x80) return false;
  }
  return true;
}

void pushName(GENERAL_NAMES* names, int type, const unsigned char* data, size_t len) {
  // A DNS name is stored as an IA5String; an IP address is stored as raw octets (4 bytes for IPv4,
  // 16 for IPv6).
  ASN1_STRING* value = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  if (!value) fail("create certificate");
  if (ASN1_STRING_set(value, data, static_cast<int>(len)) != 1) {
    ASN1_STRING_free(value);
    fail("create certificate");
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) {
    ASN1_STRING_free(value);
    fail("create certificate");
  }
  // From here gn owns value, so only gn is freed if the push fails; before this point value must
  // be freed on its own.
  GENERAL_NAME_set0_value(gn, type, value);
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    fail("create certificate");
  }
}

void addDNS(GENERAL_NAMES* names, const std::string& dns) {
  if (!isIA5(dns)) {
    throw std::runtime_error("create certificate: " + quote(dns) + " cannot be encoded as an IA5String");
  }
  pushName(names, GEN_DNS, reinterpret_cast<const unsigned char*>(dns.data()), dns.size());
}

void addIP(GENERAL_NAMES* names, const std::string& ip) {
  unsigned char buf[16];
  // Each text is tried as IPv4 and then as IPv6; a text that is neither is skipped without an
  // error.
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    pushName(names, GEN_IPADD, buf, 4);
  } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    pushName(names, GEN_IPADD, buf, 16);
  }
}

template <class T>
void addExt(X509* cert, int nid, T* value, bool critical) {
  // X509V3_ADD_REPLACE replaces an extension with the same nid that is already present instead of
  // adding a second one.
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE) != 1) {
    fail("create certificate");
  }
}

// Copies and frees a DER buffer that an i2d_ function allocated.
std::string takeDER(unsigned char* der, int len) {
  // An empty result means the i2d call failed, and callers treat it that way; nothing is freed in
  // that case.
  if (len <= 0 || !der) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// RFC 3339 to the second in the host's offset ("2027-03-01T09:30:00+01:00").
std::string formatLocalRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  // A zero offset is written as "Z". For -18000 s, sign is '-', 18000/3600 = 5 and 0/60 = 0,
  // giving "-05:00"; for 19800 s the result is "+05:30".
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// The same wall-clock time two calendar years later, in the host's zone.
std::chrono::system_clock::time_point addTwoYears(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // mktime normalises dates that do not exist: 2024-02-29 plus two years becomes 2026-02-29, which
  // is read as 2026-03-01.
  tm.tm_year += 2;
  // -1 lets mktime work out DST for the target date, since it may differ from the DST state of the
  // starting time.
  tm.tm_isdst = -1;
  std::time_t later = std::mktime(&tm);
  // time_t drops sub-second precision, so the fraction is carried over separately.
  auto frac = t - std::chrono::system_clock::from_time_t(secs);
  return std::chrono::system_clock::from_time_t(later) + frac;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string hostnameOrDefault() {
  char buf[256] = {};
  // One byte is held back and buf starts zeroed, so the name stays NUL-terminated even if
  // gethostname truncates it.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "quillbrace";
  return buf;
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> out = {"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  // On failure list stays null, so there is nothing to free.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const in6_addr& addr = in6->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&addr)) continue;
      // Skips IPv4-mapped loopback addresses (::ffff:127.x.y.z); byte 12 is the first byte of the
      // embedded IPv4 address.
      if (IN6_IS_ADDR_V4MAPPED(&addr) && addr.s6_addr[12] == 127) continue;
      if (inet_ntop(AF_INET6, &addr, text, sizeof text)) out.emplace_back(text);
    }
  }
  freeifaddrs(list);
  return out;
}

Duration certLifetimeLeft(const std::string& path) {
  X509Ptr cert = loadFirstCert(path);
  auto notAfter = asn1Time(X509_get0_notAfter(cert.get()));
  return std::chrono::duration_cast<Duration>(notAfter - std::chrono::system_clock::now());
}

void writePEM(const std::string& path, std::string_view type, std::string_view der, mode_t mode) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // An empty header string writes the block with no headers.
  if (!bio || PEM_write_bio(bio.get(), std::string(type).c_str(), "",
                            reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size())) <= 0) {
    fail("encode " + path);
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so it must be used before bio is freed at the end of
  // scope.
  long len = BIO_get_mem_data(bio.get(), &data);
  replaceFile(path, std::string_view(data, static_cast<size_t>(len)), mode);
}

SelfSignedPair makeSelfSignedPair(const std::string& host, const std::vector<std::string>& ips,
                                  std::chrono::system_clock::time_point notBefore,
                                  std::chrono::system_clock::time_point notAfter) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("generate key");

  BNPtr serial(BN_new());
  // 128 random bits; with BN_RAND_TOP_ANY the top bit may be zero, so the serial can come out
  // shorter than 16 bytes.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    fail("generate serial");
  }

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    fail("create certificate");
  }

  NamePtr name(X509_NAME_new());
  auto addEntry = [&](int nid, const std::string& value) {
    if (X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1) {
      fail("create certificate");
    }
  };
  if (!name) fail("create certificate");
  addEntry(NID_organizationName, "Quillbrace");
  addEntry(NID_commonName, host);
  // The subject and issuer are the same name, which is what makes the certificate self-signed.
  if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(notBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(notAfter)) ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    fail("create certificate");
  }

  // An end-entity server certificate: not a CA, signing key only, for TLS servers.
  BCPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) fail("create certificate");
  // The certificate is marked as not a CA, and the extension is critical, so clients must not use
  // it to issue other certificates.
  bc->ca = 0;
  addExt(cert.get(), NID_basic_constraints, bc.get(), true);

  BitsPtr usage(ASN1_BIT_STRING_new());
  // Sets bit 0 only, the digitalSignature bit of keyUsage, which is what an ECDSA TLS server key
  // needs.
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1) fail("create certificate");
  addExt(cert.get(), NID_key_usage, usage.get(), true);

  EKUPtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    fail("create certificate");
  }
  addExt(cert.get(), NID_ext_key_usage, eku.get(), false);

  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) fail("create certificate");
  addDNS(names.get(), host);
  addDNS(names.get(), host + ".local");
  addDNS(names.get(), "localhost");
  // The DNS names come before the IP addresses inside subjectAltName; unparseable IP texts are
  // left out.
  for (const auto& ip : ips) addIP(names.get(), ip);
  addExt(cert.get(), NID_subject_alt_name, names.get(), false);

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("create certificate");

  SelfSignedPair out;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  out.certDER = takeDER(der, len);
  if (out.certDER.empty()) fail("create certificate");
  der = nullptr;
  len = i2d_PrivateKey(key.get(), &der);  // SEC 1 ECPrivateKey for an EC key
  out.keyDER = takeDER(der, len);
  if (out.keyDER.empty()) fail("marshal key");
  // notAfter is read back from the encoded certificate, so it is cut to whole seconds like the
  // file copy.
  out.notAfter = asn1Time(X509_get0_notAfter(cert.get()));
  return out;
}

CertKeyPaths ensureSelfSignedCert(const std::string& dataDir) {
  const std::string certPath = joinPath(dataDir, "agent.crt");
  const std::string keyPath = joinPath(dataDir, "agent.key");
  auto use = [&] { return CertKeyPaths{certPath, keyPath}; };

  // Reuse is only considered when the key file exists; a missing key always leads to a new pair.
  if (exists(keyPath)) {
    X509Ptr cert;
    Duration left{};
    try {
      cert = loadFirstCert(certPath);
      left = std::chrono::duration_cast<Duration>(asn1Time(X509_get0_notAfter(cert.get())) -
                                                  std::chrono::system_clock::now());
    } catch (const std::exception& e) {
      cert.reset();
      log::warn("existing self-signed certificate is unreadable; replacing it",
                {{"cert", certPath}, {"err", e.what()}});
    }
    // 30 days is 720 hours. A certificate that could not be read leaves cert null and falls
    // through to regeneration.
    if (cert && left >= std::chrono::hours(24 * 30)) {
      std::string problem = keyProblem(keyPath, cert.get());
      if (problem.empty()) {
        log::info("using existing self-signed certificate", {{"cert", certPath}});
        return use();
      }
      log::warn("existing self-signed key is unusable; replacing certificate and key",
                {{"key", keyPath}, {"err", problem}});
    } else if (cert) {
      log::warn("existing self-signed certificate has expired or expires within 30 days; replacing it",
                {{"cert", certPath}});
    }
  }

  auto now = std::chrono::system_clock::now();
  // notBefore is set one hour back so that a peer whose clock lags by less than an hour still sees
  // the certificate as valid.
  SelfSignedPair pair = makeSelfSignedPair(hostnameOrDefault(), localAddresses(), now - std::chrono::hours(1),
                                           addTwoYears(now));
  // The certificate is written first, then the key. The key file gets mode 0600, owner-only, while
  // the certificate gets 0644.
  writePEM(certPath, "CERTIFICATE", pair.certDER, 0644);
  writePEM(keyPath, "EC PRIVATE KEY", pair.keyDER, 0600);
  log::warn("generated a self-signed certificate — browsers will warn until you trust or replace it",
            {{"cert", certPath}, {"expires", formatLocalRFC3339(pair.notAfter)}});
  return use();
}

}  // namespace qb
