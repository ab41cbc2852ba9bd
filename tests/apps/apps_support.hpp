// Shared pieces of the app tests: the embedded catalog, a router double with
// a client, and handler calls that collect the answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http/frame_support.hpp"
#include "apps/catalog.hpp"
#include "apps/env.hpp"
#include "support/answer.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/vyos/client.hpp"
#include "identity/authhttp.hpp"
#include "router_double/router_double.hpp"
#include "support/router.hpp"

namespace qb::apps::testing {

// The embedded catalog, loaded once.
inline const Catalog& embeddedCatalog() {
  static const Catalog c = [] {
    Result<Catalog> cat = parseCatalog(embeddedCatalogText());
    if (!cat.ok()) throw std::runtime_error(cat.error());
    return std::move(cat).value();
  }();
  return c;
}

inline const App& appOf(const std::string& id) {
  const App* a = embeddedCatalog().findApp(id);
  if (!a) throw std::runtime_error("no catalog entry " + id);
  return *a;
}

using qb::testing::Answer;

// A router double started with its bundled fixture and a client for it.
class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = qbtest::startRouterDouble();
    client_ = qbtest::clientOf(*router_);
    env_.client = client_.get();
    env_.catalog = &embeddedCatalog();
    env_.logNames = std::make_shared<RecentLogNames>();
  }
  void TearDown() override { router_->stop(); }

  // Calls a handler as the given role (the gate's principal in the context).
  Answer call(AppHandler h, const std::string& method, const std::string& target, std::string body = "",
              Role role = RoleOperator) {
    http::Request r = qb::testing::makeRequest(method, target);
    r.body = std::move(body);
    r.context[kPrincipalKey] = Principal{"tester", role, "token", std::nullopt};
    return qb::testing::answerOf([&](http::ResponseWriter& w) { h(env_, w, r); });
  }

  // The recorded requests to one endpoint.
  std::vector<qbtest::RecordedRequest> requests(const std::string& endpoint) const {
    std::vector<qbtest::RecordedRequest> out;
    for (auto& q : router_->requests())
      if (q.path == endpoint) out.push_back(q);
    return out;
  }

  std::unique_ptr<qbtest::RouterDouble> router_;
  std::shared_ptr<VyOSClient> client_;
  AppsEnv env_;
};

}  // namespace qb::apps::testing
