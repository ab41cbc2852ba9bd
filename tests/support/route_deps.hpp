// What a test's route table works with: a router client it made itself, an
// interface history that never samples, and a fleet when it has one. No
// test installs a process-wide client or fleet.
#pragma once

#include <memory>
#include <utility>

#include "agent/routes.hpp"
#include "config/fleet.hpp"
#include "core/vyos/client.hpp"
#include "views/history.hpp"

namespace qbtest {

inline qb::RouteDeps routeDepsOf(std::shared_ptr<qb::VyOSClient> client,
                                 std::shared_ptr<const qb::Fleet> fleet = nullptr) {
  auto history = std::make_shared<qb::views::History>([] { return qb::views::InterfaceCollection{}; });
  return {std::move(client), std::move(history), std::move(fleet)};
}

// For tables whose test never reaches the router: a client of a loopback
// port where nothing listens, so that a router call fails at once.
inline qb::RouteDeps offlineRouteDeps() {
  return routeDepsOf(qb::newVyosClient("http://127.0.0.1:1", "offline-key", qb::VyOSClientSettings{}));
}

}  // namespace qbtest
