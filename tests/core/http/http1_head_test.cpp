// The HTTP/1 head reader's test seam against the live request loop: the
// same bytes are refused alike by both, and read alike when they are not.
#include "core/http/http1_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/text.hpp"
#include "core/http/server_internal.hpp"
#include "core/http/server_support.hpp"

namespace {

using qb::http::Request;
using qb::http::ResponseWriter;
using qb::http::detail::readHttp1Head;
using qbtest::RawConn;
using qbtest::TestServer;

TEST(Http1Head, TheSeamRefusesWhatTheLoopRefuses) {
  TestServer s([](ResponseWriter& w, Request& r) { w.write(r.body); });
  const std::string big(qb::http::detail::kHeaderLimit, 'h');
  struct Case {
    std::string name, bytes;
    int refusal;  // the seam's, and the live answer's status (200 when none)
  };
  for (const auto& c : std::vector<Case>{
           {"a request", "POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", 0},
           {"a bad method", "G@T /x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"a field without a colon", "GET /x HTTP/1.1\r\nHost a\r\n\r\n", 400},
           {"fields over the header limit", "GET /x HTTP/1.1\r\nHost: a\r\nX-Pad: " + big + "\r\n\r\n", 431},
           {"a bad chunk", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
           {"a chunk line over its bound",
            "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2;x=" + std::string(5000, 'e') +
                "\r\nhi\r\n0\r\n\r\n",
            400},
           {"a coding before chunked", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
           {"an unmet expectation", "POST /x HTTP/1.1\r\nHost: a\r\nExpect: later\r\nContent-Length: 2\r\n\r\nhi", 417},
       }) {
    auto head = readHttp1Head(c.bytes, 4096);
    EXPECT_EQ(head.refusal, c.refusal) << c.name;
    EXPECT_EQ(qbtest::statusOf(s.port(), c.bytes), c.refusal ? c.refusal : 200) << c.name;
    if (c.refusal == 0) {
      EXPECT_TRUE(head.done) << c.name;
      EXPECT_EQ(head.body, "hi") << c.name;
    }
  }
}

// Within a small request budget the seam refuses what the loop refuses: a
// body whose storage the budget has no room for is refused before it is
// read.
TEST(Http1Head, TheSeamRefusesWhatTheBudgetRefuses) {
  qb::http::ServerConfig cfg;
  cfg.maxBufferedRequestBytes = 20 << 10;
  TestServer s([](ResponseWriter& w, Request& r) { w.write(r.body); }, cfg);
  const auto post = [](size_t n) {
    return "POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'b');
  };
  struct Case {
    std::string name, bytes;
    int refusal;  // the seam's, and the live answer's status (200 when none)
  };
  for (const auto& c :
       std::vector<Case>{{"a body within the budget", post(1000), 0}, {"a body over the budget", post(30000), 503}}) {
    auto head = readHttp1Head(c.bytes, cfg.maxBodyBytes, cfg.maxBufferedRequestBytes);
    EXPECT_EQ(head.refusal, c.refusal) << c.name;
    EXPECT_EQ(qbtest::statusOf(s.port(), c.bytes), c.refusal ? c.refusal : 200) << c.name;
    EXPECT_EQ(head.done, c.refusal == 0) << c.name;
  }
}

}  // namespace
