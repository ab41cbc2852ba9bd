#include "core/state/selfsigned.hpp"
#include "agent/daemon.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/agent_process.hpp"
#include "core/file_support.hpp"
#include "core/base/log.hpp"
#include "core/options.hpp"
#include "support/log_capture.hpp"

using namespace qb;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

namespace {

using qbtest::modeOf;
using qbtest::slurp;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

CertPtr readCert(const std::string& path) {
  std::string pem = slurp(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr c(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return c;
}

KeyPtr readKey(const std::string& path) {
  std::string pem = slurp(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return k;
}

std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

// The subject alternative names: DNS names and IP addresses as texts.
void altNames(X509* cert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN];
      int len = ASN1_STRING_length(gn->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(gn->d.iPAddress), text, sizeof text);
      ips.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(names);
}

// Runs each test against its own data directory with a captured logger.
class SelfSignedCert : public ::testing::Test {
 public:
  void SetUp() override {
    o_.dataDir = dir_.path();
    logs_.emplace();
  }
  void TearDown() override { logs_.reset(); }
  std::string logs() { return logs_->text(); }
  std::string crt() const { return dir_.file("agent.crt"); }
  std::string key() const { return dir_.file("agent.key"); }

  // Puts a pair valid for the given time into the data directory.
  void plantPair(system_clock::duration left) {
    auto now = system_clock::now();
    auto pair = makeSelfSignedPair("old", {"127.0.0.1"}, now - hours(1), now + left);
    writePEM(crt(), "CERTIFICATE", pair.certDER, 0644);
    writePEM(key(), "EC PRIVATE KEY", pair.keyDER, 0600);
  }

  qbtest::ScratchDir dir_;
  Options o_;  // the options start-up hands over, pointed at the pair
  std::optional<qb::testing::LogCapture> logs_;
};

const char* kGenerated = "generated a self-signed certificate — browsers will warn until you trust or replace it";

}  // namespace

TEST_F(SelfSignedCert, CreatesAServerCertificateInAnEmptyDirectory) {
  ensureSelfSignedCert(o_);
  EXPECT_EQ(o_.tlsCert, crt());
  EXPECT_EQ(o_.tlsKey, key());
  EXPECT_EQ(modeOf(crt()), 0644u);
  EXPECT_EQ(modeOf(key()), 0600u);
  EXPECT_FALSE(fs::exists(crt() + ".tmp"));
  EXPECT_FALSE(fs::exists(key() + ".tmp"));
  EXPECT_TRUE(slurp(crt()).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(slurp(key()).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_NE(logs().find(std::string("level=WARN msg=\"") + kGenerated + "\" cert=" + crt() + " expires="),
            std::string::npos)
      << logs();

  CertPtr cert = readCert(crt());
  ASSERT_TRUE(cert);
  KeyPtr pkey = readKey(key());
  ASSERT_TRUE(pkey);
  EXPECT_EQ(X509_check_private_key(cert.get(), pkey.get()), 1);
  char curve[64] = {};
  size_t curveLen = 0;
  EVP_PKEY_get_utf8_string_param(pkey.get(), "group", curve, sizeof curve, &curveLen);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  std::string host = hostnameOrDefault();
  EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_commonName), host);
  EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_organizationName), "Quillbrace");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  // An end-entity server certificate.
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));

  std::vector<std::string> dns, ips;
  altNames(cert.get(), dns, ips);
  EXPECT_EQ(dns, (std::vector<std::string>{host, host + ".local", "localhost"}));
  EXPECT_EQ(ips, localAddresses());

  // One hour back, two years ahead.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert.get())), 1);
  EXPECT_NEAR(days * 86400 + secs, -3600, 60);
  auto left = certLifetimeLeft(crt());
  EXPECT_GE(left, hours(24 * 729));
  EXPECT_LE(left, hours(24 * 732));
}

TEST_F(SelfSignedCert, NamesAndAddressesFollowTheGivenHost) {
  auto now = system_clock::now();
  auto pair = makeSelfSignedPair("quillbrace", {"127.0.0.1", "::1", "192.0.2.10", "not-an-ip"}, now, now + hours(1));
  writePEM(crt(), "CERTIFICATE", pair.certDER, 0644);
  CertPtr cert = readCert(crt());
  ASSERT_TRUE(cert);
  std::vector<std::string> dns, ips;
  altNames(cert.get(), dns, ips);
  EXPECT_EQ(dns, (std::vector<std::string>{"quillbrace", "quillbrace.local", "localhost"}));
  EXPECT_EQ(ips, (std::vector<std::string>{"127.0.0.1", "::1", "192.0.2.10"}));
  EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_commonName), "quillbrace");
}

TEST_F(SelfSignedCert, LocalAddressesStartWithLoopbackAndListNoOtherLoopback) {
  auto addrs = localAddresses();
  ASSERT_GE(addrs.size(), 2u);
  EXPECT_EQ(addrs[0], "127.0.0.1");
  EXPECT_EQ(addrs[1], "::1");
  for (size_t i = 2; i < addrs.size(); ++i) {
    EXPECT_FALSE(addrs[i].starts_with("127.")) << addrs[i];
    EXPECT_NE(addrs[i], "::1");
  }
  EXPECT_FALSE(hostnameOrDefault().empty());
}

TEST_F(SelfSignedCert, ReusesAPairWithMoreThan30DaysLeft) {
  plantPair(hours(24 * 31));
  const std::string certBefore = slurp(crt()), keyBefore = slurp(key());
  ensureSelfSignedCert(o_);
  EXPECT_EQ(slurp(crt()), certBefore);
  EXPECT_EQ(slurp(key()), keyBefore);
  EXPECT_EQ(o_.tlsCert, crt());
  EXPECT_EQ(o_.tlsKey, key());
  EXPECT_NE(logs().find("level=INFO msg=\"using existing self-signed certificate\" cert=" + crt()), std::string::npos)
      << logs();
  EXPECT_EQ(logs().find("WARN"), std::string::npos) << logs();
}

TEST_F(SelfSignedCert, ReplacesWhatCannotBeReused) {
  struct Case {
    const char* name;
    std::function<void(SelfSignedCert&)> plant;
    std::string firstWarning;  // empty: no warning before the new pair
  };
  for (const auto& c : std::vector<Case>{
           {"29 days left", [](SelfSignedCert& t) { t.plantPair(hours(24 * 29)); },
            "existing self-signed certificate has expired or expires within 30 days; replacing it"},
           {"expired", [](SelfSignedCert& t) { t.plantPair(-hours(1)); },
            "existing self-signed certificate has expired or expires within 30 days; replacing it"},
           {"not PEM",
            [](SelfSignedCert& t) {
              t.plantPair(hours(24 * 400));
              std::ofstream(t.crt(), std::ios::trunc) << "hello\n";
            },
            "existing self-signed certificate is unreadable; replacing it"},
           {"key of another pair",
            [](SelfSignedCert& t) {
              t.plantPair(hours(24 * 400));
              auto now = system_clock::now();
              auto other = makeSelfSignedPair("other", {}, now, now + hours(24 * 400));
              writePEM(t.key(), "EC PRIVATE KEY", other.keyDER, 0600);
            },
            "existing self-signed key is unusable; replacing certificate and key"},
           {"key not PEM",
            [](SelfSignedCert& t) {
              t.plantPair(hours(24 * 400));
              std::ofstream(t.key(), std::ios::trunc) << "garbage";
            },
            "existing self-signed key is unusable; replacing certificate and key"},
           {"key missing",
            [](SelfSignedCert& t) {
              t.plantPair(hours(24 * 400));
              fs::remove(t.key());
            },
            ""},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove(crt());
    fs::remove(key());
    logs_->clear();
    c.plant(*this);
    const std::string certBefore = slurp(crt()), keyBefore = slurp(key());
    ensureSelfSignedCert(o_);
    EXPECT_NE(slurp(crt()), certBefore);
    EXPECT_NE(slurp(key()), keyBefore);
    CertPtr cert = readCert(crt());
    KeyPtr pkey = readKey(key());
    ASSERT_TRUE(cert && pkey);
    EXPECT_EQ(X509_check_private_key(cert.get(), pkey.get()), 1);
    EXPECT_GE(certLifetimeLeft(crt()), hours(24 * 729));
    EXPECT_EQ(modeOf(key()), 0600u);

    std::string text = logs();
    auto generated = text.find(kGenerated);
    ASSERT_NE(generated, std::string::npos) << text;
    if (c.firstWarning.empty()) {
      EXPECT_EQ(text.find("existing self-signed"), std::string::npos) << text;
    } else {
      auto warning = text.find("level=WARN msg=\"" + c.firstWarning + "\"");
      ASSERT_NE(warning, std::string::npos) << text;
      EXPECT_LT(warning, generated);
    }
  }
}

TEST_F(SelfSignedCert, UnreadableCertificateWarningCarriesTheCause) {
  plantPair(hours(24 * 400));
  std::ofstream(crt(), std::ios::trunc) << "no block here\n";
  ensureSelfSignedCert(o_);
  EXPECT_NE(logs().find("cert=" + crt() + " err=\"" + crt() + ": not a PEM certificate\""), std::string::npos)
      << logs();
}

TEST_F(SelfSignedCert, LifetimeOfMissingOrBadFiles) {
  EXPECT_THROW(certLifetimeLeft(crt()), std::runtime_error);
  std::ofstream(crt()) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_THROW(certLifetimeLeft(crt()), std::runtime_error);
  plantPair(-hours(48));
  EXPECT_LT(certLifetimeLeft(crt()), -hours(47));
}

TEST_F(SelfSignedCert, KeyIsWrittenPrivateOverALeftoverTemporaryFile) {
  std::ofstream(key() + ".tmp") << "old";
  ASSERT_EQ(::chmod((key() + ".tmp").c_str(), 0644), 0);
  ensureSelfSignedCert(o_);
  EXPECT_EQ(modeOf(key()), 0600u);
  EXPECT_FALSE(fs::exists(key() + ".tmp"));
}

TEST_F(SelfSignedCert, FailsWhenTheDirectoryIsMissing) {
  o_.dataDir = dir_.file("missing");
  try {
    ensureSelfSignedCert(o_);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "open " + dir_.file("missing/agent.crt.tmp") + ": no such file or directory");
  }
  EXPECT_TRUE(o_.tlsCert.empty());
}

// The daemon makes the pair with --tls-self-signed, reuses it at the next
// start, and ends with status 1 when it cannot be written.
TEST(SelfSignedDaemon, StartUpUsesTheDataDirectoryPair) {
  qbtest::ScratchDir d;
  const std::vector<std::string> base{"--demo", "--addr", "127.0.0.1:0", "--data-dir", d.path()};
  {
    auto args = base;
    args.push_back("--tls-self-signed");
    qbtest::AgentProcess agent(args);
    EXPECT_TRUE(agent.waitFor(kGenerated)) << agent.output();
    agent.signal(SIGTERM);  // may still be starting: then the signal's default action ends it
    int status = agent.wait();
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status << agent.output();
    EXPECT_TRUE(fs::exists(d.file("agent.crt")));
    EXPECT_EQ(modeOf(d.file("agent.key")), 0600u);
  }
  {
    auto args = base;
    args.push_back("--tls-self-signed");
    qbtest::AgentProcess agent(args);
    EXPECT_TRUE(agent.waitFor("msg=\"using existing self-signed certificate\" cert=" + d.file("agent.crt")))
        << agent.output();
    agent.signal(SIGTERM);  // may still be starting: then the signal's default action ends it
    int status = agent.wait();
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status << agent.output();
  }
  fs::remove(d.file("agent.crt"));
  fs::remove(d.file("agent.key"));
  {
    fs::create_directory(d.file("agent.crt.tmp"));
    auto args = base;
    args.push_back("--tls-self-signed");
    auto r = qbtest::runAgent(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("level=ERROR msg=\"cannot create self-signed certificate\" err=\"open " +
                         d.file("agent.crt.tmp") + ": is a directory\""),
              std::string::npos)
        << r.err;
  }
}
