#include "apps/env.hpp"

#include "apps/apps.hpp"
#include "apps/catalog.hpp"
#include "core/state/store.hpp"
#include "core/vyos/client.hpp"

namespace qb::apps {

AppsEnv processAppsEnv(VyOSClient& client) {
  AppsEnv env;
  env.client = &client;
  env.catalog = &catalog();
  env.store = hasStore() ? &store() : nullptr;
  env.onRouter = onRouter();
  env.probes = &processProbeCache();
  return env;
}

http::Handler appRoute(AppHandler h, std::shared_ptr<VyOSClient> client) {
  return [h, c = std::move(client)](http::ResponseWriter& w, http::Request& r) { h(processAppsEnv(*c), w, r); };
}

}  // namespace qb::apps
