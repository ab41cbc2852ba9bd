// What the app handlers work with, passed in explicitly: the router client,
// the catalog, the state store, whether the agent runs on the router, the
// probe cache and where router paths live on the local filesystem.
//
// The route table uses appRoute, which builds the environment over the
// router client it is given for each request; tests build their own AppsEnv and call the handlers directly.
#pragma once

#include <memory>
#include <string>

#include "core/http/http.hpp"

namespace qb {
class VyOSClient;
class Store;
}  // namespace qb

namespace qb::apps {

struct Catalog;
class ProbeCache;

struct AppsEnv {
  VyOSClient* client = nullptr;      // the managed router; never null in a handler
  const Catalog* catalog = nullptr;  // never null in a handler
  Store* store = nullptr;            // features and audit entries; null only in tests that need neither
  bool onRouter = false;             // the agent runs on the router it manages
  ProbeCache* probes = nullptr;      // health results; null only where nothing probes
  // The directory that stands for "/" of the router host when files are
  // created or read there; empty on a real router.
  std::string hostRoot;
};

// The environment over the given router client: the loaded catalog, the process store (when one is open), onRouter() of
// --api-url and the process probe cache.
AppsEnv processAppsEnv(VyOSClient& client);

using AppHandler = void (*)(const AppsEnv&, http::ResponseWriter&, http::Request&);

// A route handler that runs h with the environment over the client; the
// handler holds the client.
http::Handler appRoute(AppHandler h, std::shared_ptr<VyOSClient> client);

}  // namespace qb::apps
