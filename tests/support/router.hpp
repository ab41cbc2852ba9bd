// The router double started for a test, and the agent's client of it.
#pragma once

#include <memory>
#include <utility>

#include "core/vyos/client.hpp"
#include "router_double/router_double.hpp"

namespace qbtest {

// A router double with the given options, already serving.
inline std::unique_ptr<RouterDouble> startRouterDouble(RouterDoubleOptions o = {}) {
  auto d = std::make_unique<RouterDouble>(std::move(o));
  d->start();
  return d;
}

// A client of the double, with its URL and key.
inline std::shared_ptr<qb::VyOSClient> clientOf(const RouterDouble& d, qb::VyOSClientSettings s = {}) {
  return qb::newVyosClient(d.url(), d.options().key, std::move(s));
}

}  // namespace qbtest
