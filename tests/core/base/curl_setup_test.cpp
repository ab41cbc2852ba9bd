/*
 * Checks that setupCurl's shared options hold on a real loopback exchange: redirects come back
 * unfollowed, a large POST goes without an Expect header, proxies named by the environment are
 * ignored, other schemes are refused, and the time-out ends a silent peer. Each case drives one
 * easy handle against a one-request server. It records curl's code, the status and any redirect
 * URL in an Outcome. It then hands the raw request the server received to the case's own check.
 */
#include "core/base/curl_setup.hpp"

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback.hpp"

namespace qb {
namespace {

using qbtest::OneRequestServer;

// Write callback that appends each chunk to the std::string passed as user data. It returns the
// full byte count, since curl treats any shorter return as a write error.
size_t keep(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string redirect;
};

TEST(CurlSetup, SharedOptionsHoldForEveryRequest) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    std::string answer;
    CurlSettings settings;
    // Sent with CURLOPT_POSTFIELDS and an explicit size, so the 4096-byte body goes out whole.
    std::string body;    // a POST when not empty
    std::string scheme;  // replaces the server's URL when not empty
    CURLcode code;
    long status;
    std::function<void(const std::string& request, const Outcome& out)> check;
  };
  // The redirect's Location points at port 1, and the proxy variables set below point there too,
  // so following either would fail the request instead of giving 302 or 200.
  const Case cases[] = {
      {"a redirect comes back as the answer",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n", CurlSettings{}, "",
       "", CURLE_OK, 302,
       [](const std::string&, const Outcome& out) { EXPECT_EQ(out.redirect, "http://127.0.0.1:1/elsewhere"); }},
      {"a large POST sends no Expect header", ok, CurlSettings{}, std::string(4096, 'a'), "", CURLE_OK, 200,
       [](const std::string& request, const Outcome&) {
         EXPECT_EQ(request.find("Expect:"), std::string::npos) << request.substr(0, 400);
         EXPECT_NE(request.find(std::string(4096, 'a')), std::string::npos);
       }},
      {"a proxy named by the environment is not used", ok, CurlSettings{}, "", "", CURLE_OK, 200,
       [](const std::string& request, const Outcome&) { EXPECT_TRUE(request.starts_with("GET /x ")) << request; }},
      {"other protocols are refused", ok, CurlSettings{}, "", "file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL, 0,
       nullptr},
      {"the time-out bounds a silent peer", "", CurlSettings{.timeout = std::chrono::milliseconds(200)}, "", "",
       CURLE_OPERATION_TIMEDOUT, 0, nullptr},
  };
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // A used proxy would turn the request line into the absolute form with the full URL, so the
  // check on "GET /x " fails if either variable is honoured.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    std::string request;
    {
      OneRequestServer server(c.answer);
      CURL* h = curl_easy_init();
      ASSERT_NE(h, nullptr);
      setupCurl(h, c.settings);
      CurlHeaders headers;
      // A non-empty scheme replaces the loopback URL entirely, as in the file case where the
      // server gets no request.
      std::string url = c.scheme.empty() ? server.url("/x") : c.scheme;
      std::string got;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
      if (!c.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
      }
      out.code = curl_easy_perform(h);
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
      char* location = nullptr;
      // The redirect URL is kept only when curl reports one; a NULL pointer means the answer named
      // none.
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) out.redirect = location;
      curl_easy_cleanup(h);
      // Taken after the handle is cleaned up, so the bytes checked are all the handle sent.
      request = server.finish();
    }
    EXPECT_EQ(out.code, c.code) << curl_easy_strerror(out.code);
    EXPECT_EQ(out.status, c.status);
    if (c.check) c.check(request, out);
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
}

}  // namespace
}  // namespace qb
