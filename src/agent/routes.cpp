#include "agent/routes.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "apps/apps.hpp"
#include "apps/catalog.hpp"
#include "apps/ids.hpp"
#include "config/drift.hpp"
#include "config/fleet.hpp"
#include "config/handlers.hpp"
#include "config/reconcile.hpp"
#include "agent/audit_view.hpp"
#include "core/http/httputil.hpp"
#include "core/base/log.hpp"
#include "core/http/mux.hpp"
#include "core/options.hpp"
#include "core/http/spa.hpp"
#include "identity/account.hpp"
#include "identity/admin.hpp"
#include "views/actions.hpp"
#include "identity/oidc.hpp"
#include "identity/oidc_accounts.hpp"
#include "views/opmode.hpp"
#include "views/system_views.hpp"
#include "views/wan_view.hpp"
#include "agent/exposition.hpp"
#include "core/vyos/router_writes.hpp"
#include "core/vyos/staging.hpp"
#include "core/state/store.hpp"
#include "views/history.hpp"
#include "views/stream.hpp"

namespace qb {

namespace {

// What /metrics reads: the process's counters, and the table's own staging
// area, reconcile loop, store and interface-rate history.
std::shared_ptr<const MetricsSources> metricsSources(const RouteDeps& deps, std::shared_ptr<const Reconciler> loop) {
  return std::make_shared<const MetricsSources>(MetricsSources{
      metrics(),
      [staging = deps.staging] { return staging->Count(); },
      [loop = std::move(loop)]() -> std::optional<DesiredGauges> {
        if (!loop->enabled()) return std::nullopt;
        DriftState d = loop->snapshot();  // one snapshot for the three gauges
        return DesiredGauges{d.drifted, d.ops};
      },
      [store = deps.store] {
        if (!store) return AccountCounts{};
        return store->Read([](const State& s) {
          return AccountCounts{s.users.size(), s.sessions.size(), s.tokens.size()};
        });
      },
      [history = deps.history] {
        std::map<std::string, InterfaceRate> rates;
        for (const auto& [name, s] : history->snapshotLatest()) rates.emplace(name, InterfaceRate{s.rx, s.tx});
        return rates;
      },
  });
}

// Registers routes on one router, each behind the gate of its level and
// with where the server runs it.
class RouteTable {
 public:
  explicit RouteTable(GateFactory gate) : mux_(std::make_shared<http::ServeMux>()), gate_(std::move(gate)) {}

  void add(std::string_view method, std::string_view pattern, Level level, http::Handler h, http::Placement where,
           http::FreshProbe fresh = {}) {
    GatedRoute route(std::move(h));
    if (level != Level::Public) {
      if (!gate_) return;  // no role gate yet: the route stays out
      route = gate_(level, std::move(route.handler));
    }
    std::string p(method);
    p += ' ';
    p += pattern;
    mux_->handle(p, std::move(route.handler), where, {std::move(route.check), std::move(fresh)});
  }

  http::Handler handler() const {
    return [mux = mux_](http::ResponseWriter& w, http::Request& r) { mux->serve(w, r); };
  }
  http::Placer placer() const {
    return [mux = mux_](http::Request& r) { return mux->admit(r); };
  }

 private:
  std::shared_ptr<http::ServeMux> mux_;
  GateFactory gate_;
};

// A handler bound to the router client (or the staging area) it works on;
// the route holds the client.
using ClientHandler = void (*)(VyOSClient&, http::ResponseWriter&, http::Request&);
http::Handler on(std::shared_ptr<VyOSClient> client, ClientHandler h) {
  return [client = std::move(client), h](http::ResponseWriter& w, http::Request& r) { h(*client, w, r); };
}
using AreaHandler = void (*)(StagingArea&, http::ResponseWriter&, http::Request&);
http::Handler on(std::shared_ptr<StagingArea> area, AreaHandler h) {
  return [area = std::move(area), h](http::ResponseWriter& w, http::Request& r) { h(*area, w, r); };
}

// The store a route works on; without one the request fails as it did
// with no store open.
Store& need(const std::shared_ptr<Store>& store) {
  if (!store) throw std::logic_error("the state store is not open");
  return *store;
}
using StoreHandler = void (*)(Store&, http::ResponseWriter&, http::Request&);
http::Handler on(std::shared_ptr<Store> store, StoreHandler h) {
  return [store = std::move(store), h](http::ResponseWriter& w, http::Request& r) { h(need(store), w, r); };
}

// A handler that changes the router: the client it calls, the store of its
// audit entry (none open: the entry is logged as not written) and the
// registry of its write in flight.
using ChangeHandler = void (*)(VyOSClient&, Store*, RouterWrites*, http::ResponseWriter&, http::Request&);
http::Handler on(std::shared_ptr<VyOSClient> client, std::shared_ptr<Store> store, std::shared_ptr<RouterWrites> writes,
                 ChangeHandler h) {
  return [client = std::move(client), store = std::move(store), writes = std::move(writes),
          h](http::ResponseWriter& w, http::Request& r) { h(*client, store.get(), writes.get(), w, r); };
}

// A handler bound to one more part of the table (the option values, the
// single sign-on caches) and the store it works on.
template <class Part>
http::Handler on(std::shared_ptr<Part> part, std::shared_ptr<Store> store,
                 void (*h)(Part&, Store&, http::ResponseWriter&, http::Request&)) {
  return [part = std::move(part), store = std::move(store), h](http::ResponseWriter& w, http::Request& r) {
    h(*part, need(store), w, r);
  };
}

}  // namespace

void handleHealth(http::ResponseWriter& w, http::Request&) {
  // The answer never changes: its JSON text is made once.
  static const std::string body = toJSON(json{{"status", "ok"}, {"version", kVersion}});
  std::string out;
  out.reserve(body.size() + 1);  // with room for the newline the answer ends in
  out = body;
  writeJSONText(w, std::move(out));
}

http::Handler routes(GateFactory gate, const RouteDeps& deps) { return routeTable(std::move(gate), deps).handler; }

RouteSet routeTable(GateFactory gate, const RouteDeps& deps) {
  if (!deps.client) throw std::invalid_argument("the route table needs a router client");
  if (!deps.history) throw std::invalid_argument("the route table needs an interface history");
  if (!deps.staging) throw std::invalid_argument("the route table needs a staging area");
  if (!deps.options) throw std::invalid_argument("the route table needs the option values");
  const std::shared_ptr<VyOSClient>& client = deps.client;
  std::shared_ptr<const Fleet> fleet = deps.fleet;
  const std::shared_ptr<StagingArea>& area = deps.staging;
  const std::shared_ptr<Store>& store = deps.store;
  const Options& o = *deps.options;
  std::shared_ptr<const Reconciler> loop = deps.reconcile ? deps.reconcile
                                                          : std::make_shared<const Reconciler>(ReconcileSettings{});
  std::shared_ptr<RouterWrites> writes = deps.writes ? deps.writes : std::make_shared<RouterWrites>();
  // The app routes share one environment, made here.
  std::shared_ptr<const apps::AppsEnv> appsEnv = apps::routeAppsEnv(client, store, o, writes);
  RouteTable t(std::move(gate));
  auto add = [&t](std::string_view method, std::string_view pattern, Level level, http::Handler h,
                  http::Placement where = http::Placement::Local, http::FreshProbe fresh = {}) {
    t.add(method, pattern, level, std::move(h), where, std::move(fresh));
  };
  using enum Level;
  using enum http::Placement;
  // Identity's routes share the option values and one set of single sign-on caches.
  const std::shared_ptr<const Options>& options = deps.options;
  auto sso = deps.sso ? deps.sso : std::make_shared<oidc::SingleSignOn>(options);
  const SingleSignOnHooks hooks = singleSignOnHooks(sso);
  // One line per route, in registration order. A route whose handler is not
  // built yet stays commented out. Routes whose handler calls the router are
  // marked Router (InlineOrRouter when fresh cached reads may answer them at
  // once); handlers that never block are marked Inline.
  add("GET", "/health", Public, handleHealth, Inline);
  add(
      "GET", "/api/auth/status", Public,
      [options, hooks, store](http::ResponseWriter& w, http::Request& r) {
        handleAuthStatus(*options, hooks, need(store), w, r);
      },
      oidcConfigured(*options) ? Local : Inline);  // the provider's readiness may wait for its discovery
  add("GET", "/api/oidc/status", Public,
      [sso](http::ResponseWriter& w, http::Request& r) { oidc::handleOIDCStatus(*sso, w, r); });
  add("GET", "/api/oidc/login", Public, on(sso, store, handleOIDCLogin));
  add("GET", "/api/oidc/callback", Public, on(sso, store, handleOIDCCallback));
  add("POST", "/api/auth/oidc/unlink", Viewer, on(store, handleOIDCUnlink));
  add("GET", "/api/admin/oidc", Admin, on(sso, store, oidc::handleOIDCAdmin));
  add("POST", "/api/auth/login", Public, on(options, store, handleLogin));
  add("POST", "/api/auth/logout", Viewer,
      [hooks, store](http::ResponseWriter& w, http::Request& r) { handleLogout(hooks, need(store), w, r); });
  add("GET", "/api/auth/me", Viewer, on(store, handleMe));
  add("POST", "/api/auth/password", Viewer, on(options, store, handleChangePassword));
  add("POST", "/api/auth/totp/begin", Viewer, on(store, handleTOTPBegin));
  add("POST", "/api/auth/totp/confirm", Viewer, on(store, handleTOTPConfirm));
  add("POST", "/api/auth/totp/disable", Viewer, on(store, handleTOTPDisable));
  add("GET", "/api/auth/sessions", Viewer, on(store, handleSessions));
  add("DELETE", "/api/auth/sessions/{id}", Viewer, on(store, handleRevokeSession));
  add("GET", "/api/version", Viewer, on(client, views::handleVersion), InlineOrRouter, views::versionCached(client));
  add("GET", "/api/system", Viewer, on(client, views::handleSystem), Router);
  add("GET", "/api/config", Viewer, on(client, views::handleConfig), InlineOrRouter, views::configCached(client));
  add("GET", "/api/config/commands", Viewer, on(client, views::handleConfigCommands), Router);
  add("GET", "/api/config/raw", Viewer, on(client, views::handleConfigRaw), Router);
  add("GET", "/api/interfaces", Viewer, on(client, views::handleInterfaces), Router);
  add("GET", "/api/interfaces/stats", Viewer, on(client, views::handleInterfaceStats), Router);
  add("GET", "/api/interfaces/detail", Viewer, on(client, views::handleInterfacesDetail), Router);
  add("GET", "/api/interfaces/history", Viewer,
      [history = deps.history](http::ResponseWriter& w, http::Request& r) { views::handleHistory(*history, w, r); });
  add("GET", "/api/neighbors", Viewer, on(client, views::handleNeighbors), Router);
  add("GET", "/api/routes", Viewer, on(client, views::handleRoutes), Router);
  add("GET", "/api/wan", Viewer, on(client, views::handleWAN), Router);
  add("GET", "/api/vrrp", Viewer, on(client, views::handleVRRP), Router);
  add("GET", "/api/lldp", Viewer, on(client, views::handleLLDP), Router);
  add("GET", "/api/vpn/ipsec", Viewer, on(client, views::handleIPsec), Router);
  add("GET", "/api/vpn/openvpn", Viewer, on(client, views::handleOpenVPN), Router);
  add("GET", "/api/diagnostics/lookup", Viewer, on(client, views::handleHostLookup), Router);
  add("GET", "/api/dhcp/leases", Viewer, on(client, views::handleDhcpLeasesFixed), Router);
  add("GET", "/api/dhcp/reservations", Viewer, on(client, views::handleDhcpReservations), Router);
  add("GET", "/api/dns", Viewer, on(client, views::handleDNS), Router);
  add("GET", "/api/firewall/rules", Viewer, on(client, views::handleFirewallRules), Router);
  add("GET", "/api/firewall/stats", Viewer, on(client, views::handleFirewallStats), Router);
  add("GET", "/api/firewall/groups", Viewer, on(client, views::handleFirewallGroups), Router);
  add("GET", "/api/nat/rules", Viewer, on(client, views::handleNatRules), Router);
  add("GET", "/api/nat/stats", Viewer, on(client, views::handleNatStats), Router);
  add("GET", "/api/qos", Viewer, on(client, views::handleQos), Router);
  add("GET", "/api/qos/stats", Viewer, on(client, views::handleQosStats), Router);
  add("GET", "/api/sessions", Viewer, on(client, views::handleSessionsFixed), Router);
  add("GET", "/api/conntrack/stats", Viewer, on(client, views::handleConntrackStats), Router);
  add("GET", "/api/routing", Viewer, on(client, views::handleRouting), Router);
  add("GET", "/api/ids", Viewer, apps::appRoute(apps::handleIDS, appsEnv), Router);
  add("GET", "/api/drift", Viewer, [loop](http::ResponseWriter& w, http::Request& r) { handleDrift(*loop, w, r); });
  add("POST", "/api/ids/ips/plan", Operator, apps::appRoute(apps::handleIPSPlan, appsEnv), Router);
  add("GET", "/api/wireguard", Viewer, on(client, views::handleWireGuard), Router);
  add("GET", "/api/daemons", Viewer, on(client, views::handleDaemons), Router);
  add("GET", "/api/apps", Viewer, apps::appRoute(apps::handleApps, appsEnv), Router);
  add("GET", "/api/apps/catalog", Viewer, apps::appRoute(apps::handleAppCatalog, appsEnv));
  add("GET", "/api/apps/installed", Viewer, apps::appRoute(apps::handleAppsInstalled, appsEnv), Router);
  add("GET", "/api/apps/hints/{page}", Viewer, apps::appRoute(apps::handleAppHints, appsEnv), Router);
  add("GET", "/api/apps/logs/{name}", Viewer, apps::appRoute(apps::handleAppLogs, appsEnv), Router);
  add("GET", "/api/containers", Viewer, on(client, views::handleContainers), Router);
  add("GET", "/api/services", Viewer, on(client, views::handleServices), Router);
  add("GET", "/api/processes", Viewer, on(client, views::handleProcesses), Router);
  add("GET", "/api/pki", Viewer, on(client, views::handlePKI), Router);
  add("GET", "/api/ntp", Viewer, on(client, views::handleNTP), Router);
  add("GET", "/api/ddns", Viewer, on(client, views::handleDDNS), Router);
  add("GET", "/api/log", Viewer, on(client, views::handleLog), Router);
  add("GET", "/api/audit", Viewer, on(store, handleAudit));
  add("GET", "/api/history", Viewer, on(client, views::handleHistoryFixed), Router);
  add("GET", "/api/history/diff", Viewer, on(client, views::handleHistoryDiff), Router);
  add("GET", "/api/staged", Viewer, on(area, handleStaged));
  // The limits on live streams hold across the table's connections.
  add(
      "GET", "/api/stream", Viewer,
      [client, streams = std::make_shared<views::LiveStreams>()](http::ResponseWriter& w, http::Request& r) {
        views::handleStream(*streams, *client, w, r);
      },
      Router);
  add(
      "GET", "/api/reconcile/file", Operator,
      [client, dataDir = o.dataDir](http::ResponseWriter& w, http::Request& r) {
        handleReconcileFile(dataDir, *client, w, r);
      },
      Router);
  add(
      "GET", "/api/fleet", Viewer,
      [fleet](http::ResponseWriter& w, http::Request& r) { handleFleet(fleet.get(), w, r); }, Router);
  add(
      "GET", "/api/fleet/{id}/config", Viewer,
      [fleet](http::ResponseWriter& w, http::Request& r) { handleFleetConfig(fleet.get(), w, r); }, Router);
  add(
      "GET", "/api/fleet/{id}/version", Viewer,
      [fleet](http::ResponseWriter& w, http::Request& r) { handleFleetVersion(fleet.get(), w, r); }, Router);
  add("POST", "/api/stage", Operator, on(area, handleStage));
  add("POST", "/api/stage/remove", Operator, on(area, handleStageRemove));
  add(
      "POST", "/api/commit", Operator,
      [client, area, store, writes](http::ResponseWriter& w, http::Request& r) {
        handleCommit(*area, *client, store.get(), writes.get(), w, r);
      },
      Router);
  add("POST", "/api/commit/confirm", Operator, on(client, store, writes, handleCommitConfirm), Router);
  add("POST", "/api/discard", Operator, on(area, handleDiscard));
  add("POST", "/api/configure", Operator, on(client, store, writes, handleConfigure), Router);
  add("POST", "/api/rollback", Operator, on(client, store, writes, handleRollback), Router);
  add("POST", "/api/config/save", Operator, on(client, store, writes, handleConfigSave), Router);
  add("POST", "/api/config/load", Operator, on(client, store, writes, handleConfigLoad), Router);
  add(
      "POST", "/api/reconcile", Operator,
      [client, area](http::ResponseWriter& w, http::Request& r) { handleReconcile(*area, *client, w, r); }, Router);
  add("POST", "/api/capture", Operator, views::handleCaptureStart);
  add("POST", "/api/diagnostics/traceroute", Operator, on(client, views::handleTraceroute), Router);
  add("POST", "/api/apps/plan", Operator, apps::appRoute(apps::handleAppPlan, appsEnv), Router);
  add("POST", "/api/apps/pull", Operator, apps::appRoute(apps::handleAppPull, appsEnv), Router);
  add("POST", "/api/apps/prepare", Operator, apps::appRoute(apps::handleAppPrepare, appsEnv), Router);
  add("POST", "/api/apps/update", Operator, apps::appRoute(apps::handleAppUpdate, appsEnv), Router);
  add("POST", "/api/apps/restart", Operator, apps::appRoute(apps::handleAppRestart, appsEnv), Router);
  add("POST", "/api/apps/feature", Operator, apps::appRoute(apps::handleAppFeature, appsEnv), Router);
  add("DELETE", "/api/apps/image", Operator, apps::appRoute(apps::handleAppImageDelete, appsEnv), Router);
  add(
      "POST", "/api/fleet/{id}/configure", Operator,
      [fleet, store, writes](http::ResponseWriter& w, http::Request& r) {
        handleFleetConfigure(fleet.get(), need(store), writes.get(), w, r);
      },
      Router);
  add("GET", "/api/admin/users", Admin, on(store, handleListUsers));
  add("POST", "/api/admin/users", Admin, on(store, handleCreateUser));
  add("PATCH", "/api/admin/users/{name}", Admin, on(options, store, handleUpdateUser));
  add("DELETE", "/api/admin/users/{name}", Admin, on(store, handleDeleteUser));
  add("GET", "/api/admin/tokens", Admin, on(store, handleListTokens));
  add("POST", "/api/admin/tokens", Admin, on(store, handleCreateToken));
  add("DELETE", "/api/admin/tokens/{id}", Admin, on(store, handleDeleteToken));
  add("GET", "/api/admin/settings", Admin, on(store, handleGetSettings));
  add("PUT", "/api/admin/settings", Admin, on(store, handleUpdateSettings));
  add(
      "POST", "/api/system/power", Admin,
      [client, store, writes](http::ResponseWriter& w, http::Request& r) {
        views::handlePower(*client, need(store), writes.get(), w, r);
      },
      Router);
  add(
      "POST", "/api/system/image", Admin,
      [client, store, writes](http::ResponseWriter& w, http::Request& r) {
        views::handleImage(*client, need(store), writes.get(), w, r);
      },
      Router);
  add("GET", "/metrics", o.metricsPublic ? Public : Viewer,
      [sources = metricsSources(deps, loop)](http::ResponseWriter& w, http::Request& r) {
        handleMetrics(*sources, w, r);
      });

  if (!o.uiDir.empty()) {
    log::info("serving UI", {{"dir", o.uiDir}});
    add("GET", "/", Public, spaHandler(o.uiDir), Inline);
  }
  return {t.handler(), t.placer()};
}

}  // namespace qb
