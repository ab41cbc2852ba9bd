/*
 * Exercises spaHandler, which serves a UI directory as a single-page app: files that exist come
 * back with their own type, unknown paths get the index, and misses under /assets/ get a 404.
 * Every request goes through the fixture's get(), which builds a fresh handler over the directory
 * and records the answer in a RecordingWriter. The cases cover the file server's canonical
 * redirects, listings of directories without an index, conditional and range requests against one
 * fixed modification time, and HEAD. The date and content-type helpers are also checked on their
 * own.
 */
#include "core/file_support.hpp"
#include "core/http/spa.hpp"
#include "core/http/http_wire.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/http/frame_support.hpp"

using namespace qb;
using qb::testing::makeRequest;
namespace fs = std::filesystem;

namespace {

// A UI directory inside a scratch directory that also holds a file the UI
// must never give away.
class UIDir : public ::testing::Test {
 protected:
  // secret.txt sits beside ui, not inside it, so any path that climbs out of ui would expose its
  // contents.
  void SetUp() override {
    scratchDir_ = std::make_unique<qbtest::ScratchDir>("qb-spa");
    scratch = scratchDir_->path();
    ui = scratch / "ui";
    fs::create_directories(ui / "assets" / "fonts");
    fs::create_directories(ui / "docs");
    put(scratch / "secret.txt", "top secret");
    put(ui / "index.html", "<!doctype html><title>app</title>");
    put(ui / "assets" / "app.js", "console.log('hi')");
    put(ui / "assets" / "fonts" / "a.woff2", "woff");
    // The ampersand tests that a listing escapes the link text (b&amp;c.css) while keeping the
    // href raw.
    put(ui / "assets" / "b&c.css", "body{}");
    // The length argument keeps the embedded zero bytes, which the one-argument string constructor
    // would stop at.
    put(ui / "favicon.ico", std::string("\0\0\1\0icon", 8));
    put(ui / "data.bin", std::string("\x01\x02\x03\x04", 4));
    // Has no extension, yet is expected as text/plain, while contentTypeByExtension gives "" for
    // such names.
    put(ui / "notes", "plain words");
    put(ui / "docs" / "guide.txt", "0123456789");
    // A fixed modification time, for the conditional requests.
    for (auto& p : fs::recursive_directory_iterator(scratch)) setMtime(p.path());
    setMtime(ui);
  }
  void TearDown() override { scratchDir_.reset(); }

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next put or setMtime.
  static void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  // Sets both the access time and the modification time to kMtime.
  static void setMtime(const fs::path& p) {
    struct utimbuf t {
      kMtime, kMtime
    };
    ::utime(p.c_str(), &t);
  }

  // Building the handler per call lets a test change the directory after SetUp (as the
  // missing-index test does) and have the next request see it. Headers are added in the order
  // given.
  http::RecordingWriter get(const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers = {},
                            const std::string& method = "GET") {
    spaHandler h(ui.string());
    auto r = makeRequest(method, target);
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    http::RecordingWriter w;
    h.ServeHTTP(w, r);
    return w;
  }

  static constexpr time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  fs::path scratch, ui;
  std::unique_ptr<qbtest::ScratchDir> scratchDir_;
};

// Must match the index.html written in SetUp; every fallback case compares its body with it.
const std::string kIndex = "<!doctype html><title>app</title>";

}  // namespace

TEST_F(UIDir, ServesFilesAndFallsBackToTheIndex) {
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
    std::string location;
  };
  const std::string notFound = "404 page not found\n";
  // "/docs" has no index.html but still falls back to the index, unlike "/assets/", which lists.
  // "/%2e%2e/secret.txt" stays inside ui, finds nothing and gets the index; under /assets/ the
  // same climb ends at 404. "/assets/%2E%2E/favicon.ico" resolves to ui/favicon.ico.
  for (const auto& c : std::vector<Case>{
           {"/", 200, kIndex, "text/html; charset=utf-8", ""},
           {"/settings/users", 200, kIndex, "text/html; charset=utf-8", ""},
           {"/api/nothing", 200, kIndex, "text/html; charset=utf-8", ""},
           {"/docs", 200, kIndex, "text/html; charset=utf-8", ""},
           {"/docs/", 200, kIndex, "text/html; charset=utf-8", ""},
           {"/docs/guide.txt", 200, "0123456789", "text/plain; charset=utf-8", ""},
           {"/favicon.ico", 200, std::string("\0\0\1\0icon", 8), "image/vnd.microsoft.icon", ""},
           {"/assets/app.js", 200, "console.log('hi')", "text/javascript; charset=utf-8", ""},
           {"/assets/fonts/a.woff2", 200, "woff", "font/woff2", ""},
           {"/data.bin", 200, std::string("\x01\x02\x03\x04", 4), "application/octet-stream", ""},
           {"/notes", 200, "plain words", "text/plain; charset=utf-8", ""},
           // no fallback under /assets/
           {"/assets/missing.js", 404, notFound, "text/plain; charset=utf-8", ""},
           {"/assets/app.js/x", 404, notFound, "text/plain; charset=utf-8", ""},
           // canonical forms of the file server
           {"/assets/fonts", 301, "", "", "fonts/"},
           {"/assets/app.js/", 301, "", "", "../app.js"},
           {"/index.html", 301, "", "", "./"},
           // encoded dot segments stay inside the UI directory
           {"/%2e%2e/secret.txt", 200, kIndex, "text/html; charset=utf-8", ""},
           {"/assets/%2e%2e/%2e%2e/secret.txt", 404, notFound, "text/plain; charset=utf-8", ""},
           {"/assets/%2E%2E/favicon.ico", 200, std::string("\0\0\1\0icon", 8), "image/vnd.microsoft.icon", ""},
           {"/favicon.ico%00.png", 200, kIndex, "text/html; charset=utf-8", ""},
       }) {
    auto w = get(c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    // Redirect cases give no type, so their Content-Type goes unchecked.
    if (!c.type.empty()) {
      EXPECT_EQ(w.sentHeaders.get("Content-Type"), c.type) << c.target;
    }
    // Always compared: an empty expected location asserts that no redirect was sent.
    EXPECT_EQ(w.sentHeaders.get("Location"), c.location) << c.target;
  }
}

TEST_F(UIDir, ListsADirectoryWithoutIndex) {
  auto w = get("/assets/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/html; charset=utf-8");
  // Entries appear in name order, and the directory carries a trailing slash in both href and
  // text.
  EXPECT_EQ(w.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"app.js\">app.js</a>\n"
            "<a href=\"b&c.css\">b&amp;c.css</a>\n"
            "<a href=\"fonts/\">fonts/</a>\n"
            "</pre>\n");
}

TEST_F(UIDir, WithoutIndexEveryFallbackIsNotFound) {
  fs::remove(ui / "index.html");
  // Even "/docs", which fell back to the index before, is now a plain 404.
  for (const std::string target : {"/anything", "/docs", "/api/nothing"}) {
    auto w = get(target);
    EXPECT_EQ(w.status, 404) << target;
    EXPECT_EQ(w.body, "404 page not found\n") << target;
  }
  // "/" lists the directory instead
  auto w = get("/");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("<a href=\"favicon.ico\">favicon.ico</a>"), std::string::npos);
}

TEST_F(UIDir, ConditionalRequests) {
  const std::string lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // If-Modified-Since at or after kMtime gives 304 and one second earlier gives 200, in all three
  // date formats. An unparseable date is ignored. A present If-None-Match makes If-Modified-Since
  // ignored, so a non-matching tag beside a matching date still gives 200.
  for (const auto& c : std::vector<Case>{
           {"/docs/guide.txt", {}, 200, "0123456789"},
           {"/docs/guide.txt", {{"If-Modified-Since", lastModified}}, 304, ""},
           {"/docs/guide.txt", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304, ""},
           {"/docs/guide.txt", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "0123456789"},
           {"/docs/guide.txt", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, ""},
           {"/docs/guide.txt", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, ""},
           {"/docs/guide.txt", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789"},
           {"/docs/guide.txt", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412, ""},
           {"/docs/guide.txt", {{"If-Unmodified-Since", lastModified}}, 200, "0123456789"},
           {"/docs/guide.txt", {{"If-None-Match", "*"}}, 304, ""},
           {"/docs/guide.txt", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", lastModified}}, 200, "0123456789"},
           {"/docs/guide.txt", {{"If-Match", "\"abc\""}}, 412, ""},
           // the index served for an unknown path is conditional too
           {"/some/page", {{"If-Modified-Since", lastModified}}, 304, ""},
       }) {
    auto w = get(c.target, c.headers);
    // Only the first header labels a failure; an empty label means no headers.
    std::string name = c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(w.status, c.status) << name;
    EXPECT_EQ(w.body, c.body) << name;
    // Last-Modified is sent on 304 as well as 200, but a 304 carries no Content-Type.
    if (c.status == 200 || c.status == 304) {
      EXPECT_EQ(w.sentHeaders.get("Last-Modified"), lastModified) << name;
    }
    if (c.status == 304) {
      EXPECT_EQ(w.sentHeaders.get("Content-Type"), "") << name;
    }
  }
}

TEST_F(UIDir, RangeRequests) {
  struct Case {
    std::string range;
    std::vector<std::pair<std::string, std::string>> extra;
    int status;
    std::string body;
    std::string contentRange;
  };
  for (const auto& c : std::vector<Case>{
           {"bytes=0-4", {}, 206, "01234", "bytes 0-4/10"},
           {"bytes=7-", {}, 206, "789", "bytes 7-9/10"},
           {"bytes=-3", {}, 206, "789", "bytes 7-9/10"},
           {"bytes=-30", {}, 206, "0123456789", "bytes 0-9/10"},
           {"bytes=5-100", {}, 206, "56789", "bytes 5-9/10"},
           {"bytes= 2-3 ", {}, 206, "23", "bytes 2-3/10"},
           {"bytes=0-1,4-5", {}, 200, "0123456789", ""},
           {"bytes=10-", {}, 416, "invalid range: failed to overlap\n", "bytes */10"},
           {"bytes=abc", {}, 416, "invalid range\n", ""},
           {"bytes=5-2", {}, 416, "invalid range\n", ""},
           {"items=0-1", {}, 416, "invalid range\n", ""},
           {"bytes=0-4", {{"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 206, "01234", "bytes 0-4/10"},
           {"bytes=0-4", {{"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200, "0123456789", ""},
           {"bytes=0-4", {{"If-Range", "\"etag\""}}, 200, "0123456789", ""},
       }) {
    auto headers = c.extra;
    // Range goes after the case's extra headers, such as If-Range.
    headers.emplace_back("Range", c.range);
    auto w = get("/docs/guide.txt", headers);
    EXPECT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.sentHeaders.get("Content-Range"), c.contentRange) << c.range;
    // A 416 answer is not checked for Accept-Ranges or length.
    if (c.status != 416) {
      EXPECT_EQ(w.sentHeaders.get("Accept-Ranges"), "bytes") << c.range;
      EXPECT_EQ(w.sentHeaders.get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
  }
}

TEST_F(UIDir, HeadSendsNoBody) {
  auto w = get("/docs/guide.txt", {}, "HEAD");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  // The length is the file's ten bytes even though no body is written.
  EXPECT_EQ(w.sentHeaders.get("Content-Length"), "10");
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HTTPDate, FormatsAndParses) {
  EXPECT_EQ(http::wire::formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::wire::formatHTTPDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(http::wire::parseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), 1700000000);
  // Text after a valid date makes the whole parse fail.
  EXPECT_EQ(http::wire::parseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT trailing"), std::nullopt);
  EXPECT_EQ(http::wire::parseHTTPDate(""), std::nullopt);
}

TEST(ContentType, ByExtension) {
  // The match ignores case (".JS"). A dot in a directory name is not an extension, and an unknown
  // last extension gives "" even when an earlier one is known.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a/app.JS", "text/javascript; charset=utf-8"},
           {"style.css", "text/css; charset=utf-8"},
           {"logo.svg", "image/svg+xml"},
           {"x.json", "application/json"},
           {"dir.d/noext", ""},
           {"archive.tar.unknown", ""},
       }) {
    EXPECT_EQ(contentTypeByExtension(name), want) << name;
  }
}
