// A TLS connection that has gone idle, and so holds no read or write buffer
// (over HTTP/2 not even its session's output buffer), answers its next
// request at once and correctly: over HTTP/1.1 and HTTP/2, for requests of
// one small record, of many full records, and of a record that arrives in
// pieces.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http/curl_support.hpp"
#include "core/http/h2.hpp"
#include "core/http/server.hpp"
#include "core/http/server_support.hpp"

using namespace std::chrono_literals;
using qb::http::Handler;
using qb::http::Request;
using qb::http::ResponseWriter;
using qbtest::TestCert;
using qbtest::TestServer;

namespace {

// Answers with the path, the bytes of the body and the bytes of X-Pad.
Handler echo() {
  return [](ResponseWriter& w, Request& r) {
    w.write(r.path + " body=" + std::to_string(r.body.size()) +
            " pad=" + std::to_string(r.headers.get("X-Pad").size()));
  };
}

struct Ask {
  const char* name;
  std::string path;
  size_t body;  // bytes POSTed; 0: a GET
  size_t pad;   // bytes of an X-Pad field
};

const std::vector<Ask> kAsks{
    {"one small record", "/small", 0, 0},
    {"a head larger than a record", "/head", 0, 24 * 1024},
    {"a body of many full records", "/body", 300 * 1024, 0},
};

std::string expected(const Ask& a) {
  return a.path + " body=" + std::to_string(a.body) + " pad=" + std::to_string(a.pad);
}

// Waits until the server holds nothing for a request and, over HTTP/2,
// until the session's output buffer has gone back.
void awaitIdle(qb::http::Server& s, bool h2) {
  EXPECT_TRUE(qbtest::eventually([&] { return s.heldRequestBytes() == 0; }));
  if (h2) {
    EXPECT_TRUE(qbtest::eventually([] { return qb::http::h2::heldOutputBytes() == 0; }));
  }
}

}  // namespace

TEST(TlsIdleWake, AnIdleConnectionAnswersItsNextRequestAtOnce) {
  TestCert cert;
  TestServer s(echo(), cert.tls());
  for (long version : {CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2TLS}) {
    const bool h2 = version == CURL_HTTP_VERSION_2TLS;
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    long opened = 0;
    for (int round = 0; round < 2; ++round) {
      for (const auto& a : kAsks) {
        SCOPED_TRACE(a.name);
        std::string got, body(a.body, 'b');
        curl_slist* fields = nullptr;
        if (a.pad > 0) fields = curl_slist_append(fields, ("X-Pad: " + std::string(a.pad, 'p')).c_str());
        qbtest::setTransfer(h, s.url(a.path), version, cert.cert(), 20000L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, qbtest::collectBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
        if (a.body > 0) {
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else {
          curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
        curl_slist_free_all(fields);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        long status = 0, used = 0, n = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &used);
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &n);
        opened += n;
        EXPECT_EQ(status, 200);
        EXPECT_EQ(used, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
        EXPECT_EQ(got, expected(a));
        awaitIdle(s.server(), h2);
      }
    }
    EXPECT_EQ(opened, 1);  // every request on the one connection, each after it went idle
    curl_easy_cleanup(h);
  }
}

// A blocking TLS client whose records can be sent in pieces: past the
// hand-shake its output goes to memory, and the test decides when each
// byte reaches the socket.
class PieceClient {
 public:
  explicit PieceClient(uint16_t port) : ctx_(SSL_CTX_new(TLS_client_method())) {
    fd_ = qbtest::connectLoopback(port, [](int fd) {
      timeval tv{10, 0};  // a broken server fails the test instead of hanging it
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    });
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    out_ = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl_, out_);  // reads stay on the socket (SSL_set_fd gave each side a reference)
  }
  ~PieceClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The ciphertext of s, one record, not yet sent.
  std::string seal(const std::string& s) {
    size_t n = 0;
    if (SSL_write_ex(ssl_, s.data(), s.size(), &n) != 1) return {};
    char* p = nullptr;
    long len = BIO_get_mem_data(out_, &p);
    std::string sealed(p, static_cast<size_t>(len));
    (void)BIO_reset(out_);
    return sealed;
  }
  int fd() const { return fd_; }
  // Reads until the answer's body ends with tail.
  std::string readUntil(const std::string& tail) {
    std::string got;
    char buf[4096];
    while (got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail) != 0) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) break;
      got.append(buf, n);
    }
    return got;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* out_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// Over HTTP/1.1, the bytes of one record arriving in pieces after the
// connection went idle, each piece after the server's read found the
// socket empty: the request is answered once the record is whole.
TEST(TlsIdleWake, ARecordArrivingInPiecesAfterAnIdleSpellIsAnswered) {
  TestCert cert;
  TestServer s(echo(), cert.tls());
  PieceClient c(s.port());
  ASSERT_TRUE(c.ok());
  const std::vector<std::vector<size_t>> cuts{{3}, {5}, {1, 2, 3}, {40, 41}};
  int i = 0;
  for (const auto& at : cuts) {
    SCOPED_TRACE(i);
    const std::string path = "/piece" + std::to_string(i++);
    const std::string record = c.seal("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_GT(record.size(), at.back());
    awaitIdle(s.server(), false);
    size_t from = 0;
    for (size_t cut : at) {
      qbtest::sendAll(c.fd(), std::string_view(record).substr(from, cut - from));
      from = cut;
      std::this_thread::sleep_for(30ms);  // the server reads this piece and waits for the rest
    }
    qbtest::sendAll(c.fd(), std::string_view(record).substr(from));
    const std::string want = path + " body=0 pad=0";
    std::string got = c.readUntil(want);
    EXPECT_TRUE(got.rfind("HTTP/1.1 200", 0) == 0) << got;
    EXPECT_TRUE(got.size() >= want.size() && got.compare(got.size() - want.size(), want.size(), want) == 0) << got;
  }
}
