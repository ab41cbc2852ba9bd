// Helpers for the login and administration tests: an agent around a fresh
// state store in a temporary data directory, served by the daemon's handler
// chain, and a small client that keeps a browser session's cookie and CSRF
// token or presents a bearer secret.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/agent_process.hpp"

#include "core/http/frame_support.hpp"
#include "core/vyos/staging.hpp"
#include "agent/routes.hpp"
#include "core/base/json.hpp"
#include "core/options.hpp"
#include "core/http/server.hpp"
#include "core/state/store.hpp"
#include "core/base/text.hpp"
#include "identity/lookups.hpp"
#include "identity/passwords.hpp"
#include "core/state/records.hpp"
#include "identity/authhttp.hpp"
#include "identity/limiter.hpp"
#include "core/metrics.hpp"
#include "identity/oidc.hpp"
#include "identity_support.hpp"
#include "support/password_hasher.hpp"
#include "support/route_deps.hpp"
#include "support/test_cert.hpp"

namespace qb::testing {

// One answer.
struct Reply {
  int status = 0;
  std::string body;
  http::Headers headers;

  json value() const { return json::parse(body, nullptr, false); }
  std::string error() const {
    auto v = value();
    return v.is_object() && v.contains("error") && v["error"].is_string() ? v["error"].get<std::string>() : "";
  }
  std::vector<std::string> setCookies() const { return headers.values("Set-Cookie"); }
};

// How a request authenticates.
struct Creds {
  std::string cookie;  // session id
  std::string csrf;    // sent with the cookie unless empty
  std::string bearer;  // "Authorization: Bearer ..." unless empty
};

// The session id that an answer's cookie carries ("" when none).
inline std::string cookieValue(const Reply& rep) {
  for (const auto& c : rep.setCookies()) {
    std::string prefix = std::string(kSessionCookie) + "=";
    if (hasPrefix(c, prefix)) return c.substr(prefix.size(), c.find(';') - prefix.size());
  }
  return "";
}

// One request over HTTP with libcurl. base is "http://127.0.0.1:PORT" (or
// https with caFile naming the only trusted certificate); from is the
// loopback address the connection leaves from ("" for any).
inline Reply httpCall(const std::string& base, const std::string& method, const std::string& target,
                      const std::string& body, const Creds& c,
                      const std::vector<std::pair<std::string, std::string>>& extra, const std::string& from = "",
                      const std::string& caFile = "") {
  Reply rep;
  CURL* h = curl_easy_init();
  std::string url = base + target;
  std::vector<std::string> lines = {"User-Agent: login-test", "Expect:"};
  if (!c.cookie.empty()) lines.push_back("Cookie: " + std::string(kSessionCookie) + "=" + c.cookie);
  if (!c.csrf.empty()) lines.push_back(std::string(kCSRFHeader) + ": " + c.csrf);
  if (!c.bearer.empty()) lines.push_back("Authorization: Bearer " + c.bearer);
  if (!body.empty()) lines.push_back("Content-Type: application/json");
  for (const auto& [k, v] : extra) lines.push_back(k + ": " + v);
  curl_slist* headers = nullptr;
  for (const auto& l : lines) headers = curl_slist_append(headers, l.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (!from.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + from).c_str());
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &rep.body);
  curl_easy_setopt(
      h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
        std::string_view line(p, size * n);
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
          static_cast<http::Headers*>(out)->add(std::string(trimSpace(line.substr(0, colon))),
                                                std::string(trimSpace(line.substr(colon + 1))));
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &rep.headers);
  CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_OK) << method << " " << target << ": " << curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  rep.status = static_cast<int>(status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return rep;
}

// The agent under test: its own data directory, store, staging area, option
// values and single sign-on caches, the daemon's handler chain (route table
// with the role gate inside the middleware) served by the HTTP server on a
// free loopback port with the table's placements. A subclass that sets tls_
// before SetUp is served over HTTPS with a fresh self-signed certificate.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent starts from the default option values, with its own data
    // directory; reconfigure() changes them.
    options_.dataDir = dir_.path();
    store_ = OpenStore(dir_.path(), storeIO_);
    http::ServerConfig cfg = serverConfig_;
    cfg.addr = "127.0.0.1:0";
    cfg.recordLeft = true;  // as the daemon serves its route table
    if (tls_) {
      qbtest::writeTestCert(dir_.file("test.crt"), dir_.file("test.key"));
      cfg.certFile = dir_.file("test.crt");
      cfg.keyFile = dir_.file("test.key");
    }
    rebuildRoutes();
    // The server asks the fixture's present table, which reconfigure() replaces.
    server_ = std::make_unique<http::Server>(
        cfg, [this](http::ResponseWriter& w, http::Request& r) { currentRoutes()->handler(w, r); },
        [this](http::Request& r) { return currentRoutes()->placer(r); });
    server_->listen();
    serving_ = std::thread([this] { server_->serve(); });
    base_ = std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    stopServing();
    dropRoutes();
    store_.reset();
  }

  // Changes the agent's option values: the route table is built again over
  // them, with fresh single sign-on caches, as an agent started with them
  // would be (its store and staging area stay).
  void reconfigure(const std::function<void(Options&)>& edit) {
    edit(options_);
    rebuildRoutes();
  }
  const Options& options() const { return options_; }

  // The single sign-on caches of the present table.
  oidc::SingleSignOn& signOn() { return *currentSSO(); }

  // Stops the server and drops its route table, and with it the table's hold
  // on the store; then opens the data directory's store again, as an agent
  // started afresh would.
  void reopenStore() {
    stopServing();
    dropRoutes();
    store_.reset();
    store_ = OpenStore(dir_.path(), storeIO_);
  }

  Store& st() { return *store_; }
  StagingArea& staging() { return *staging_; }
  // The agent's login limiter and metrics registry, kept across tables as
  // the daemon keeps them for its life.
  limiter& logins() { return *logins_; }
  Metrics& metrics() { return *metrics_; }

 private:
  void rebuildRoutes() {
    if (!staging_) staging_ = std::make_shared<StagingArea>();  // the first table's area stays with the fixture
    auto options = std::make_shared<const Options>(options_);
    RouteDeps deps = qbtest::testRouteDeps({
        .gate = roleGate(store_, options->adminToken, metrics_),
        .client = agentClient_,  // null: one of a port where nothing listens
        .fleet = agentFleet_,
        .store = store_,
        .staging = staging_,
        .options = options,
        .sso = std::make_shared<oidc::SingleSignOn>(options, signOnClock_),
        .logins = logins_,
        .metrics = metrics_,
    });
    auto table = std::make_shared<const RouteSet>(routeTable(deps));
    std::lock_guard lock(routesMu_);
    routes_ = std::move(table);
    sso_ = deps.sso;
  }
  std::shared_ptr<const RouteSet> currentRoutes() {
    std::lock_guard lock(routesMu_);
    return routes_;
  }
  std::shared_ptr<oidc::SingleSignOn> currentSSO() {
    std::lock_guard lock(routesMu_);
    return sso_;
  }
  void dropRoutes() {
    std::lock_guard lock(routesMu_);
    routes_.reset();
    sso_.reset();
  }
  void stopServing() {
    if (!server_) return;
    server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serving_.join();
    server_.reset();
  }

 protected:
  const qbtest::ScratchDir& dir() const { return dir_; }

  // The router client and fleet the route table is given; a derived fixture
  // sets them before AgentFixture::SetUp (no client: one that reaches no router).
  std::shared_ptr<VyOSClient> agentClient_;
  std::shared_ptr<const Fleet> agentFleet_;
  // The clock of the single sign-on caches (empty: the system clock); read
  // whenever the table is built.
  oidc::Clock signOnClock_;

  // Sends one request to the agent from a loopback address.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "", const Creds& c = {},
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             const std::string& from = "127.0.0.1") {
    return httpCall(base_, method, target, body, c, headers, from, tls_ ? dir_.file("test.crt") : "");
  }

  // Adds an account; with a password (one hash) or without one.
  void addUser(const std::string& name, Role role, const std::string& password = "") {
    User u;
    u.name = name;
    u.role = std::move(role);
    u.createdAt = RecordTime::now();
    if (!password.empty()) u.SetPassword(qbtest::cheapHasher(), password);
    (void)st().Write([&](State& s) { s.users.push_back(u); });
  }
  // Adds a session without a login (no hashing).
  Creds addSession(const std::string& user, Role role) {
    auto s = makeSession(user, std::move(role), std::chrono::hours(1));
    (void)st().Write([&](State& state) { state.sessions.push_back(s); });
    return {s.id, s.csrf, ""};
  }
  // Adds an API token and returns credentials presenting it.
  Creds addToken(const std::string& label, Role role) {
    auto t = makeToken(label, std::move(role));
    (void)st().Write([&](State& s) { s.tokens.push_back(t.record); });
    return {"", "", t.secret};
  }

  // Signs in with a password; the session's credentials, or nullopt.
  std::optional<Creds> login(const std::string& user, const std::string& password, const std::string& totp = "",
                             const std::string& from = "127.0.0.1") {
    auto rep = call("POST", "/api/auth/login", toJSON(json{{"username", user}, {"password", password}, {"totp", totp}}),
                    {}, {}, from);
    if (rep.status != 200) return std::nullopt;
    return Creds{cookieValue(rep), rep.value()["csrf"].get<std::string>(), ""};
  }

  std::vector<AuditEntry> audit() { return st().RecentAudit(0); }
  std::optional<User> user(const std::string& name) { return findUser(st(), name); }

  bool tls_ = false;
  http::ServerConfig serverConfig_;  // read by SetUp (the address is its own)
  StoreIO storeIO_;                  // how the store writes its file; read by SetUp and reopenStore
  qbtest::ScratchDir dir_;
  LogCapture logs_;
  std::string base_;

 private:
  Options options_;
  std::shared_ptr<limiter> logins_ = newLoginLimiter();
  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
  std::shared_ptr<Store> store_;
  std::shared_ptr<StagingArea> staging_;
  std::mutex routesMu_;
  std::shared_ptr<const RouteSet> routes_;   // guarded by routesMu_
  std::shared_ptr<oidc::SingleSignOn> sso_;  // guarded by routesMu_
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// Starts the agent binary with args and a free loopback port (the --addr
// option is added), and waits until it has answered GET /health. The port
// is probed first and may be taken before the agent binds it; then another
// is tried. nullptr when no attempt worked (the output is in what).
inline std::unique_ptr<qbtest::AgentProcess> startAgent(std::vector<std::string> args, std::string& base,
                                                        std::string& what) {
  std::string addr;
  auto agent = qbtest::startServing(std::move(args), {}, addr, what);
  base = "http://" + addr;
  return agent;
}

}  // namespace qb::testing
