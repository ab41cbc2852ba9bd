// Helpers for the single sign-on tests: signing keys, the real OpenID
// provider (the npm package oidc-provider, run by Node.js on 127.0.0.1), a
// small scripted provider for the failures a real one cannot be made to
// produce, a browser-like client with a cookie jar, and an agent fixture
// with single sign-on options.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http/http.hpp"
#include "core/http/httputil.hpp"
#include "core/http/security.hpp"
#include "core/http/server.hpp"
#include "identity/oidc.hpp"
#include "identity/oidc_jose.hpp"
#include "login_support.hpp"

extern char** environ;

namespace qb::testing {

// ---------------------------------------------------------------------------
// Keys

using Pkey = std::shared_ptr<EVP_PKEY>;

inline Pkey rsaKey(int bits = 2048) { return Pkey(EVP_RSA_gen(bits), EVP_PKEY_free); }
inline Pkey ecKey() { return Pkey(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// PKCS#8 PEM of the private key.
inline std::string privatePEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, size_t(n));
  BIO_free(b);
  return out;
}

inline std::string bnBytes(EVP_PKEY* k, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, param, &bn);
  std::string out(size_t(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// The public JWK of a key.
inline json publicJWK(EVP_PKEY* k, const std::string& kid) {
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA)
    return {{"kty", "RSA"},
            {"kid", kid},
            {"use", "sig"},
            {"n", oidc::base64URLEncode(bnBytes(k, OSSL_PKEY_PARAM_RSA_N))},
            {"e", oidc::base64URLEncode(bnBytes(k, OSSL_PKEY_PARAM_RSA_E))}};
  unsigned char pt[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
  std::string s(reinterpret_cast<char*>(pt), len);
  return {{"kty", "EC"},
          {"kid", kid},
          {"use", "sig"},
          {"crv", "P-256"},
          {"x", oidc::base64URLEncode(s.substr(1, 32))},
          {"y", oidc::base64URLEncode(s.substr(33, 32))}};
}

// An ID token signed with the key (alg RS256 or ES256 by its type unless given).
inline std::string signToken(EVP_PKEY* k, const std::string& kid, const json& payload, std::string alg = "") {
  if (alg.empty()) alg = EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA ? "RS256" : "ES256";
  return oidc::signJWS({{"alg", alg}, {"kid", kid}, {"typ", "JWT"}}, payload.dump(), k);
}

// ---------------------------------------------------------------------------
// The real provider

// Runs tests/identity/oidc-provider/provider.mjs. The npm install step
// (scripts/install-deps.sh) must have put oidc-provider in place: without it
// the constructor throws, and the test fails, never skips.
class RealProvider {
 public:
  struct Client {
    std::string id, secret, redirectURI, alg;  // alg: the ID token's signature algorithm
    std::string authMethod = "client_secret_basic";
    std::string postLogoutURI;
  };

  RealProvider(const std::vector<Client>& clients, const json& accounts) : rsa_(rsaKey()), ec_(ecKey()) {
    const std::string dir = std::string(QB_SOURCE_DIR) + "/tests/identity/oidc-provider";
    if (!std::filesystem::exists(dir + "/node_modules/oidc-provider/package.json"))
      throw std::runtime_error("oidc-provider is not installed in " + dir + " (run scripts/install-deps.sh)");
    json setup;
    setup["keys"] = json::array(
        {{{"kid", "rsa-1"}, {"pem", privatePEM(rsa_.get())}}, {{"kid", "ec-1"}, {"pem", privatePEM(ec_.get())}}});
    json cl = json::array();
    for (const auto& c : clients) {
      json j = {{"client_id", c.id},
                {"client_secret", c.secret},
                {"redirect_uris", json::array({c.redirectURI})},
                {"id_token_signed_response_alg", c.alg},
                {"token_endpoint_auth_method", c.authMethod}};
      if (!c.postLogoutURI.empty()) j["post_logout_redirect_uris"] = json::array({c.postLogoutURI});
      cl.push_back(j);
    }
    setup["clients"] = cl;
    setup["accounts"] = accounts;
    tmp_.write("setup.json", setup.dump());

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, tmp_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> argv{"node", dir + "/provider.mjs", tmp_.file("setup.json")};
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start node (Node.js 20 is needed for the single sign-on tests)");
    }
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    ::close(fds[0]);
    const std::string prefix = "listening ";
    if (!hasPrefix(out, prefix)) {
      stop();
      throw std::runtime_error("the OpenID provider did not start: " + out + tmp_.read("stderr.txt"));
    }
    issuer_ = std::string(trimSpace(out.substr(prefix.size())));
  }
  ~RealProvider() { stop(); }
  RealProvider(const RealProvider&) = delete;
  RealProvider& operator=(const RealProvider&) = delete;

  const std::string& issuer() const { return issuer_; }
  std::string log() const { return tmp_.read("stderr.txt"); }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  Pkey rsa_, ec_;
  qbtest::ScratchDir tmp_;
  pid_t pid_ = -1;
  std::string issuer_;
};

// ---------------------------------------------------------------------------
// The scripted provider

// Discovery, keys and a token endpoint whose answers the test sets.
class ScriptedProvider {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  ScriptedProvider() {
    http::ServerConfig cfg;
    cfg.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(cfg, [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
    server_->listen();
    issuer_ = "http://127.0.0.1:" + std::to_string(server_->port());
    thread_ = std::thread([this] { server_->serve(); });
    setDiscovery({});
  }
  ~ScriptedProvider() {
    server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    thread_.join();
  }

  const std::string& issuer() const { return issuer_; }

  // The discovery document: the usual endpoints of this server, with the
  // members of extra replacing them (null removes one).
  void setDiscovery(const json& extra, int status = 200) {
    json d = {{"issuer", issuer_},
              {"authorization_endpoint", issuer_ + "/auth"},
              {"token_endpoint", issuer_ + "/token"},
              {"jwks_uri", issuer_ + "/jwks"},
              {"end_session_endpoint", issuer_ + "/logout"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it->is_null()) d.erase(it.key());
      else d[it.key()] = *it;
    }
    std::lock_guard lock(mu_);
    discovery_ = {status, d.dump()};
  }
  void setKeys(const json& jwks) {
    std::lock_guard lock(mu_);
    jwks_ = {200, jwks.dump()};
  }
  // The token endpoint's answer for each request.
  void onToken(std::function<Answer(const http::Request&)> f) {
    std::lock_guard lock(mu_);
    token_ = std::move(f);
  }
  int discoveryCount() const {
    std::lock_guard lock(mu_);
    return discoveryCount_;
  }
  int keyCount() const {
    std::lock_guard lock(mu_);
    return keyCount_;
  }
  std::vector<http::Request> tokenRequests() const {
    std::lock_guard lock(mu_);
    return tokenRequests_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    Answer a{404, "{}"};
    {
      std::lock_guard lock(mu_);
      if (r.path == "/.well-known/openid-configuration") {
        ++discoveryCount_;
        a = discovery_;
      } else if (r.path == "/jwks") {
        ++keyCount_;
        a = jwks_;
      } else if (r.path == "/token") {
        tokenRequests_.push_back(r);
        auto f = token_;
        if (f) a = f(r);
      }
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(a.status);
    w.write(a.body);
  }

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string issuer_;
  mutable std::mutex mu_;
  Answer discovery_;                                   // guarded by mu_
  Answer jwks_{200, R"({"keys":[]})"};                 // guarded by mu_
  std::function<Answer(const http::Request&)> token_;  // guarded by mu_
  int discoveryCount_ = 0;                             // guarded by mu_
  int keyCount_ = 0;                                   // guarded by mu_
  std::vector<http::Request> tokenRequests_;           // guarded by mu_
};

// ---------------------------------------------------------------------------
// A browser

// A client with a cookie jar that follows nothing by itself.
class Browser {
 public:
  struct Page {
    long status = 0;
    std::string url;
    std::string location;  // absolute
    std::string body;
    std::vector<std::string> setCookies;
  };

  Browser() : h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");  // the in-memory jar
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(h_, CURLOPT_USERAGENT, "sso-test-browser");
  }
  ~Browser() { curl_easy_cleanup(h_); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Page get(const std::string& url) { return perform(url, nullptr); }
  Page post(const std::string& url, const std::string& form) { return perform(url, &form); }

  // Forgets every cookie.
  void clearCookies() { curl_easy_setopt(h_, CURLOPT_COOKIELIST, "ALL"); }
  // The value of a cookie in the jar ("" when none).
  std::string cookie(const std::string& name) {
    curl_slist* list = nullptr;
    curl_easy_getinfo(h_, CURLINFO_COOKIELIST, &list);
    std::string value;
    for (auto* l = list; l; l = l->next) {
      auto f = split(l->data, "\t");
      if (f.size() >= 7 && f[5] == name) value = f[6];
    }
    curl_slist_free_all(list);
    return value;
  }

  // Goes from url through the provider's sign-in and consent pages (login
  // as account, or abort when login is empty) until the next hop would
  // leave for stopAt; returns that hop's address without fetching it.
  std::string signInAtProvider(const std::string& url, const std::string& account, const std::string& stopAt) {
    std::string next = url;
    for (int step = 0; step < 20; ++step) {
      if (hasPrefix(next, stopAt)) return next;
      Page p = get(next);
      if (p.status >= 300 && p.status < 400) {
        next = p.location;
        continue;
      }
      std::smatch m;
      static const std::regex action(R"re(action="([^"]+)")re");
      if (p.status != 200 || !std::regex_search(p.body, m, action)) {
        ADD_FAILURE() << "unexpected provider page " << p.status << " at " << p.url << ": " << p.body.substr(0, 400);
        return "";
      }
      std::string submit = m[1];
      if (p.body.find(R"(value="login")") != std::string::npos) {
        if (account.empty()) {
          next = submit + "/abort";
          continue;
        }
        p = post(submit, "prompt=login&login=" + http::queryEscape(account) + "&password=any");
      } else {
        p = post(submit, "prompt=consent");
      }
      if (p.status < 300 || p.status >= 400) {
        ADD_FAILURE() << "the provider refused a form: " << p.status << " " << p.body.substr(0, 400);
        return "";
      }
      next = p.location;
    }
    ADD_FAILURE() << "too many hops at the provider";
    return "";
  }

 private:
  Page perform(const std::string& url, const std::string* form) {
    Page p;
    p.url = url;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    if (form) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, form->c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, long(form->size()));
    }
    curl_easy_setopt(
        h_, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
          static_cast<std::string*>(out)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &p.body);
    curl_easy_setopt(
        h_, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
          std::string_view line(d, s * n);
          if (line.size() > 11 && asciiEqualFold(line.substr(0, 11), "set-cookie:"))
            static_cast<std::vector<std::string>*>(out)->emplace_back(trimSpace(line.substr(11)));
          return s * n;
        });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &p.setCookies);
    CURLcode rc = curl_easy_perform(h_);
    EXPECT_EQ(rc, CURLE_OK) << url << ": " << curl_easy_strerror(rc);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &p.status);
    char* loc = nullptr;
    if (curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) p.location = loc;
    return p;
  }

  CURL* h_;
};

// The session id that an answer's cookie sets ("" when none).
inline std::string sessionCookieOf(const Browser::Page& p) {
  const std::string prefix = std::string(kSessionCookie) + "=";
  for (const auto& c : p.setCookies)
    if (hasPrefix(c, prefix)) return c.substr(prefix.size(), c.find(';') - prefix.size());
  return "";
}

// The value of a query parameter of a URL.
inline std::string queryOf(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  for (const auto& [k, v] : http::parseQuery(url.substr(q + 1)))
    if (k == name) return v;
  return "";
}

// ---------------------------------------------------------------------------
// The agent with single sign-on

// AgentFixture for single sign-on, with the login limiter of its address
// cleared before and after.
class SSOFixture : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    logins().reset("127.0.0.1");
  }
  void TearDown() override {
    logins().reset("127.0.0.1");
    AgentFixture::TearDown();
  }

  // Points the agent at an issuer (with fresh single sign-on caches).
  void configure(const std::string& issuer, const std::string& clientID = "agent",
                 const std::string& secret = "agent-secret") {
    reconfigure([&](Options& o) {
      o.oidcIssuer = issuer;
      o.oidcClientID = clientID;
      o.oidcClientSecret = secret;
    });
  }
  std::string base() const { return base_; }
  std::string callbackURL() const { return base_ + "/api/oidc/callback"; }

  // The sign-in of account through the provider: login at the agent, the
  // provider's pages, and the callback. The callback's answer.
  Browser::Page signIn(Browser& b, const std::string& account, const std::string& next = "/") {
    auto start = b.get(base_ + "/api/oidc/login?next=" + http::queryEscape(next));
    EXPECT_EQ(start.status, 302) << start.body;
    std::string back = b.signInAtProvider(start.location, account, callbackURL());
    EXPECT_FALSE(back.empty());
    return b.get(back);
  }
};

}  // namespace qb::testing
