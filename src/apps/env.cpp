#include "apps/env.hpp"

#include "apps/apps.hpp"
#include "apps/catalog.hpp"
#include "core/state/store.hpp"
#include "core/vyos/client.hpp"

namespace qb::apps {

AppsEnv processAppsEnv() {
  AppsEnv env;
  env.client = &routerClient();
  env.catalog = &catalog();
  env.store = hasStore() ? &store() : nullptr;
  env.onRouter = onRouter();
  env.probes = &processProbeCache();
  return env;
}

http::Handler appRoute(AppHandler h) {
  return [h](http::ResponseWriter& w, http::Request& r) { h(processAppsEnv(), w, r); };
}

}  // namespace qb::apps
