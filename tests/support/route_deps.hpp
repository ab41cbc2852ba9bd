// What a test's route table works with: a router client it made itself, an
// interface history that never samples, a staging area and option values of
// its own, and a fleet when it has one. No test installs a process-wide
// client, fleet, staging area or option value for its table.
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
#include "views/history.hpp"

namespace qbtest {

// Without a staging area or options the table gets fresh ones (the default
// values); without a store, none (the routes that need one fail as in an
// agent without an open store).
inline qb::RouteDeps routeDepsOf(std::shared_ptr<qb::VyOSClient> client,
                                 std::shared_ptr<const qb::Fleet> fleet = nullptr,
                                 std::shared_ptr<qb::Store> store = nullptr,
                                 std::shared_ptr<qb::StagingArea> staging = nullptr,
                                 std::shared_ptr<const qb::Options> options = nullptr) {
  auto history = std::make_shared<qb::views::History>([] { return qb::views::InterfaceCollection{}; });
  if (!staging) staging = std::make_shared<qb::StagingArea>();
  if (!options) options = std::make_shared<const qb::Options>();
  return {std::move(client), std::move(history), std::move(fleet),
          std::move(store),  std::move(staging), std::move(options)};
}

// For tables whose test never reaches the router: a client of a loopback
// port where nothing listens, so that a router call fails at once.
inline qb::RouteDeps offlineRouteDeps(std::shared_ptr<qb::Store> store = nullptr,
                                      std::shared_ptr<const qb::Options> options = nullptr) {
  return routeDepsOf(qb::newVyosClient("http://127.0.0.1:1", "offline-key", qb::VyOSClientSettings{}), nullptr,
                     std::move(store), nullptr, std::move(options));
}

// Option values of a test: the defaults with its changes.
inline std::shared_ptr<const qb::Options> optionsWith(const std::function<void(qb::Options&)>& change) {
  qb::Options o;
  change(o);
  return std::make_shared<const qb::Options>(std::move(o));
}

}  // namespace qbtest
