// Helpers for the login and administration tests: an agent around a fresh
// state store in a temporary data directory, served by the daemon's handler
// chain, and a small client that keeps a browser session's cookie and CSRF
// token or presents a bearer secret.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../core/frame_support.hpp"
#include "core/daemon.hpp"
#include "core/json.hpp"
#include "core/options.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "identity/auth.hpp"
#include "identity/authhttp.hpp"
#include "identity_support.hpp"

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

// The agent under test: its own data directory, store and route table
// with the role gate, and saved option values.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    opts().dataDir = dir_.path;
    setStore(OpenStore(dir_.path));
    installRoleGate();
    handler_ = buildHandler();
  }
  void TearDown() override {
    setGateFactory(nullptr);
    setStore(nullptr);
  }

  Store& st() { return store(); }
  const TempDataDir& dir() const { return dir_; }

  // Sends one request through the daemon's handler chain from the address.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const Creds& c = {}, const std::vector<std::pair<std::string, std::string>>& headers = {},
             const std::string& remote = "127.0.0.1:40000", bool tls = false) {
    auto r = makeRequest(method, target, remote);
    r.body = body;
    r.tls = tls;
    r.headers.set("User-Agent", "login-test");
    if (!c.cookie.empty()) r.headers.add("Cookie", std::string(kSessionCookie) + "=" + c.cookie);
    if (!c.csrf.empty()) r.headers.set(kCSRFHeader, c.csrf);
    if (!c.bearer.empty()) r.headers.set("Authorization", "Bearer " + c.bearer);
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    http::RecordingWriter w;
    handler_(w, r);
    return {w.status == 0 ? 200 : w.status, w.body, w.sentHeaders};
  }

  // Adds an account; with a password (one hash) or without one.
  void addUser(const std::string& name, Role role, const std::string& password = "") {
    User u;
    u.name = name;
    u.role = std::move(role);
    u.createdAt = RecordTime::now();
    if (!password.empty()) u.SetPassword(password);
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
                             const std::string& remote = "127.0.0.1:40000") {
    auto rep = call("POST", "/api/auth/login",
                    toJSON(json{{"username", user}, {"password", password}, {"totp", totp}}), {}, {}, remote);
    if (rep.status != 200) return std::nullopt;
    return Creds{cookieValue(rep), rep.value()["csrf"].get<std::string>(), ""};
  }

  // The session id that the answer's cookie carries.
  static std::string cookieValue(const Reply& rep) {
    for (const auto& c : rep.setCookies()) {
      std::string prefix = std::string(kSessionCookie) + "=";
      if (hasPrefix(c, prefix)) return c.substr(prefix.size(), c.find(';') - prefix.size());
    }
    return "";
  }

  std::vector<AuditEntry> audit() { return st().RecentAudit(0); }
  std::optional<User> user(const std::string& name) { return findUser(st(), name); }

  OptionsGuard options_;
  TempDataDir dir_;
  LogCapture logs_;
  http::Handler handler_;
};

}  // namespace qb::testing
