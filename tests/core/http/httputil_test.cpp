/*
 * Tests the handler helpers: JSON and error answers written to a RecordingWriter, reading a config
 * path from the query, and choosing the client address, all on requests built by makeRequest. The
 * JSON cases fix the exact body bytes, including key order, escaping and the trailing newline. The
 * path cases show when the parameter is read as a JSON list of strings and when it falls back to
 * splitting on slashes. The address cases show when a forwarded header is believed and how the
 * port and IPv6 brackets are stripped from the connection address.
 */
#include "core/http/httputil.hpp"

#include <gtest/gtest.h>

#include "core/http/frame_support.hpp"

using namespace qb;
using qb::testing::makeRequest;

TEST(WriteJSON, WireFormAndStatus) {
  {
    http::RecordingWriter w;
    // A plain json object comes out with sorted keys ("a" before "b"), and non-ASCII text stays as
    // UTF-8 rather than being escaped.
    writeJSON(w, json{{"b", "em — dash"}, {"a", 1}});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.sentHeaders.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"a\":1,\"b\":\"em — dash\"}\n");
  }
  {
    http::RecordingWriter w;
    writeError(w, 400, "bad <b>input</b> & more");
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.sentHeaders.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"error\":\"bad \\u003cb\\u003einput\\u003c/b\\u003e \\u0026 more\"}\n");
  }
  {
    http::RecordingWriter w;
    // When arguments are given, the message is a format string and {} is replaced.
    writeError(w, 502, "interfaces: {} ({})", "router said no", 7);
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.body, "{\"error\":\"interfaces: router said no (7)\"}\n");
  }
  {
    http::RecordingWriter w;
    std::string text = "braces {} stay as they are";
    // With no arguments the text is used as it is, so its braces survive.
    writeError(w, 409, text);
    EXPECT_EQ(w.body, "{\"error\":\"braces {} stay as they are\"}\n");
  }
  {
    http::RecordingWriter w;
    ordered_json rec;
    rec["z"] = 1;
    rec["a"] = 2;
    writeStatus(w, 201, rec);
    EXPECT_EQ(w.status, 201);
    EXPECT_EQ(w.body, "{\"z\":1,\"a\":2}\n") << "typed records keep their order";
  }
}

TEST(ParsePathParam, JSONListOrSlashes) {
  using Words = std::vector<std::string>;
  // Empty segments from leading, trailing or doubled slashes are dropped. A JSON array, after
  // trimming surrounding spaces, is taken when every element is a string or null. Empty strings
  // and nulls are skipped. Broken JSON, numbers, or text after the closing bracket fall back to
  // slash splitting, which is why "[\"a/b\"]x" splits at its slash. Only the first path parameter
  // counts.
  for (const auto& [query, want] : std::vector<std::pair<std::string, Words>>{
           {"path=interfaces/ethernet/eth0", {"interfaces", "ethernet", "eth0"}},
           {"path=/interfaces//ethernet/", {"interfaces", "ethernet"}},
           {"path=" + http::queryEscape(R"(["service","ssh/x","port 22"])"), {"service", "ssh/x", "port 22"}},
           {"path=" + http::queryEscape(R"( ["a",""] )"), {"a"}},
           {"path=" + http::queryEscape(R"(["a",null])"), {"a"}},
           {"path=" + http::queryEscape("[broken"), {"[broken"}},
           {"path=" + http::queryEscape("[1,2]"), {"[1,2]"}},
           {"path=" + http::queryEscape("[\"a/b\"]x"), {"[\"a", "b\"]x"}},
           {"path=", {}},
           {"other=1", {}},
           {"path=a&path=b", {"a"}},
       }) {
    auto r = makeRequest("GET", "/api/config?" + query);
    EXPECT_EQ(parsePathParam(r), want) << query;
  }
}

TEST(ClientIP, ConnectionAddressOrTrustedProxyHeader) {
  struct Case {
    bool trust;
    std::string remote;
    std::vector<std::string> forwarded;
    std::string want;
  };
  // With trust, the last entry of all X-Forwarded-For lines joined in order wins. An empty last
  // entry falls back to the connection address. Without trust, the connection address is used with
  // its port and IPv6 brackets removed. An address without a port, or one that is not an IP at
  // all, comes back unchanged.
  for (const auto& c : std::vector<Case>{
           {true, "127.0.0.1:5000", {"10.0.0.1, 192.0.2.7"}, "192.0.2.7"},
           {false, "127.0.0.1:5000", {"10.0.0.1, 192.0.2.7"}, "127.0.0.1"},
           // Every line counts, joined in order: a line the client sent first cannot win.
           {true, "127.0.0.1:5000", {"198.51.100.4", "203.0.113.9"}, "203.0.113.9"},
           {true, "127.0.0.1:5000", {"10.0.0.1, "}, "127.0.0.1"},
           {true, "127.0.0.1:5000", {""}, "127.0.0.1"},
           {true, "[::1]:5000", {}, "::1"},
           {false, "[fe80::1%lo]:80", {}, "fe80::1%lo"},
           {false, "::1", {}, "::1"},
           {false, "pipe", {}, "pipe"},
       }) {
    auto r = makeRequest("GET", "/", c.remote);
    r.trustProxy = c.trust;
    for (const auto& f : c.forwarded) r.headers.add("X-Forwarded-For", f);
    EXPECT_EQ(clientIP(r), c.want) << c.remote;
  }
}
