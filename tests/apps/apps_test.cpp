// Installed apps with their probes, the feature switch, page hints, the
// container views and the container actions, against the router double and
// loopback probe targets that the tests start themselves.
#include "apps/apps.hpp"
#include "apps/catalog.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/agent_process.hpp"
#include "core/file_support.hpp"
#include "identity/identity_support.hpp"
#include "apps_support.hpp"
#include "support/eventually.hpp"
#include "core/vyos/cache.hpp"
#include "core/state/store.hpp"
#include "views/opmode.hpp"

namespace qb::apps {
namespace {

using testing::Answer;

// ---- loopback probe targets ----------------------------------------------------------------

// A listener on 127.0.0.1: with answer set, a one-shot HTTP server whose
// status depends on the path ("/s/503" answers 503, anything else 200);
// without, it accepts and closes at once.
class Loopback {
 public:
  explicit Loopback(bool http) : http_(http) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // getsockname needs len set to the size of the buffer it may fill.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set first; shutdown then wakes the accept blocked in serve, which fails and returns,
  // so join does not hang.
  ~Loopback() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Counts accepted connections; the probe-cache test uses it to see whether a probe reached the
  // listener.
  int accepted() const { return accepted_; }

 private:
  // Serves one connection at a time; in HTTP mode it reads a single chunk, and with "GET /s/503
  // HTTP/1.1" the three characters after the first "/s/" give status "503", with no "/s/" it
  // answers 200.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // accept fails once the destructor has shut down and closed the socket, which ends the
      // thread.
      if (c < 0) return;
      ++accepted_;
      if (http_) {
        char buf[2048];
        ssize_t n = ::read(c, buf, sizeof buf - 1);
        // A failed or empty read gives an empty request; nothing is sent and the connection is
        // just closed.
        std::string req(buf, n > 0 ? static_cast<size_t>(n) : 0);
        std::string status = "200";
        // The status is copied as three characters without checks, so the path decides the answer;
        // the Location header on every answer lets the 302 case show that redirects are not
        // followed.
        if (auto at = req.find("/s/"); at != std::string::npos) status = req.substr(at + 3, 3);
        std::string resp = "HTTP/1.1 " + status +
                           " X\r\nContent-Length: 2\r\nLocation: /elsewhere\r\n"
                           "Connection: close\r\n\r\nok";
        // MSG_NOSIGNAL keeps a probe that already closed its end from raising SIGPIPE in the test
        // process.
        if (n > 0) ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  bool http_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on another thread while serve reads it.
  std::atomic<bool> stop_{false};
  // Written by the serve thread and read by tests on the main thread.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A loopback port that nothing listens on.
int closedPort() { return qbtest::freeLoopbackPort(); }

// probeApp verdicts: an empty address or port 0 is "no address"; an empty path means a TCP connect
// only; with a path an HTTP request is made, where 200, 404 and 302 count as up and 503 does not;
// an open port that never answers HTTP still counts as up with its own note; an IPv6 address is
// bracketed in the note.
TEST(Probe, VerdictsAgainstLoopbackTargets) {
  Loopback web(true), mute(false);
  const std::string t = "127.0.0.1:" + std::to_string(web.port());
  struct Case {
    std::string address;
    int64_t port;
    std::string path;
    ProbeResult want;
  };
  // A free loopback port that nothing listens on, so connects to it are refused.
  const int closed = closedPort();
  const std::vector<Case> cases{
      {"", web.port(), "/", {false, "no address"}},
      {"127.0.0.1", 0, "/", {false, "no address"}},
      {"127.0.0.1", closed, "", {false, "no answer on 127.0.0.1:" + std::to_string(closed)}},
      {"127.0.0.1", web.port(), "", {true, "listening on " + t}},
      {"127.0.0.1", web.port(), "/health", {true, "HTTP 200"}},
      {"127.0.0.1", web.port(), "/s/404", {true, "HTTP 404"}},
      {"127.0.0.1", web.port(), "/s/302", {true, "HTTP 302"}},  // not followed
      {"127.0.0.1", web.port(), "/s/503", {false, "HTTP 503"}},
      {"127.0.0.1", mute.port(), "/", {true, "port open, HTTP did not answer"}},
      {"::1", closed, "", {false, "no answer on [::1]:" + std::to_string(closed)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probeApp(c.address, c.port, c.path), c.want) << c.address << " " << c.port << c.path;
  }
}

// The cache is keyed by the first argument only: a second lookup of "a" with port 81 still returns
// "outer:80". The probe for "outer" looks up "inner" on the same cache while running; this only
// finishes if no lock is held during the probe. Entries live until ten seconds after the first
// probe, then every entry goes at once.
TEST(Probe, ResultsAreKeptForTenSecondsWithoutTheLockHeld) {
  auto t0 = std::chrono::steady_clock::now();
  auto now = t0;
  int calls = 0;
  // Set after construction, since the probe function needs the cache that does not exist yet when
  // it is built.
  ProbeCache* self = nullptr;
  ProbeCache cache([&] { return now; },
                   [&](const std::string& address, int64_t port, const std::string&) {
                     ++calls;
                     // A probe may run while others look the cache up.
                     if (address == "outer") self->cachedProbe("inner", "inner", 1, "");
                     return ProbeResult{true, address + ":" + std::to_string(port)};
                   });
  self = &cache;
  EXPECT_EQ(cache.cachedProbe("a", "outer", 80, "/"), (ProbeResult{true, "outer:80"}));
  // Two probes: "outer" and the nested "inner".
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.cachedProbe("a", "outer", 81, "/"), (ProbeResult{true, "outer:80"}));
  // "inner" was cached by the nested call, so its stored result comes back whatever address and
  // port are given now.
  EXPECT_EQ(cache.cachedProbe("inner", "x", 9, ""), (ProbeResult{true, "inner:1"}));
  // 9999 ms is still inside the ten seconds: no new probe.
  now = t0 + std::chrono::milliseconds(9999);
  EXPECT_EQ(cache.cachedProbe("a", "outer", 82, "/").note, "outer:80");
  EXPECT_EQ(calls, 2);
  now = t0 + std::chrono::seconds(10);
  // At exactly ten seconds the whole map is cleared, so "a" below is probed again too, bringing
  // calls to four.
  EXPECT_EQ(cache.cachedProbe("b", "b", 7, "").note, "b:7");  // the whole map goes
  EXPECT_EQ(cache.cachedProbe("a", "a", 83, "").note, "a:83");
  EXPECT_EQ(calls, 4);
}

// ---- installed apps --------------------------------------------------------------------------

class InstalledApps : public testing::RouterFixture {
 protected:
  // Replaces the embedded catalog with five test apps whose health ports point at this fixture's
  // loopback listener or a closed port, then sets the router's container configuration and its
  // running list to cover each case: catalog match by repository, no catalog entry, no image,
  // disabled, exited and host networking.
  void SetUp() override {
    RouterFixture::SetUp();
    closed_ = closedPort();
    // The listener's and the closed port's numbers are spliced into the raw JSON between string
    // pieces.
    const std::string doc = R"({"version": "1", "network": "apps", "prefix": "10.99.0.0/24",
      "categories": ["T"], "apps": [
      {"id": "web", "name": "Web", "category": "T", "image": "docker.io/test/web:latest",
       "integration": {"web_ui": {"port": 80, "path": "/ui"}, "health": {"port": )" +
                            std::to_string(web_.port()) + R"(, "path": "/ok"},
         "hints": [{"page": "dns", "title": "T", "body": "B.", "ops": [{"op": "set", "path": ["x", "{{address}}"]}]}]}},
      {"id": "tcp", "name": "Tcp", "category": "T", "image": "docker.io/test/tcp:latest",
       "integration": {"web_ui": {"port": 443, "scheme": "https"}, "health": {"port": )" +
                            std::to_string(web_.port()) + R"(}}},
      {"id": "down", "name": "Down", "category": "T", "image": "docker.io/test/down:latest",
       "integration": {"health": {"port": )" +
                            std::to_string(closed_) + R"(}}},
      {"id": "host", "name": "Host", "category": "T", "image": "docker.io/test/host:latest", "host_network": true,
       "integration": {"health": {"port": 1}}},
      {"id": "feature", "name": "Feature", "category": "T", "kind": "builtin",
       "builtin": {"page": "/f", "config_path": ["service", "ssh"]}, "integration": {}}
      ]})";
    Result<Catalog> parsed = parseCatalog(doc);
    ASSERT_TRUE(parsed.ok());
    catalog_ = std::move(parsed).value();
    // Points the handlers at this fixture's catalog and probe cache instead of the ones
    // RouterFixture set.
    env_.catalog = &catalog_;
    env_.probes = &probes_;

    json cfg = router_->config();
    // The container names are replaced wholesale, so only the eight names below exist.
    auto& names = cfg["container"]["name"];
    names = json::object();
    // web runs image tag 2 while its catalog entry names latest; it still matches and shows no
    // drift, so matching goes by repository.
    names["web"] = {
        {"image", "docker.io/test/web:2"},
        {"network", {{"apps", {{"address", "127.0.0.1"}}}}},
        {"environment",
         {{"TS_AUTHKEY", {{"value", "tskey-123"}}}, {"TZ", {{"value", "UTC"}}}, {"DB_PASS", {{"value", ""}}}}},
        {"volume", {{"data", {{"source", "/config/apps/web"}, {"destination", "/data"}}}}}};
    names["tcp"] = {{"image", "docker.io/test/tcp"}, {"network", {{"apps", {{"address", "127.0.0.1"}}}}}};
    names["down"] = {{"image", "docker.io/test/down:latest"}, {"network", {{"apps", {{"address", "127.0.0.1"}}}}}};
    names["host"] = {{"image", "docker.io/test/host:latest"}, {"allow-host-networks", json::object()}};
    names["other"] = {{"image", "docker.io/someone/else:1"}};
    names["bare"] = json::object();
    names["off"] = {{"image", "docker.io/test/web:latest"}, {"disable", json::object()}};
    names["gone"] = {{"image", "docker.io/test/tcp:latest"}};
    router_->setConfig(cfg);
    // The listing has no rows for off and bare, and gone is Exited, so those three are not
    // running.
    router_->setShow({"container"},
                     "CONTAINER ID  IMAGE                        COMMAND  CREATED     STATUS       PORTS  NAMES\n"
                     "aaaaaaaaaaaa  docker.io/test/web:2                  1 day ago   Up 2 hours          web\n"
                     "bbbbbbbbbbbb  docker.io/test/tcp                    1 day ago   Up 2 hours          tcp\n"
                     "cccccccccccc  docker.io/test/down:latest            1 day ago   Up 1 hour           down\n"
                     "dddddddddddd  docker.io/test/host:latest            1 day ago   Up 1 hour           host\n"
                     "eeeeeeeeeeee  docker.io/someone/else:1              1 day ago   Up 1 hour           other\n"
                     "ffffffffffff  docker.io/test/tcp:latest             1 day ago   Exited (1)          gone\n");
  }

  // Keyed by container name so tests can look apps up directly.
  std::map<std::string, InstalledApp> byName(bool probe) {
    std::map<std::string, InstalledApp> out;
    for (auto& a : collectInstalled(env_, probe)) out[a.name] = a;
    return out;
  }

  // Built when the fixture is constructed, so its port is known before SetUp writes it into the
  // catalog.
  Loopback web_{true};
  int closed_ = 0;
  Catalog catalog_;
  ProbeCache probes_;
};

// Apps come back sorted by container name. For web the address comes from the apps network, health
// from an HTTP probe of /ok, the web URL from the catalog's web_ui with port 80 left out,
// secret-looking environment values are masked, an empty one stays empty, and each volume reads
// "source → destination".
TEST_F(InstalledApps, JoinsConfigurationRunStateCatalogAndHealth) {
  env_.onRouter = true;
  auto all = collectInstalled(env_, true);
  std::vector<std::string> names;
  for (const auto& a : all) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bare", "down", "gone", "host", "off", "other", "tcp", "web"}));
  auto apps = byName(true);

  const InstalledApp& web = apps["web"];
  EXPECT_EQ(web.appID, "web");
  ASSERT_TRUE(web.catalog);
  EXPECT_EQ(web.address, "127.0.0.1");
  EXPECT_TRUE(web.running);
  EXPECT_EQ(web.status, "Up 2 hours");
  EXPECT_EQ(web.healthy, std::optional<bool>(true));
  EXPECT_EQ(web.healthNote, "HTTP 200");
  EXPECT_EQ(web.webURL, "http://127.0.0.1/ui");
  // Eight U+2022 bullets, the mask used for secret values.
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  EXPECT_EQ(web.environment,
            (std::map<std::string, std::string>{{"TS_AUTHKEY", bullets}, {"TZ", "UTC"}, {"DB_PASS", ""}}));
  EXPECT_EQ(web.config["environment"]["TS_AUTHKEY"]["value"], bullets);
  EXPECT_EQ(web.config["environment"]["TZ"]["value"], "UTC");
  EXPECT_EQ(web.volumes, (std::map<std::string, std::string>{{"data", "/config/apps/web \u2192 /data"}}));
  EXPECT_FALSE(web.drift);

  // tcp's health has no path, so only a TCP connect is made; its https URL keeps ":443" because
  // only ports 0 and 80 are dropped.
  EXPECT_EQ(apps["tcp"].healthNote, "listening on 127.0.0.1:" + std::to_string(web_.port()));
  EXPECT_EQ(apps["tcp"].webURL, "https://127.0.0.1:443");
  EXPECT_EQ(apps["down"].healthy, std::optional<bool>(false));
  EXPECT_EQ(apps["down"].healthNote, "no answer on 127.0.0.1:" + std::to_string(closed_));
  // Host networking gives no address to probe, so health stays empty with a note saying why.
  EXPECT_FALSE(apps["host"].healthy);
  EXPECT_EQ(apps["host"].healthNote, "not probed \u2014 host networking gives this app no address of its own");
  EXPECT_TRUE(apps["host"].hostNetwork);
  // No catalog entry, no image (not the built-in with its empty image), not running.
  for (const char* n : {"other", "bare"}) {
    EXPECT_TRUE(apps[n].appID.empty()) << n;
    EXPECT_FALSE(apps[n].catalog) << n;
    EXPECT_FALSE(apps[n].healthy) << n;
    EXPECT_TRUE(apps[n].webURL.empty()) << n;
  }
  // bare, with no image, and gone, exited though configured, are marked as drift; off is disabled
  // and not running and is not.
  EXPECT_TRUE(apps["bare"].drift);
  EXPECT_FALSE(apps["off"].running);
  EXPECT_TRUE(apps["off"].disabled);
  EXPECT_FALSE(apps["off"].drift);
  EXPECT_TRUE(apps["gone"].drift);
  EXPECT_FALSE(apps["gone"].healthy);  // not running: not probed
  EXPECT_TRUE(apps["gone"].healthNote.empty());

  // The JSON form keeps its fields in this fixed order.
  ordered_json j = web;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "app_id", "catalog", "image", "address", "host_network", "disabled",
                                            "running", "status", "healthy", "health_note", "web_url", "config",
                                            "environment", "volumes", "drift"}));
}

// Off the router a probe that succeeds still counts, since the loopback target is reachable; a
// failing one is reported as not probed rather than unhealthy.
TEST_F(InstalledApps, OffTheRouterOnlyASuccessfulProbeCounts) {
  env_.onRouter = false;
  auto apps = byName(true);
  EXPECT_EQ(apps["web"].healthy, std::optional<bool>(true));
  EXPECT_FALSE(apps["down"].healthy);
  EXPECT_EQ(apps["down"].healthNote, "not probed \u2014 this agent runs off-router and has no route to apps");
  // Without probing there are no health fields at all.
  for (const auto& [name, a] : byName(false)) {
    EXPECT_FALSE(a.healthy) << name;
    // host keeps its host-networking note even without probing.
    if (name != "host") {
      EXPECT_TRUE(a.healthNote.empty()) << name;
    }
  }
}

// A second collection within ten seconds and a probe=0 request open no new connection to the
// listener; a probe=0 answer has no healthy field at all.
TEST_F(InstalledApps, ProbesRunOncePerTenSecondsAcrossCalls) {
  env_.onRouter = true;
  byName(true);
  // The HTTP probe of web and the TCP probe of tcp, once the listener has seen both.
  qbtest::eventually([&] { return web_.accepted() >= 3; }, std::chrono::seconds(2));
  const int first = web_.accepted();
  EXPECT_EQ(first, 3);
  byName(true);
  EXPECT_EQ(web_.accepted(), first);
  Answer a = call(handleAppsInstalled, "GET", "/api/apps/installed?probe=0", "", RoleViewer);
  EXPECT_EQ(web_.accepted(), first);
  for (const auto& i : a.doc["installed"]) EXPECT_FALSE(i.contains("healthy")) << i["name"];
}

// A viewer sees plain environment values in the environment map, but every value under config is
// masked with asterisks; an admin sees them unmasked, though names that look secret stay bulleted
// in either case.
TEST_F(InstalledApps, TheInstalledViewAndItsSecretsByRole) {
  json cfg = router_->config();
  cfg["container"]["registry"] = {{"reg.example", {{"authentication", {{"username", "u"}, {"password", "hunter2"}}}}}};
  router_->setConfig(cfg);
  // Drops the cached reads so the handlers see the registry just written.
  client_->cache().invalidate("");

  Answer viewer = call(handleAppsInstalled, "GET", "/api/apps/installed?probe=0", "", RoleViewer);
  ASSERT_EQ(viewer.status, 200) << viewer.body;
  EXPECT_EQ(viewer.doc["catalog_network"], "apps");
  EXPECT_EQ(viewer.doc["catalog_prefix"], "10.99.0.0/24");
  EXPECT_EQ(viewer.doc["network_ready"], true);
  EXPECT_TRUE(viewer.doc["networks"].contains("apps"));
  // The built-in entry reads as installed and its configuration as present without the feature
  // switch being on.
  EXPECT_EQ(viewer.doc["features"], json::parse(R"([{"id": "feature", "name": "Feature", "page": "/f",
      "enabled_flag": false, "config_present": true, "installed": true}])"));
  EXPECT_TRUE(viewer.doc["images"].is_array());
  auto web = std::find_if(viewer.doc["installed"].begin(), viewer.doc["installed"].end(),
                          [](const json& a) { return a["name"] == "web"; });
  ASSERT_NE(web, viewer.doc["installed"].end());
  EXPECT_EQ((*web)["environment"]["TZ"], "UTC");
  EXPECT_EQ((*web)["config"]["environment"]["TZ"]["value"], "********");

  Answer admin = call(handleAppsInstalled, "GET", "/api/apps/installed?probe=0", "", RoleAdmin);
  EXPECT_NE(admin.body.find("\"value\":\"UTC\""), std::string::npos);

  // The plain container views: a registry password never reaches a viewer.
  Answer apps = call(handleApps, "GET", "/api/apps", "", RoleViewer);
  ASSERT_EQ(apps.status, 200) << apps.body;
  EXPECT_EQ(apps.doc["available"], true);
  EXPECT_EQ(apps.doc["count"], 6);
  EXPECT_EQ(apps.doc["config"]["registry"]["reg.example"]["authentication"]["password"], "********");
  EXPECT_EQ(apps.body.find("hunter2"), std::string::npos);
  Answer adminApps = call(handleApps, "GET", "/api/apps", "", RoleAdmin);
  EXPECT_EQ(adminApps.doc["config"]["name"]["web"]["environment"]["TS_AUTHKEY"]["value"],
            "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(adminApps.doc["config"]["name"]["web"]["environment"]["TZ"]["value"], "UTC");

  http::Request req = qb::testing::makeRequest("GET", "/api/containers");
  http::RecordingWriter w;
  views::handleContainers(*client_, w, req);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body.find("hunter2"), std::string::npos) << w.body;

  // A failed op-mode read makes the container view unavailable, not an error.
  router_->addFault(qbtest::Fault::http500("/show"));
  client_->cache().invalidate("");
  // The failure is answered 200 with available false, an empty container list and an error text.
  Answer down = call(handleApps, "GET", "/api/apps", "", RoleViewer);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.doc["available"], false);
  EXPECT_EQ(down.doc["containers"], json::array());
  EXPECT_FALSE(down.error().empty());
}

// matchCatalog compares repositories without the tag: an empty image or one with an empty
// repository such as ":latest" matches nothing, not even the built-in whose image is empty, and
// "docker.io/x/ab" does not match "docker.io/x/a". Also checks portSuffix and maskIfSecret, which
// masks by the key's name but leaves an empty value empty.
TEST(CatalogMatch, NeverOnAnEmptyRepository) {
  Catalog c;
  auto entry = [&](std::string id, std::string kind, std::string image) {
    App a;
    a.id = std::move(id);
    a.kind = std::move(kind);
    a.image = std::move(image);
    c.apps.push_back(std::move(a));
  };
  entry("builtin", "builtin", "");
  entry("a", "", "docker.io/x/a:latest");
  entry("a2", "", "docker.io/x/a:2");
  EXPECT_EQ(matchCatalog(c, ""), nullptr);
  EXPECT_EQ(matchCatalog(c, ":latest"), nullptr);
  ASSERT_NE(matchCatalog(c, "docker.io/x/a:9"), nullptr);
  // a and a2 share the repository; the first entry in catalog order wins.
  EXPECT_EQ(matchCatalog(c, "docker.io/x/a:9")->id, "a");
  EXPECT_EQ(matchCatalog(c, "docker.io/x/ab"), nullptr);
  EXPECT_EQ(portSuffix(0), "");
  EXPECT_EQ(portSuffix(80), "");
  EXPECT_EQ(portSuffix(443), ":443");
  EXPECT_EQ(maskIfSecret("my_auth_x", "v"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(maskIfSecret("GF_SECURITY_ADMIN_PASSWORD", ""), "");
  EXPECT_EQ(maskIfSecret("TZ", "UTC"), "UTC");
}

// ---- features ----------------------------------------------------------------------------------

class Features : public testing::RouterFixture {
 protected:
  // Each test gets its own store in a scratch directory, which holds the feature list and the
  // audit.
  void SetUp() override {
    RouterFixture::SetUp();
    store_ = OpenStore(dir_.path());
    env_.store = store_.get();
  }
  std::vector<std::string> features() const {
    return store_->Read([](const State& s) { return s.features; });
  }
  Answer feature(const std::string& body) { return call(handleAppFeature, "POST", "/api/apps/feature", body); }

  qbtest::ScratchDir dir_;
  std::shared_ptr<Store> store_;
};

// Enabling twice answers the same and keeps one copy; the list comes back sorted. Switching off a
// feature whose configuration is still on the router answers the delete operations and a note, but
// sends nothing to the router.
TEST_F(Features, SwitchOnAndOff) {
  ASSERT_EQ(feature(R"({"id": "wireguard", "enable": true})").status, 200);
  ASSERT_EQ(feature(R"({"id": "suricata", "enable": true})").status, 200);
  Answer again = feature(R"({"id": "wireguard", "enable": true})");
  EXPECT_EQ(again.doc, json({{"enabled", true}, {"id", "wireguard"}}));
  EXPECT_EQ(features(), (std::vector<std::string>{"suricata", "wireguard"}));

  // Switching off a feature that is still configured offers its removal.
  json cfg = router_->config();
  cfg["service"]["suricata"] = {{"interface", "eth0"}};
  router_->setConfig(cfg);
  Answer off = feature(R"({"id": "suricata", "enable": false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.doc["config_present"], true);
  EXPECT_EQ(off.doc["ops"], json::parse(R"([{"op": "delete", "path": ["service", "suricata"]}])"));
  EXPECT_FALSE(off.doc["note"].get<std::string>().empty());
  EXPECT_EQ(features(), (std::vector<std::string>{"wireguard"}));
  EXPECT_TRUE(requests("/configure").empty());

  auto audit = store_->RecentAudit(0);
  // Three enables, the repeat included, and one disable, newest first.
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0].operation, "feature-disable");
  EXPECT_EQ(audit[0].path, (std::vector<std::string>{"suricata"}));
  EXPECT_EQ(audit[1].operation, "feature-enable");

  // The feature list of the installed view follows.
  auto states = collectFeatures(env_);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].id, "wireguard");
  EXPECT_TRUE(states[0].enabledFlag);
  EXPECT_TRUE(states[1].configPresent);
  EXPECT_FALSE(states[1].enabledFlag);
  EXPECT_TRUE(states[1].installed);
}

// Malformed JSON is 400, an id that is no built-in feature is refused by name, and a body without
// enable is 404 for an unknown id. A failed rewrite of the state must answer 500 with "persist: "
// and leave both the feature list and the audit as they were.
TEST_F(Features, RefusalsAndAFailedWriteThatChangesNothing) {
  EXPECT_EQ(feature("{").status, 400);
  EXPECT_EQ(feature(R"({"id": "grafana", "enable": true})").error(), "no built-in feature \"grafana\"");
  EXPECT_EQ(feature(R"({"id": "nope"})").status, 404);
  ASSERT_EQ(feature(R"({"id": "wireguard", "enable": true})").status, 200);

  // A directory in the way of the temporary file makes every rewrite fail.
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("state.json.tmp")));
  Answer a = feature(R"({"id": "suricata", "enable": true})");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.error().starts_with("persist: ")) << a.body;
  EXPECT_EQ(features(), (std::vector<std::string>{"wireguard"}));
  std::filesystem::remove(dir_.file("state.json.tmp"));
  // Only the first enable was audited; the failed one left no entry.
  EXPECT_EQ(store_->RecentAudit(0).size(), 1u);
}

// ---- hints -------------------------------------------------------------------------------------

class Hints : public testing::RouterFixture {
 protected:
  // The handler takes the page from pathValues, not from the target, so both are set.
  Answer hints(const std::string& page) {
    http::Request r = qb::testing::makeRequest("GET", "/api/apps/hints/" + page);
    r.pathValues["page"] = page;
    return qb::testing::answerOf([&](http::ResponseWriter& w) { handleAppHints(env_, w, r); });
  }
  // Adds or replaces one container and drops cached reads so the next hint request sees it; an
  // empty address leaves the container with no network node.
  void install(const std::string& name, const std::string& image, const std::string& address) {
    json cfg = router_->config();
    json node = {{"image", image}};
    if (!address.empty()) node["network"] = {{"apps", {{"address", address}}}};
    cfg["container"]["name"][name] = node;
    router_->setConfig(cfg);
    client_->cache().invalidate("");
  }
};

// Hints fill their variables from the router and the installed app. With the fixture's DHCP scope
// the netboot hint gets the subnet and the container's address; with the scope removed, ops is
// null and the reasons are appended to the body in order, joined by "; ". An advice-only hint has
// an empty list rather than null, and an unknown page gives an empty array.
TEST_F(Hints, OperationsWithTheirVariablesOrTheReasonsTheyAreMissing) {
  install("pxe", "ghcr.io/netbootxyz/netbootxyz:latest", "10.99.0.9");
  install("dnsm", "docker.io/jpillora/dnsmasq:latest", "");
  Answer dhcp = hints("dhcp");
  ASSERT_EQ(dhcp.status, 200);
  ASSERT_EQ(dhcp.doc.size(), 1u) << dhcp.body;
  EXPECT_EQ(dhcp.doc[0]["ops"], json::parse(R"([{"op": "set", "path": ["service", "dhcp-server",
      "shared-network-name", "LAN", "subnet", "192.168.10.0/24", "option", "tftp-server-name", "10.99.0.9"]}])"));

  json cfg = router_->config();
  cfg["service"].erase("dhcp-server");
  router_->setConfig(cfg);
  client_->cache().invalidate("");
  dhcp = hints("dhcp");
  ASSERT_EQ(dhcp.doc.size(), 1u);
  EXPECT_TRUE(dhcp.doc[0]["ops"].is_null());
  EXPECT_TRUE(dhcp.doc[0]["body"].get<std::string>().ends_with(
      " (No commands offered: the router has no DHCP scope yet; the router has no DHCP subnet yet.)"))
      << dhcp.doc[0]["body"];
  EXPECT_EQ(dhcp.doc[0]["app_id"], "netbootxyz");
  EXPECT_EQ(dhcp.doc[0]["app_name"], "netboot.xyz");
  EXPECT_EQ(dhcp.doc[0]["address"], "10.99.0.9");

  // dnsmasq without an address and without a domain: both reasons, in order;
  // its advice-only hint has an empty list of operations. The fixture's
  // AdGuard runs on the host network and has no address either.
  Answer dns = hints("dns");
  ASSERT_EQ(dns.doc.size(), 2u) << dns.body;
  EXPECT_EQ(dns.doc[0]["app_id"], "adguard");
  EXPECT_TRUE(
      dns.doc[0]["body"].get<std::string>().ends_with(" (No commands offered: the container has no address yet.)"));
  EXPECT_EQ(dns.doc[1]["app_id"], "dnsmasq");
  EXPECT_TRUE(dns.doc[1]["body"].get<std::string>().ends_with(
      "(No commands offered: the router has no domain (set system domain-name, or an authoritative zone); the "
      "container has no address yet.)"));
  Answer daemons = hints("daemons");
  ASSERT_EQ(daemons.doc.size(), 1u);
  EXPECT_EQ(daemons.doc[0]["ops"], json::array());
  EXPECT_EQ(hints("nothing").doc, json::array());

  // Every occurrence of a known variable is replaced; "{{q}}" stays as it is and is reported
  // missing, while "{{Z}}" stays as it is and is not reported.
  auto [ops, missing] = expandOps({HintOp{"set", {"a{{x.y}}b{{x.y}}", "{{q}}", "{{Z}}"}}}, {{"x.y", "1"}});
  EXPECT_EQ(ops[0].path, (std::vector<std::string>{"a1b1", "{{q}}", "{{Z}}"}));
  EXPECT_EQ(missing, (std::vector<std::string>{"q"}));
  EXPECT_EQ(missingHintNote({"q"}), "(No commands offered: q is unknown.)");
}

// ---- actions -------------------------------------------------------------------------------------

class Actions : public testing::RouterFixture {
 protected:
  // Each test gets its own store so the audit counts start at zero.
  void SetUp() override {
    RouterFixture::SetUp();
    store_ = OpenStore(dir_.path());
    env_.store = store_.get();
  }
  // Returns an empty entry when there is no audit yet, so checks compare against empty fields
  // instead of indexing an empty list.
  AuditEntry lastAudit() const {
    auto a = store_->RecentAudit(1);
    return a.empty() ? AuditEntry{} : a[0];
  }
  // A limit of 0 returns every entry, which these counts rely on.
  size_t audits() const { return store_->RecentAudit(0).size(); }

  qbtest::ScratchDir dir_;
  std::shared_ptr<Store> store_;
};

// Refusals happen before any router call or audit: a missing app_id is 404 with an empty name in
// the message, a built-in feature or a malformed image is 400. An explicit image is pulled even
// with an unknown app_id, and a router refusal answers 502 and audits the catalog's image.
TEST_F(Actions, Pull) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> refusals{
      {R"({})", 404, "no catalog entry \"\""},
      {R"({"app_id": "nope"})", 404, "no catalog entry \"nope\""},
      {R"({"app_id": "wireguard"})", 400, "\"wireguard\" is a built-in feature \u2014 there is no image to pull"},
      {R"({"image": "Bad Image"})", 400, "\"Bad Image\" is not a valid image reference"},
  };
  for (const auto& c : refusals) {
    Answer a = call(handleAppPull, "POST", "/api/apps/pull", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  EXPECT_TRUE(requests("/container-image").empty());
  EXPECT_EQ(audits(), 0u);

  Answer a = call(handleAppPull, "POST", "/api/apps/pull", R"({"app_id": "nope", "image": "docker.io/x/y:1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["image"], "docker.io/x/y:1");
  EXPECT_EQ(a.doc["success"], true);
  EXPECT_FALSE(a.doc["log"].get<std::string>().empty());
  auto sent = requests("/container-image");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["op"], "add");
  EXPECT_EQ(sent[0].payload["name"], "docker.io/x/y:1");
  EXPECT_EQ(lastAudit().operation, "app-pull");
  EXPECT_EQ(lastAudit().path, (std::vector<std::string>{"docker.io/x/y:1"}));
  EXPECT_TRUE(lastAudit().success);

  router_->addFault(qbtest::Fault::refuse("manifest unknown", "/container-image"));
  Answer bad = call(handleAppPull, "POST", "/api/apps/pull", R"({"app_id": "grafana"})");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.error(), "pull failed: manifest unknown");
  EXPECT_FALSE(lastAudit().success);
  EXPECT_EQ(lastAudit().error, "manifest unknown");
  EXPECT_EQ(lastAudit().path, (std::vector<std::string>{"docker.io/grafana/grafana:latest"}));
}

// updated compares the image ID before and after the pull: same ID, nothing changed; an image not
// on the router before has an empty old ID, counts as updated and needs a restart. The audit path
// holds the name, then the image.
TEST_F(Actions, UpdateTellsWhetherTheImageChanged) {
  // adguard's image is on the router already; pulling it again changes nothing.
  Answer same = call(handleAppUpdate, "POST", "/api/apps/update", R"({"name": "adguard"})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.doc["updated"], false);
  EXPECT_EQ(same.doc["restart_required"], false);
  EXPECT_EQ(same.doc["old_id"], same.doc["new_id"]);
  EXPECT_FALSE(same.doc["old_id"].get<std::string>().empty());

  json cfg = router_->config();
  cfg["container"]["name"]["adguard"]["image"] = "docker.io/grafana/grafana:latest";
  router_->setConfig(cfg);
  client_->cache().invalidate("");
  Answer fresh = call(handleAppUpdate, "POST", "/api/apps/update", R"({"name": "adguard"})");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.doc["old_id"], "");
  EXPECT_EQ(fresh.doc["updated"], true);
  EXPECT_EQ(fresh.doc["restart_required"], true);
  EXPECT_EQ(fresh.doc["image"], "docker.io/grafana/grafana:latest");
  EXPECT_EQ(lastAudit().operation, "app-update");
  EXPECT_EQ(lastAudit().path, (std::vector<std::string>{"adguard", "docker.io/grafana/grafana:latest"}));

  EXPECT_EQ(call(handleAppUpdate, "POST", "/api/apps/update", R"({"name": "nope"})").error(),
            "no installed app \"nope\"");
  EXPECT_EQ(call(handleAppUpdate, "POST", "/api/apps/update", R"({"name": "a b"})").status, 400);
}

// A restart sends two commits, setting disable and then deleting it. The check for a stopped
// container reads the router's current configuration, and if the second commit fails the container
// stays disabled and the answer says so.
TEST_F(Actions, RestartIsTwoCommitsAndNeverStartsAStoppedContainer) {
  Answer ok = call(handleAppRestart, "POST", "/api/apps/restart", R"({"name": "adguard"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.doc, json({{"name", "adguard"},
                          {"note", "restarted via two commits (disable, then enable)"},
                          {"success", true}}));
  auto sent = requests("/configure");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, json::parse(R"([{"op": "set", "path": ["container", "name", "adguard", "disable"]}])"));
  EXPECT_EQ(sent[1].data, json::parse(R"([{"op": "delete", "path": ["container", "name", "adguard", "disable"]}])"));
  EXPECT_EQ(lastAudit().operation, "app-restart");
  EXPECT_TRUE(lastAudit().success);

  // Stopped on the router after the agent last read its configuration.
  configOf(*client_, {"container", "name"});
  json cfg = router_->config();
  cfg["container"]["name"]["adguard"]["disable"] = json::object();
  router_->setConfig(cfg);
  router_->clearRequests();
  Answer stopped = call(handleAppRestart, "POST", "/api/apps/restart", R"({"name": "adguard"})");
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(stopped.error(), "\"adguard\" is stopped \u2014 start it instead of restarting it");
  EXPECT_TRUE(requests("/configure").empty());

  // A failing start phase leaves the container disabled.
  cfg["container"]["name"]["adguard"].erase("disable");
  router_->setConfig(cfg);
  // The when filter lets the disable commit through and refuses only the payload that contains a
  // delete.
  router_->addFault(qbtest::Fault::refuse("commit failed", "/configure", 1).when([](const nlohmann::json& p) {
    return p.dump().find("\"delete\"") != std::string::npos;
  }));
  Answer down = call(handleAppRestart, "POST", "/api/apps/restart", R"({"name": "adguard"})");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.error(), "restart stopped the app but could not start it again \u2014 it is DOWN: commit failed");
  EXPECT_TRUE(router_->config()["container"]["name"]["adguard"].contains("disable"));
  // The audit prefixes the failing phase to the router's text.
  EXPECT_EQ(lastAudit().error, "start: commit failed");

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A missing name and a body that is not JSON give the same message; a name breaking the rule
  // gets the rule's text; a valid but unknown name is 404.
  for (const auto& c : std::vector<Case>{{"{}", 400, "name is required"},
                                         {"not json", 400, "name is required"},
                                         {R"({"name": "-x"})", 400,
                                          "container name \"-x\": a letter or digit, then up to 63 letters, digits or "
                                          "hyphens"},
                                         {R"({"name": "nope"})", 404, "no installed app \"nope\""}}) {
    Answer a = call(handleAppRestart, "POST", "/api/apps/restart", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
}

// A name that begins with "-" is refused wherever a container name is
// taken, before any router call, and the error names it.
TEST_F(Actions, ANameBeginningWithAHyphenIsRefusedEverywhere) {
  // Each name goes to five handlers; all must answer 400 with an error naming it, and the router
  // double must have seen no request at all.
  for (const std::string name : {"-x", "--rm", "-", "-lead-2"}) {
    const std::string named = "container name \"" + name + "\": ";
    router_->clearRequests();
    const json install = {{"app_id", "grafana"}, {"name", name}};
    const json body = {{"name", name}};
    // The logs handler reads the name from pathValues; the target does not matter.
    http::Request r = qb::testing::makeRequest("GET", "/api/apps/logs/x");
    r.pathValues["name"] = name;
    Answer logs = qb::testing::answerOf([&](http::ResponseWriter& w) { handleAppLogs(env_, w, r); });
    const std::vector<std::pair<std::string, Answer>> answers{
        {"plan", call(handleAppPlan, "POST", "/api/apps/plan", install.dump())},
        {"prepare", call(handleAppPrepare, "POST", "/api/apps/prepare", install.dump())},
        {"update", call(handleAppUpdate, "POST", "/api/apps/update", body.dump())},
        {"restart", call(handleAppRestart, "POST", "/api/apps/restart", body.dump())},
        {"logs", logs},
    };
    for (const auto& [where, a] : answers) {
      EXPECT_EQ(a.status, 400) << where << " " << name << " " << a.body;
      EXPECT_TRUE(a.error().starts_with(named)) << where << " " << a.body;
    }
    EXPECT_TRUE(router_->requests().empty()) << name;
  }
}

TEST_F(Actions, LogsAndTheirNames) {
  struct Case {
    std::string name;
    int status;
  };
  // A name is a letter or digit followed by up to 63 letters, digits or hyphens, so 64 characters
  // pass and 65 do not; an underscore, space, semicolon, slash or non-ASCII bytes are refused.
  const std::vector<Case> cases{
      {"adguard", 200},
      {"A1-b", 200},
      {std::string(64, 'a'), 200},
      {std::string(65, 'a'), 400},
      {"-lead", 400},
      {"", 400},
      {"a b", 400},
      {"a;reboot", 400},
      {"a/../b", 400},
      {"uptime_kuma", 400},
      {"\xc3\xa9", 400},
  };
  for (const auto& c : cases) {
    router_->clearRequests();
    http::Request r = qb::testing::makeRequest("GET", "/api/apps/logs/x");
    r.pathValues["name"] = c.name;
    http::RecordingWriter w;
    handleAppLogs(env_, w, r);
    EXPECT_EQ(w.status, c.status) << c.name << " " << w.body;
    if (c.status == 400) {
      EXPECT_TRUE(router_->requests().empty()) << c.name;
    }
  }
  http::Request r = qb::testing::makeRequest("GET", "/api/apps/logs/adguard");
  r.pathValues["name"] = "adguard";
  // Blank and whitespace-only lines are dropped; leading indentation and trailing spaces are kept.
  router_->setShow({"container", "log", "adguard"}, "first\n\n   \n  indented line\nlast  \n");
  client_->cache().invalidate("");
  http::RecordingWriter w;
  handleAppLogs(env_, w, r);
  EXPECT_EQ(json::parse(w.body), json({{"lines", {"first", "  indented line", "last  "}}, {"name", "adguard"}}));

  // Only the most recent sixteen names keep a cached log.
  for (int i = 0; i < 20; ++i) {
    http::Request q = qb::testing::makeRequest("GET", "/api/apps/logs/n");
    q.pathValues["name"] = fmt::format("n{}", i);  // "n" + to_string trips a false -Wstringop-overflow of GCC 12
    http::RecordingWriter qw;
    handleAppLogs(env_, qw, q);
  }
  size_t kept = 0;
  for (int i = 0; i < 20; ++i)
    kept += client_->cache().contains(cacheKey(kKindShow, {"container", "log", fmt::format("n{}", i)}));
  EXPECT_LE(kept, 16u);
  EXPECT_TRUE(client_->cache().contains(cacheKey(kKindShow, {"container", "log", "n19"})));
}

// Refused without a router call or audit: a missing or malformed image is 400, and an image a
// configured container still uses is 409 even under another tag. Once the container is removed the
// delete succeeds; deleting the same image again fails at the router and answers 502 with a failed
// audit.
TEST_F(Actions, ImageDelete) {
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"/api/apps/image", 400, "image is required"},
                                         {"/api/apps/image?image=Bad", 400, "\"Bad\" is not a valid image reference"},
                                         {"/api/apps/image?image=docker.io/adguard/adguardhome:other", 409,
                                          "\"adguard\" still uses this image \u2014 remove the container first"}}) {
    Answer a = call(handleAppImageDelete, "DELETE", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.error(), c.error) << c.target;
  }
  EXPECT_TRUE(requests("/container-image").empty());
  EXPECT_EQ(audits(), 0u);
  json cfg = router_->config();
  cfg["container"]["name"].erase("uptime-kuma");
  router_->setConfig(cfg);
  client_->cache().invalidate("");
  Answer ok = call(handleAppImageDelete, "DELETE", "/api/apps/image?image=docker.io/louislam/uptime-kuma:1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.doc, json({{"image", "docker.io/louislam/uptime-kuma:1"}, {"success", true}}));
  EXPECT_EQ(lastAudit().operation, "app-image-delete");
  Answer again = call(handleAppImageDelete, "DELETE", "/api/apps/image?image=docker.io/louislam/uptime-kuma:1");
  EXPECT_EQ(again.status, 502);
  EXPECT_TRUE(again.error().starts_with("delete failed: ")) << again.body;
  EXPECT_FALSE(lastAudit().success);
}

// host() prefixes a router path with the scratch root that the tests put into env_.hostRoot.
class Prepare : public Actions {
 protected:
  Answer prepare(const json& body) { return call(handleAppPrepare, "POST", "/api/apps/prepare", body.dump()); }
  std::string host(const std::string& p) const { return root_.path() + p; }
  qbtest::ScratchDir root_;
};

// Off the router it answers the shell command and the directories, creates nothing and writes no
// audit entry.
TEST_F(Prepare, OffTheRouterItOnlyShowsTheCommand) {
  env_.onRouter = false;
  env_.hostRoot = root_.path();
  Answer a = prepare({{"app_id", "prometheus"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["command"],
            "mkdir -p /config/apps/prometheus /config/apps/prometheus/data && touch "
            "/config/apps/prometheus/prometheus.yml");
  EXPECT_EQ(a.doc["directories"], json({"/config/apps/prometheus", "/config/apps/prometheus/data"}));
  EXPECT_EQ(a.doc["created"], json::array());
  EXPECT_EQ(a.doc["on_router"], false);
  EXPECT_FALSE(a.doc["note"].get<std::string>().empty());
  EXPECT_FALSE(std::filesystem::exists(host("/config")));
  EXPECT_EQ(audits(), 0u);
}

// A volume from the request replaces the catalog's path. Missing directories and files are
// created, files with mode 0644, and the audit lists the three paths created. An existing file
// keeps its content, and an app needing only the runtime socket answers an empty command with a
// pathless audit entry.
TEST_F(Prepare, OnTheRouterItCreatesWhatIsMissingAndLeavesTheRest) {
  env_.onRouter = true;
  env_.hostRoot = root_.path();
  Answer a = prepare({{"app_id", "prometheus"}, {"volumes", {{"data", "/config/apps/prom2/data"}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["created"],
            json({"/config/apps/prometheus", "/config/apps/prom2/data", "/config/apps/prometheus/prometheus.yml"}));
  EXPECT_TRUE(std::filesystem::is_directory(host("/config/apps/prom2/data")));
  EXPECT_EQ(qbtest::modeOf(host("/config/apps/prometheus/prometheus.yml")), 0644u);
  EXPECT_EQ(lastAudit().operation, "app-prepare");
  EXPECT_EQ(lastAudit().path.size(), 3u);

  qbtest::spit(host("/config/apps/prometheus/prometheus.yml"), "scrape_configs: []\n");
  ASSERT_EQ(prepare({{"app_id", "prometheus"}}).status, 200);
  EXPECT_EQ(qbtest::slurp(host("/config/apps/prometheus/prometheus.yml")), "scrape_configs: []\n");

  // Only the runtime socket: nothing to do, and an audit entry without a path.
  Answer dozzle = prepare({{"app_id", "dozzle"}});
  ASSERT_EQ(dozzle.status, 200) << dozzle.body;
  EXPECT_EQ(dozzle.doc["command"], "");
  EXPECT_EQ(dozzle.doc["created"], json::array());
  EXPECT_EQ(dozzle.doc["directories"], json::array());
  EXPECT_TRUE(lastAudit().path.empty());
  EXPECT_TRUE(lastAudit().success);
}

// A symlinked app directory and a symlink in place of a file volume are refused with 500, leaving
// the link's target untouched; a FIFO in place of a file is refused too, where opening it for
// writing with no reader would block.
TEST_F(Prepare, RefusesLinksInsideTheAppDirectoryAndNeverHangsOnAFifo) {
  env_.onRouter = true;
  env_.hostRoot = root_.path();
  std::filesystem::create_directories(host("/config/apps"));
  std::filesystem::create_directories(host("/elsewhere"));
  std::filesystem::create_directory_symlink(host("/elsewhere"), host("/config/apps/grafana"));
  Answer a = prepare({{"app_id", "grafana"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.error().starts_with("cannot create /config/apps/grafana: ")) << a.body;
  EXPECT_EQ(lastAudit().path, (std::vector<std::string>{"/config/apps/grafana"}));
  EXPECT_FALSE(lastAudit().success);

  // A link to a file in place of a file volume.
  std::filesystem::create_directories(host("/config/apps/blocky"));
  qbtest::spit(host("/elsewhere/target"), "keep");
  std::filesystem::create_symlink(host("/elsewhere/target"), host("/config/apps/blocky/config.yml"));
  Answer b = prepare({{"app_id", "blocky"}});
  EXPECT_EQ(b.status, 500) << b.body;
  EXPECT_EQ(qbtest::slurp(host("/elsewhere/target")), "keep");

  std::filesystem::create_directories(host("/config/apps/dnsmasq"));
  ASSERT_EQ(::mkfifo(host("/config/apps/dnsmasq/dnsmasq.conf").c_str(), 0600), 0);
  Answer c = prepare({{"app_id", "dnsmasq"}});
  EXPECT_EQ(c.status, 500) << c.body;

  // A system directory above the app's own may be a link.
  qbtest::ScratchDir other;
  std::filesystem::create_directories(other.path() + "/real/apps");
  std::filesystem::create_directory_symlink(other.path() + "/real", other.path() + "/config");
  env_.hostRoot = other.path();
  Answer d = prepare({{"app_id", "grafana"}});
  EXPECT_EQ(d.status, 200) << d.body;
  EXPECT_TRUE(std::filesystem::is_directory(other.path() + "/real/apps/grafana"));

  // A volume path that climbs out with ".." is refused as a bad request.
  Answer bad = prepare({{"app_id", "grafana"}, {"volumes", {{"data", "/config/apps/../../etc"}}}});
  EXPECT_EQ(bad.status, 400);
}

}  // namespace
}  // namespace qb::apps
