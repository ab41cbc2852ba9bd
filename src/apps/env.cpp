/*
 * Builds the environment the app handlers share: appsEnvOf fills it with raw pointers and leaves
 * hostRoot empty and writes null, and routeAppsEnv keeps the owners of those pointers alive
 * alongside it.
 */
#include "apps/env.hpp"

#include <utility>

#include "apps/apps.hpp"
#include "apps/catalog.hpp"
#include "core/options.hpp"
#include "core/state/store.hpp"
#include "core/vyos/client.hpp"
#include "core/vyos/router_writes.hpp"

namespace qb::apps {

AppsEnv appsEnvOf(VyOSClient& client, Store* store, const Options& o) {
  AppsEnv env;
  env.client = &client;
  env.catalog = &catalog();
  env.store = store;
  env.onRouter = onRouter(o.apiURL);
  env.probes = &processProbeCache();
  env.logNames = std::make_shared<RecentLogNames>();
  return env;
}

std::optional<std::string> RecentLogNames::remember(const std::string& name) {
  MutexLock lock(mu_);
  // Erasing first makes a repeated name move up instead of counting twice; with kept 16, the
  // seventeenth distinct name pushes out the oldest and returns it.
  std::erase(names_, name);
  names_.push_front(name);
  if (names_.size() <= kept_) return std::nullopt;
  std::string dropped = std::move(names_.back());
  names_.pop_back();
  return dropped;
}

namespace {

// An environment with the owners of what it points at.
struct HeldEnv {
  std::shared_ptr<VyOSClient> client;
  std::shared_ptr<Store> store;
  std::shared_ptr<RouterWrites> writes;
  AppsEnv env;
};

}  // namespace

std::shared_ptr<const AppsEnv> routeAppsEnv(std::shared_ptr<VyOSClient> client, std::shared_ptr<Store> store,
                                            const Options& o, std::shared_ptr<RouterWrites> writes) {
  auto held = std::make_shared<HeldEnv>();
  held->env = appsEnvOf(*client, store.get(), o);
  held->env.writes = writes.get();
  held->client = std::move(client);
  held->store = std::move(store);
  held->writes = std::move(writes);
  // Aliasing constructor: the pointer shows env but owns the whole holder, so the raw pointers
  // taken before the moves stay valid while any copy lives.
  return std::shared_ptr<const AppsEnv>(held, &held->env);
}

}  // namespace qb::apps
