// An agent served over loopback HTTP in front of a router double: the
// daemon's handler chain with the role gate, a fresh state store, a fresh
// router client the route table is given, and one API token of each
// role. For the view and action tests that go through the real server.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "identity/login_support.hpp"
#include "core/vyos/cache.hpp"
#include "core/base/json.hpp"
#include "core/vyos/client.hpp"
#include "router_double/router_double.hpp"
#include "support/samples.hpp"

namespace qb::testing {

using qbtest::routerSample;

class RouterViewsFixture : public AgentFixture {
 protected:
  void SetUp() override {
    router_.start();
    client_ = newVyosClient(router_.url(), "test-key", VyOSClientSettings{});
    agentClient_ = client_;
    AgentFixture::SetUp();
    viewer_ = addToken("viewer", RoleViewer);
    operator_ = addToken("operator", RoleOperator);
    admin_ = addToken("admin", RoleAdmin);
  }
  void TearDown() override {
    AgentFixture::TearDown();
    client_->cache().waitForRefreshes();
  }

  Reply get(const std::string& target, const Creds& c) { return call("GET", target, "", c); }
  Reply get(const std::string& target) { return get(target, viewer_); }
  Reply post(const std::string& target, const std::string& body, const Creds& c) {
    return call("POST", target, body, c);
  }

  // Forgets every cached router read, so that the next view asks again.
  void forgetReads() {
    for (auto kind : {kKindShow, kKindConfig, kKindCommands, kKindRaw}) client_->cache().invalidate(kind);
  }

  // The requests the router received on an endpoint.
  std::vector<qbtest::RecordedRequest> requestsTo(const std::string& endpoint) const {
    std::vector<qbtest::RecordedRequest> out;
    for (auto& r : router_.requests()) {
      if (r.path == endpoint) out.push_back(r);
    }
    return out;
  }

  // The /show requests received, as path words joined by blanks.
  std::vector<std::string> showRequests() const {
    std::vector<std::string> out;
    for (const auto& r : requestsTo("/show")) {
      std::string p;
      for (const auto& w : r.payload.value("path", json::array())) {
        if (!p.empty()) p += ' ';
        p += w.get<std::string>();
      }
      out.push_back(p);
    }
    return out;
  }

  // A fault that hits only /show requests of this op-mode path.
  static qbtest::Fault onShowPath(qbtest::Fault f, std::vector<std::string> path) {
    f.endpoint = "/show";
    return f.when([path](const nlohmann::json& p) { return p.value("path", json::array()) == json(path); });
  }
  // The same for configuration reads of a path.
  static qbtest::Fault onConfigPath(qbtest::Fault f, std::vector<std::string> path) {
    f.endpoint = "/retrieve";
    return f.when([path](const nlohmann::json& p) { return p.value("path", json::array()) == json(path); });
  }

  qbtest::RouterDouble router_;
  std::shared_ptr<VyOSClient> client_;
  Creds viewer_, operator_, admin_;
};

// The router's answer to an internal error, as the agent reports it.
inline constexpr const char* kRouterHTTP500 =
    "VyOS API answered HTTP 500: An internal error occured. Check the logs for details.";

}  // namespace qb::testing
