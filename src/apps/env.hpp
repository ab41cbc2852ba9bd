// What the app handlers work with, passed in explicitly: the router client,
// the catalog, the state store, whether the agent runs on the router, the
// probe cache and where router paths live on the local filesystem.
//
// The route table builds one environment when it is built (routeAppsEnv) and
// hands it to every app route; tests build their own AppsEnv and call the
// handlers directly.
#pragma once

#include <memory>
#include <string>

#include "core/http/http.hpp"

namespace qb {
struct Options;
class RouterWrites;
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
  // The router writes in flight, each owed its audit entry at a stop; null:
  // none registered (tests).
  RouterWrites* writes = nullptr;
};

// The environment over the given router client and store (may be null): the
// loaded catalog, onRouter() of the options' --api-url and the process probe
// cache. The catalog is loaded in place, so an environment made before
// loadCatalog sees it once loaded.
AppsEnv appsEnvOf(VyOSClient& client, Store* store, const Options& o);
// The same, holding the client, the store and the registry of router writes
// (may be null) for as long as the environment is held (by the route
// table's app routes).
std::shared_ptr<const AppsEnv> routeAppsEnv(std::shared_ptr<VyOSClient> client, std::shared_ptr<Store> store,
                                            const Options& o, std::shared_ptr<RouterWrites> writes = nullptr);

// The shape of every app handler.
using AppHandler = void (*)(const AppsEnv&, http::ResponseWriter&, http::Request&);

}  // namespace qb::apps
