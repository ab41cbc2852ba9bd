// What the app handlers work with, passed in explicitly: the router client,
// the catalog, the state store, whether the agent runs on the router, the
// probe cache, the container names whose logs were read last, and where
// router paths live on the local filesystem.
//
// The route table builds one environment when it is built (routeAppsEnv) and
// hands it to every app route; tests build their own AppsEnv and call the
// handlers directly.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/base/thread_annotations.hpp"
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

// Log texts stay in the client's read cache for the most recent names only.
inline constexpr size_t kLogNamesKept = 16;

// The container names whose logs were read most recently, newest first, at
// most kept of them. Any thread may call it; one mutex guards the names.
class RecentLogNames {
 public:
  explicit RecentLogNames(size_t kept = kLogNamesKept) : kept_(kept) {}
  // Puts name first (moving it up when it is already there); returns the
  // name pushed out past the bound, whose cached log is to go.
  std::optional<std::string> remember(const std::string& name);

 private:
  mutable Mutex mu_;
  std::deque<std::string> names_ QB_GUARDED_BY(mu_);  // newest first
  size_t kept_;                                       // set at construction, read without the lock
};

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
  // The log names whose texts the client's cache keeps, shared by the
  // copies of one environment; null: log reads remember no name and push
  // out no cached log (tests that read no logs).
  std::shared_ptr<RecentLogNames> logNames;
};

// The environment over the given router client and store (may be null): the
// loaded catalog, onRouter() of the options' --api-url, the process probe
// cache and a fresh record of log names. The catalog is loaded in place, so an environment made before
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
