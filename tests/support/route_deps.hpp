// What a test's route table works with: the parts a test gives by name, and
// for each required part it leaves out one of its own: a router client of a
// loopback port where nothing listens, an interface history that never
// samples, a fresh staging area and the default option values; and, unless
// given one, the tests' cheap password hasher (password_hasher.hpp). No test
// installs a process-wide client, fleet, staging area or option value for
// its table. Header-only; call from any thread.
//
//   auto table = qb::routeTable(qbtest::testRouteDeps({.gate = qb::roleGate(st), .store = st}));
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "agent/routes.hpp"
#include "config/fleet.hpp"
#include "core/options.hpp"
#include "core/state/store.hpp"
#include "core/vyos/client.hpp"
#include "core/vyos/staging.hpp"
#include "support/password_hasher.hpp"
#include "views/history.hpp"

namespace qbtest {

// The given parts, completed as above. Without a gate the table leaves its
// protected routes out; without a store the routes that need one fail as in
// an agent without an open store; without a client a router call fails at
// once.
inline qb::RouteDeps testRouteDeps(qb::RouteDeps given = {}) {
  if (!given.client) given.client = qb::newVyosClient("http://127.0.0.1:1", "offline-key", qb::VyOSClientSettings{});
  if (!given.history)
    given.history = std::make_shared<qb::views::History>([] { return qb::views::InterfaceCollection{}; });
  if (!given.staging) given.staging = std::make_shared<qb::StagingArea>();
  if (!given.options) given.options = std::make_shared<const qb::Options>();
  if (!given.hasher) given.hasher = sharedCheapHasher();
  return given;
}

// Option values of a test: the defaults with its changes.
inline std::shared_ptr<const qb::Options> optionsWith(const std::function<void(qb::Options&)>& change) {
  qb::Options o;
  change(o);
  return std::make_shared<const qb::Options>(std::move(o));
}

}  // namespace qbtest
