// What a test's route table works with: a router client it made itself, an
// interface history that never samples, and a fleet when it has one. No
// test installs a process-wide client or fleet.
#pragma once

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

// Without a store the table gets the process's one as it is now (null when
// none is set); without a staging area, the process's one.
inline qb::RouteDeps routeDepsOf(std::shared_ptr<qb::VyOSClient> client,
                                 std::shared_ptr<const qb::Fleet> fleet = nullptr,
                                 std::shared_ptr<qb::Store> store = qb::storePtr(),
                                 std::shared_ptr<qb::StagingArea> staging = nullptr) {
  auto history = std::make_shared<qb::views::History>([] { return qb::views::InterfaceCollection{}; });
  // The process's area lives as long as the process: the pointer owns nothing.
  if (!staging) staging = std::shared_ptr<qb::StagingArea>(std::shared_ptr<void>(), &qb::stagingArea());
  return {std::move(client), std::move(history), std::move(fleet),
          std::move(store),  std::move(staging), std::make_shared<const qb::Options>()};
}

// For tables whose test never reaches the router: a client of a loopback
// port where nothing listens, so that a router call fails at once.
inline qb::RouteDeps offlineRouteDeps(std::shared_ptr<qb::Store> store = qb::storePtr()) {
  return routeDepsOf(qb::newVyosClient("http://127.0.0.1:1", "offline-key", qb::VyOSClientSettings{}), nullptr,
                     std::move(store));
}

}  // namespace qbtest
