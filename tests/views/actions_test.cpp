// Router actions and diagnostics through the real server in front of the
// router double: validation, router requests, audit entries, cache effects.
#include "views/actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "router_views_support.hpp"

namespace qb::views {
namespace {

using qbtest::Fault;
using Strings = std::vector<std::string>;

class ActionsTest : public qb::testing::RouterViewsFixture {
 protected:
  // Requests that reached the router for anything but reading.
  size_t actionRequests() const {
    size_t n = 0;
    for (const auto& r : router_.requests()) n += r.path != "/show" && r.path != "/retrieve";
    return n;
  }
};

std::string longName(size_t n) {
  std::string s = "v";
  while (s.size() < n) s += "1";
  return s;
}

// ---- power ------------------------------------------------------------------------

TEST_F(ActionsTest, PowerAcceptsOnlyTheTwoActions) {
  for (const char* body :
       {R"({"action": "Reboot"})", R"({"action": "reboot "})", R"({"action": 5})", "{", "[\"reboot\"]", "{}", ""}) {
    auto rep = post("/api/system/power", body, admin_);
    EXPECT_EQ(rep.status, 400) << body;
    EXPECT_EQ(rep.error(), "action must be reboot or poweroff") << body;
  }
  EXPECT_EQ(actionRequests(), 0u);
  EXPECT_TRUE(audit().empty());
}

TEST_F(ActionsTest, RebootAndPowerOffReachTheRouterAndAreAudited) {
  auto rep = post("/api/system/power", R"({"ACTION": "reboot"})", admin_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.body, "{\"action\":\"reboot\",\"output\":\"\",\"success\":true}\n");
  rep = post("/api/system/power", R"({"action": "poweroff"})", admin_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(router_.reboots(), 1);
  EXPECT_EQ(router_.poweroffs(), 1);
  auto sent = requestsTo("/reboot");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].contentType, "application/json");
  EXPECT_EQ(sent[0].payload, json({{"key", "test-key"}, {"op", "reboot"}, {"path", {"now"}}}));

  auto entries = audit();  // newest first
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].operation, "power-poweroff");
  EXPECT_EQ(entries[1].operation, "power-reboot");
  EXPECT_EQ(entries[1].actor, "token:admin");
  EXPECT_EQ(entries[1].role, "admin");
  EXPECT_EQ(entries[1].remoteIP, "127.0.0.1");
  EXPECT_TRUE(entries[1].path.empty());
  EXPECT_TRUE(entries[1].success);
  EXPECT_EQ(entries[1].error, "");
}

TEST_F(ActionsTest, FailedPowerRequestsAreAuditedAsFailures) {
  router_.addFault(Fault::refuse("reboot is blocked", "/reboot", 1));
  auto rep = post("/api/system/power", R"({"action": "reboot"})", admin_);
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), "reboot: reboot is blocked");
  router_.addFault(Fault::http500("/poweroff", 1));
  rep = post("/api/system/power", R"({"action": "poweroff"})", admin_);
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), std::string("poweroff: ") + qb::testing::kRouterHTTP500);

  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].operation, "power-reboot");
  EXPECT_FALSE(entries[1].success);
  EXPECT_EQ(entries[1].error, "reboot is blocked");
  EXPECT_EQ(entries[0].error, qb::testing::kRouterHTTP500);
  EXPECT_EQ(router_.reboots(), 0);
}

// ---- system images --------------------------------------------------------------------

TEST_F(ActionsTest, ImageRequestsAreCheckedBeforeTheRouter) {
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"op": "add", "url": "ftp://downloads.example.test/vyos.iso"})",
       "url must be an http(s) URL of a VyOS image"},
      {R"({"op": "add", "url": "http://"})", "url must be an http(s) URL of a VyOS image"},
      {R"({"op": "add", "url": "http:///vyos.iso"})", "url must be an http(s) URL of a VyOS image"},
      {R"({"op": "add", "url": "downloads.example.test/vyos.iso"})", "url must be an http(s) URL of a VyOS image"},
      {R"({"op": "add"})", "url must be an http(s) URL of a VyOS image"},
      {R"({"op": "delete", "name": ".hidden"})", "name must be an installed image name"},
      {R"({"op": "delete", "name": " 1.4.0"})", "name must be an installed image name"},
      {R"({"op": "delete", "name": "-rf"})", "name must be an installed image name"},
      {R"({"op": "set_default", "name": "1.4/../x"})", "name must be an installed image name"},
      {R"({"op": "set_default"})", "name must be an installed image name"},
      {R"({"op": "delete", "name": ")" + longName(65) + R"("})", "name must be an installed image name"},
      {R"({"op": "Delete", "name": "1.4.0"})", "op must be add, delete, set_default or show"},
      {R"({"op": "install"})", "op must be add, delete, set_default or show"},
      {"not json", "op must be add, delete, set_default or show"},
  };
  for (const auto& c : cases) {
    auto rep = post("/api/system/image", c.body, admin_);
    EXPECT_EQ(rep.status, 400) << c.body;
    EXPECT_EQ(rep.error(), c.error) << c.body;
  }
  EXPECT_EQ(actionRequests(), 0u);
  EXPECT_TRUE(audit().empty());
}

TEST_F(ActionsTest, ImageAddSendsOnlyTheNormalisedURL) {
  auto rep = post("/api/system/image",
                  R"({"op": "add", "url": "  HTTPS://downloads.example.test/vyos-1.4.2-generic-amd64.iso ",
                      "name": "1.4.2-lab"})",
                  admin_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  json d = rep.value();
  EXPECT_EQ(d["success"], true);
  EXPECT_EQ(d["op"], "add");
  EXPECT_NE(d["output"].get<std::string>().find("The image \"1.4.2\" was installed successfully"), std::string::npos);
  Strings names;
  for (const auto& row : d["images"]) names.push_back(row["Name"]);
  EXPECT_EQ(names, (Strings{"2025.07.16-0020-rolling", "1.4.1", "1.4.0", "1.4.2"}));

  auto sent = requestsTo("/image");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, json({{"key", "test-key"},
                                   {"op", "add"},
                                   {"url", "https://downloads.example.test/vyos-1.4.2-generic-amd64.iso"}}));
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "image-add");
  // The audit path is the name when one is given, else the URL; the router
  // is sent the URL only.
  EXPECT_EQ(entries[0].path, (Strings{"1.4.2-lab"}));
  EXPECT_TRUE(entries[0].success);

  struct Case {
    const char* body;
    Strings path;
  };
  const Case cases[] = {
      {R"({"op": "add", "url": "https://downloads.example.test/a.iso", "name": ""})",
       {"https://downloads.example.test/a.iso"}},
      {R"({"op": "add", "url": "https://downloads.example.test/a.iso"})", {"https://downloads.example.test/a.iso"}},
      {R"({"op": "add", "url": "https://downloads.example.test/a.iso", "name": "lab image"})", {"lab image"}},
  };
  for (const auto& c : cases) {
    router_.clearRequests();
    ASSERT_EQ(post("/api/system/image", c.body, admin_).status, 200) << c.body;
    EXPECT_EQ(audit()[0].path, c.path) << c.body;
    auto again = requestsTo("/image");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].payload,
              json({{"key", "test-key"}, {"op", "add"}, {"url", "https://downloads.example.test/a.iso"}}))
        << c.body;
  }
}

TEST_F(ActionsTest, ImageDeleteAndSetDefaultSendOnlyTheName) {
  auto rep = post("/api/system/image", R"({"op": "delete", "name": "1.4.0", "url": "http://elsewhere.test/x.iso"})",
                  admin_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.value()["output"], "Deleting the \"1.4.0\" image...\nDone\n");
  EXPECT_EQ(rep.value()["images"].size(), 2u);
  rep = post("/api/system/image", R"({"op": "set_default", "name": "1.4.1"})", admin_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.value()["images"][1], json({{"Name", "1.4.1"}, {"Default boot", "Yes"}, {"Running", ""}}));

  // A name of 64 characters is allowed through; the router does not know it.
  const std::string name64 = longName(64);
  rep = post("/api/system/image", R"({"op": "delete", "name": ")" + name64 + R"("})", admin_);
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), "image delete: VyOS API answered HTTP 400: The image \"" + name64 + "\" does not exist\n");

  auto sent = requestsTo("/image");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, json({{"key", "test-key"}, {"name", "1.4.0"}, {"op", "delete"}}));
  EXPECT_EQ(sent[1].payload, json({{"key", "test-key"}, {"name", "1.4.1"}, {"op", "set_default"}}));
  auto entries = audit();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].operation, "image-delete");
  EXPECT_EQ(entries[2].path, (Strings{"1.4.0"}));
  EXPECT_EQ(entries[1].operation, "image-set_default");
  EXPECT_FALSE(entries[0].success);
  EXPECT_EQ(entries[0].error, "VyOS API answered HTTP 400: The image \"" + name64 + "\" does not exist\n");
}

TEST_F(ActionsTest, ImageChangesDropCachedOpModeTextsAndShowDoesNot) {
  const std::string versionKey = cacheKey(kKindShow, {"version"});
  ASSERT_EQ(get("/api/system").status, 200);
  ASSERT_TRUE(client_->cache().contains(versionKey));

  auto rep = post("/api/system/image", R"({"op": "show", "name": "x", "url": "http://a.test/b"})", admin_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.value()["images"].size(), 3u);
  EXPECT_EQ(requestsTo("/image")[0].payload, json({{"key", "test-key"}, {"op", "show"}}));
  EXPECT_TRUE(client_->cache().contains(versionKey));
  EXPECT_TRUE(audit().empty());
  // The image table came from the cache, filled by the system view.
  Strings shows = showRequests();
  EXPECT_EQ(std::count(shows.begin(), shows.end(), "system image"), 1);

  // A failed request leaves them; a refused change drops them like a done one.
  router_.addFault(Fault::http500("/image", 1));
  EXPECT_EQ(post("/api/system/image", R"({"op": "delete", "name": "1.4.0"})", admin_).status, 502);
  EXPECT_TRUE(client_->cache().contains(versionKey));
  router_.addFault(Fault::refuse("another image operation is running", "/image", 1));
  rep = post("/api/system/image", R"({"op": "delete", "name": "1.4.0"})", admin_);
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), "image delete: another image operation is running");
  EXPECT_FALSE(client_->cache().contains(versionKey));
  ASSERT_EQ(get("/api/system").status, 200);
  EXPECT_EQ(post("/api/system/image", R"({"op": "delete", "name": "1.4.0"})", admin_).status, 200);
  EXPECT_FALSE(client_->cache().contains(versionKey));
}

TEST_F(ActionsTest, ImageURLCredentialsReachOnlyTheRouter) {
  // The router quotes the URL it could not fetch.
  auto rep = post("/api/system/image", R"({"op": "add", "url": "https://alice:s3cret@downloads.example.test/"})",
                  admin_);
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), "image add: VyOS API answered HTTP 400: Unable to fetch https://downloads.example.test/\n");
  ASSERT_EQ(requestsTo("/image").size(), 1u);
  EXPECT_EQ(requestsTo("/image")[0].payload["url"], "https://alice:s3cret@downloads.example.test/");

  // An installer log that echoes the URL, and its user information alone.
  router_.addFault(
      Fault::raw(200,
                 R"({"success": true, "data": "Downloading https://alice:s3cret@downloads.example.test/vyos-1.5.iso\n)"
                 R"(auth alice:s3cret@ ok\nDone\n", "error": null})",
                 "text/html", "/image", 1));
  rep = post("/api/system/image", R"({"op": "add", "url": "https://alice:s3cret@downloads.example.test/vyos-1.5.iso"})",
             admin_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.value()["output"], "Downloading https://downloads.example.test/vyos-1.5.iso\nauth  ok\nDone\n");

  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, (Strings{"https://downloads.example.test/vyos-1.5.iso"}));
  EXPECT_EQ(entries[1].path, (Strings{"https://downloads.example.test/"}));
  EXPECT_EQ(entries[1].error, "VyOS API answered HTTP 400: Unable to fetch https://downloads.example.test/\n");
  auto view = get("/api/audit", admin_);
  EXPECT_EQ(view.status, 200);
  for (const std::string& text : {view.body, dir().read("state.json")}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  }
}

TEST(ImageURL, NormalFormAndCredentials) {
  struct Case {
    const char* given;
    const char* sent;  // nullptr: refused
    const char* shown;
  };
  const Case cases[] = {
      {"http://h.test/a.iso", "http://h.test/a.iso", "http://h.test/a.iso"},
      {"HtTp://h.test:8080/a.iso?x=1", "http://h.test:8080/a.iso?x=1", "http://h.test:8080/a.iso?x=1"},
      {"https://u:p%40ss@h.test/a b.iso", "https://u:p%40ss@h.test/a%20b.iso", "https://h.test/a%20b.iso"},
      {"https://u@h.test/a.iso", "https://u@h.test/a.iso", "https://h.test/a.iso"},
      {"https://[2001:db8::1]/a.iso", "https://[2001:db8::1]/a.iso", "https://[2001:db8::1]/a.iso"},
      {"file:///etc/passwd", nullptr, nullptr},
      {"javascript:alert(1)", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"http://h.test/\x01", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto u = parseImageURL(c.given);
    if (!c.sent) {
      EXPECT_FALSE(u) << c.given;
      continue;
    }
    ASSERT_TRUE(u) << c.given;
    EXPECT_EQ(u->sent, c.sent) << c.given;
    EXPECT_EQ(u->shown, c.shown) << c.given;
  }
}

// ---- traceroute and host lookup -------------------------------------------------------

TEST_F(ActionsTest, TracerouteHosts) {
  struct Case {
    std::string host;  // as sent, JSON-escaped
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"a b", false},
      {std::string(254, 'a'), false},
      {"-n", false},
      {" --report-wide", false},
      {"$(reboot)", false},
      {"host;ls", false},
      {"r\\u00e9seau.test", false},
      {std::string(253, 'a'), true},
      {" example.test ", true},
      {"2001:db8::1", true},
      {"_srv.example.test", true},
  };
  for (const auto& c : cases) {
    router_.clearRequests();
    auto rep = post("/api/diagnostics/traceroute", R"({"host": ")" + c.host + R"("})", operator_);
    if (!c.ok) {
      EXPECT_EQ(rep.status, 400) << c.host;
      EXPECT_EQ(rep.error(), "host must be a hostname or an address") << c.host;
      EXPECT_TRUE(requestsTo("/traceroute").empty()) << c.host;
      continue;
    }
    ASSERT_EQ(rep.status, 200) << c.host << rep.body;
    const std::string trimmed(trimSpace(c.host));
    EXPECT_EQ(rep.value()["host"], trimmed);
    EXPECT_EQ(
        rep.value()["output"].get<std::string>().rfind("{'report': {'mtr': {'src': 'vyos-lab', 'dst': '" + trimmed, 0),
        0u);
    auto sent = requestsTo("/traceroute");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, json({{"host", trimmed}, {"key", "test-key"}, {"op", "traceroute"}}));
  }
  EXPECT_TRUE(audit().empty());

  auto rep = post("/api/diagnostics/traceroute", R"({"host": "nowhere.invalid"})", operator_);
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), "traceroute: VyOS API answered HTTP 400: Unknown host: nowhere.invalid\n");
  router_.addFault(Fault::refuse("mtr failed", "/traceroute", 1));
  rep = post("/api/diagnostics/traceroute", R"({"host": "example.test"})", operator_);
  EXPECT_EQ(rep.error(), "traceroute: mtr failed");
}

// Hosts are trimmed of Unicode white space, as every blank is.
TEST_F(ActionsTest, DiagnosticHostsLoseUnicodeWhiteSpace) {
  router_.setShow({"host", "lookup", "example.test"}, "example.test has address 192.0.2.10\n");
  for (const char* around : {"\u00a0", "\u2003", "\u3000", " \u00a0\t"}) {
    const std::string wrapped = std::string(around) + "example.test" + around;
    router_.clearRequests();
    json body = {{"host", wrapped}};
    auto rep = post("/api/diagnostics/traceroute", body.dump(), operator_);
    ASSERT_EQ(rep.status, 200) << wrapped << rep.body;
    EXPECT_EQ(rep.value()["host"], "example.test");
    auto sent = requestsTo("/traceroute");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["host"], "example.test");

    std::string query;
    for (unsigned char ch : wrapped) query += fmt::format("%{:02X}", ch);
    rep = get("/api/diagnostics/lookup?host=" + query);
    ASSERT_EQ(rep.status, 200) << wrapped << rep.body;
    EXPECT_EQ(rep.value()["host"], "example.test");
  }
  // Nothing but Unicode white space is no host.
  auto rep = post("/api/diagnostics/traceroute", R"({"host": "\u3000\u00a0"})", operator_);
  EXPECT_EQ(rep.status, 400);
}

TEST_F(ActionsTest, HostLookupAddresses) {
  router_.setShow({"host", "lookup", "www.example.com"}, qb::testing::routerSample("show-host-lookup.txt"));
  auto rep = get("/api/diagnostics/lookup?host=%20www.example.com%20");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.body.rfind(R"({"addresses":["192.0.2.10","192.0.2.11","2001:db8::10"],"host":"www.example.com",)", 0),
            0u)
      << rep.body;
  EXPECT_EQ(rep.value()["output"], *router_.show({"host", "lookup", "www.example.com"}));

  // A name that does not resolve has no addresses.
  rep = get("/api/diagnostics/lookup?host=nowhere.invalid");
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.value()["addresses"], json::array());

  for (const char* bad : {"", "-x", "--help", "a%20b", "a%3Bb", "%2Dv"}) {
    router_.clearRequests();
    rep = get(std::string("/api/diagnostics/lookup?host=") + bad);
    EXPECT_EQ(rep.status, 400) << bad;
    EXPECT_EQ(rep.error(), "host must be a hostname or an address") << bad;
    EXPECT_TRUE(showRequests().empty()) << bad;
  }
  EXPECT_EQ(get("/api/diagnostics/lookup").status, 400);
  EXPECT_EQ(get("/api/diagnostics/lookup?host=" + std::string(254, 'a')).status, 400);

  router_.addFault(onShowPath(Fault::http500(), {"host", "lookup", "down.example.test"}));
  rep = get("/api/diagnostics/lookup?host=down.example.test");
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), std::string("lookup: ") + qb::testing::kRouterHTTP500);
}

TEST_F(ActionsTest, HostLookupsAreCachedAndBounded) {
  // A clock that moves on at every reading, so that every entry has its own age.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  VyOSClientSettings s;
  s.now = [ticks] { return readCache::Clock::time_point(std::chrono::microseconds(ticks->fetch_add(1))); };
  auto client = newVyosClient(router_.url(), "test-key", s);
  auto lookup = [&](const std::string& host) {
    http::Request req = qb::testing::makeRequest("GET", "/api/diagnostics/lookup?host=" + host);
    http::RecordingWriter w;
    handleHostLookup(*client, w, req);
    return w.status;
  };
  EXPECT_EQ(lookup("a.example.test"), 200);
  EXPECT_EQ(lookup("a.example.test"), 200);
  EXPECT_EQ(showRequests(), (Strings{"host lookup a.example.test"}));

  for (int i = 0; i < 300; ++i) ASSERT_EQ(lookup(fmt::format("h{}.example.test", i)), 200);
  const std::string family = cacheKey(kKindShow, {"host", "lookup"}) + '\x1f';
  EXPECT_EQ(client->cache().size(), kLookupCacheEntries);
  EXPECT_FALSE(client->cache().contains(family + "a.example.test"));
  EXPECT_FALSE(client->cache().contains(family + "h43.example.test"));
  EXPECT_TRUE(client->cache().contains(family + "h44.example.test"));
  EXPECT_TRUE(client->cache().contains(family + "h299.example.test"));
  client->cache().waitForRefreshes();
}

// ---- packet capture ----------------------------------------------------------------------

TEST_F(ActionsTest, CaptureIsRefusedWithTheCommandItWouldRun) {
  struct Case {
    const char* body;
    const char* command;
  };
  const Case cases[] = {
      {"{}", "monitor traffic interface eth0 filter ip save /tmp/capture.pcap"},
      {"", "monitor traffic interface eth0 filter ip save /tmp/capture.pcap"},
      {R"({"interface": "eth1", "filter": "  "})", "monitor traffic interface eth1 filter ip save /tmp/capture.pcap"},
      {R"({"interface": "eth1", "filter": "tcp port 443"})",
       "monitor traffic interface eth1 filter 'tcp port 443' save /tmp/capture.pcap"},
  };
  for (const auto& c : cases) {
    auto rep = post("/api/capture", c.body, operator_);
    EXPECT_EQ(rep.status, 501) << c.body;
    EXPECT_EQ(rep.value(),
              json({{"command", c.command}, {"error", "packet capture is not implemented in this agent yet"}}))
        << c.body;
  }
  EXPECT_TRUE(router_.requests().empty());
  EXPECT_TRUE(audit().empty());
}

}  // namespace
}  // namespace qb::views
