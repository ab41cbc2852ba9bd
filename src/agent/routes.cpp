#include "agent/routes.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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
#include "core/http/security.hpp"
#include "core/options.hpp"
#include "core/http/spa.hpp"
#include "identity/account.hpp"
#include "identity/limiter.hpp"
#include "identity/admin.hpp"
#include "views/actions.hpp"
#include "identity/oidc.hpp"
#include "identity/oidc_accounts.hpp"
#include "identity/passwords.hpp"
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

// The sources of /metrics with the registry whose counters they reference.
struct HeldSources {
  std::shared_ptr<Metrics> registry;
  MetricsSources sources;
};

// What /metrics reads: the table's counters, and its own staging area,
// reconcile loop, store and interface-rate history.
std::shared_ptr<const MetricsSources> metricsSources(const RouteDeps& deps, std::shared_ptr<Metrics> registry,
                                                     std::shared_ptr<const Reconciler> loop) {
  Metrics& counters = *registry;
  std::shared_ptr<const HeldSources> held(
      new HeldSources{std::move(registry),
                      MetricsSources{
                          counters,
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
                            for (const auto& [name, s] : history->snapshotLatest())
                              rates.emplace(name, InterfaceRate{s.rx, s.tx});
                            return rates;
                          },
                      }});
  return std::shared_ptr<const MetricsSources>(held, &held->sources);
}

// Everything the table's handlers may take, made once per table from its
// RouteDeps; every route holds it for the life of the table.
struct RouteEnv {
  std::shared_ptr<VyOSClient> client;
  std::shared_ptr<views::History> history;
  std::shared_ptr<const Fleet> fleet;
  std::shared_ptr<Store> store;
  std::shared_ptr<StagingArea> staging;
  std::shared_ptr<const Options> options;
  // Identity's routes share one set of single sign-on caches.
  std::shared_ptr<oidc::SingleSignOn> sso;
  SingleSignOnHooks hooks;
  std::shared_ptr<const Reconciler> reconcile;
  std::shared_ptr<RouterWrites> writes;
  // The app routes share one environment.
  std::shared_ptr<const apps::AppsEnv> apps;
  // The limits on live streams hold across the table's connections.
  std::shared_ptr<views::LiveStreams> streams;
  // The login limiter and the registry of the table's counters.
  std::shared_ptr<limiter> logins;
  std::shared_ptr<Metrics> registry;
  std::shared_ptr<const MetricsSources> metrics;
  std::shared_ptr<const PasswordHasher> hasher;
  std::shared_ptr<const spaHandler> ui;  // null without --ui-dir
};

// The store a route works on; without one the request fails as it did
// with no store open.
Store& need(const std::shared_ptr<Store>& store) {
  if (!store) throw std::logic_error("the state store is not open");
  return *store;
}

template <class>
inline constexpr bool kNoSuchPart = false;

// The part of the environment that a handler's parameter of type Part asks
// for, looked up on each request. A handler that asks for a part the table
// does not hold does not compile.
template <class Part>
Part partOf(const RouteEnv& e) {
  using std::is_same_v;
  if constexpr (is_same_v<Part, VyOSClient&>) return *e.client;
  else if constexpr (is_same_v<Part, views::History&>) return *e.history;
  else if constexpr (is_same_v<Part, const Fleet*>) return e.fleet.get();  // null without a fleet
  else if constexpr (is_same_v<Part, Store&>) return need(e.store);
  else if constexpr (is_same_v<Part, Store*>) return e.store.get();  // audit entries; null: logged as not written
  else if constexpr (is_same_v<Part, StagingArea&>) return *e.staging;
  else if constexpr (is_same_v<Part, const Options&>) return *e.options;
  else if constexpr (is_same_v<Part, oidc::SingleSignOn&>) return *e.sso;
  else if constexpr (is_same_v<Part, const SingleSignOnHooks&>) return e.hooks;
  else if constexpr (is_same_v<Part, const Reconciler&>) return *e.reconcile;
  else if constexpr (is_same_v<Part, RouterWrites*>) return e.writes.get();
  else if constexpr (is_same_v<Part, const apps::AppsEnv&>) return *e.apps;
  else if constexpr (is_same_v<Part, views::LiveStreams&>) return *e.streams;
  else if constexpr (is_same_v<Part, limiter&>) return *e.logins;
  else if constexpr (is_same_v<Part, Metrics&>) return *e.registry;
  else if constexpr (is_same_v<Part, const MetricsSources&>) return *e.metrics;
  else if constexpr (is_same_v<Part, const PasswordHasher&>) return *e.hasher;
  else if constexpr (is_same_v<Part, const spaHandler&>) return *e.ui;
  else static_assert(kNoSuchPart<Part>, "the route table holds no part of this type");
}

template <class... Params, size_t... I>
http::Handler bindParts(std::shared_ptr<const RouteEnv> env, void (*h)(Params...), std::index_sequence<I...>) {
  if constexpr (sizeof...(I) == 0) {
    return h;  // takes nothing from the table
  } else {
    return [env = std::move(env), h](http::ResponseWriter& w, http::Request& r) {
      h(partOf<std::tuple_element_t<I, std::tuple<Params...>>>(*env)..., w, r);
    };
  }
}

// The one binder of the table: a handler whose leading parameters are parts
// of the environment (by type, see partOf) and whose last two are the
// writer and the request.
template <class... Params>
http::Handler bindRoute(std::shared_ptr<const RouteEnv> env, void (*h)(Params...)) {
  constexpr size_t n = sizeof...(Params);
  static_assert(n >= 2, "a route handler ends in (http::ResponseWriter&, http::Request&)");
  using All = std::tuple<Params...>;
  static_assert(std::is_same_v<std::tuple_element_t<n - 2, All>, http::ResponseWriter&> &&
                    std::is_same_v<std::tuple_element_t<n - 1, All>, http::Request&>,
                "a route handler ends in (http::ResponseWriter&, http::Request&)");
  return bindParts(std::move(env), h, std::make_index_sequence<n - 2>{});
}

// Registers routes on one router, each bound to the environment, behind the
// gate of its level and with where the server runs it.
class RouteTable {
 public:
  RouteTable(GateFactory gate, std::shared_ptr<const RouteEnv> env)
      : mux_(std::make_shared<http::ServeMux>()), gate_(std::move(gate)), env_(std::move(env)) {}

  template <class... Params>
  void add(std::string_view method, std::string_view pattern, Level level, void (*handler)(Params...),
           http::Placement where = http::Placement::Local, http::FreshProbe fresh = {}) {
    if (level != Level::Public && !gate_) return;  // no gate: the protected route stays out
    GatedRoute route(bindRoute(env_, handler));
    if (level != Level::Public) route = gate_(level, std::move(route.handler));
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
  std::shared_ptr<const RouteEnv> env_;
};

// GET /api/reconcile/file: the desired state under the table's data
// directory.
void handleReconcileFileOfData(const Options& o, VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  handleReconcileFile(o.dataDir, client, w, r);
}

// Single sign-on's sign-in and callback, counting into the table's registry
// and its login limiter.
void handleSignOnLogin(oidc::SingleSignOn& sso, Store& store, Metrics& m, limiter& logins, http::ResponseWriter& w,
                       http::Request& r) {
  oidc::Deps d{sso, store, m, logins};
  oidc::handleOIDCLogin(d, w, r);
}
void handleSignOnCallback(oidc::SingleSignOn& sso, Store& store, Metrics& m, limiter& logins, http::ResponseWriter& w,
                          http::Request& r) {
  oidc::Deps d{sso, store, m, logins};
  oidc::handleOIDCCallback(d, w, r);
}

// GET / and the paths below it with --ui-dir: the UI's files.
void handleUI(const spaHandler& ui, http::ResponseWriter& w, http::Request& r) { ui(w, r); }

// The environment over deps, with the table's own parts for those left out.
std::shared_ptr<const RouteEnv> routeEnv(const RouteDeps& deps) {
  if (!deps.client) throw std::invalid_argument("the route table needs a router client");
  if (!deps.history) throw std::invalid_argument("the route table needs an interface history");
  if (!deps.staging) throw std::invalid_argument("the route table needs a staging area");
  if (!deps.options) throw std::invalid_argument("the route table needs the option values");
  const Options& o = *deps.options;
  auto env = std::make_shared<RouteEnv>();
  env->client = deps.client;
  env->history = deps.history;
  env->fleet = deps.fleet;
  env->store = deps.store;
  env->staging = deps.staging;
  env->options = deps.options;
  env->sso = deps.sso ? deps.sso : std::make_shared<oidc::SingleSignOn>(deps.options);
  env->hooks = singleSignOnHooks(env->sso);
  env->reconcile = deps.reconcile ? deps.reconcile : std::make_shared<const Reconciler>(ReconcileSettings{});
  env->writes = deps.writes ? deps.writes : std::make_shared<RouterWrites>();
  env->apps = apps::routeAppsEnv(env->client, env->store, o, env->writes);
  env->streams = std::make_shared<views::LiveStreams>();
  env->logins = deps.logins ? deps.logins : newLoginLimiter();
  env->registry = deps.metrics ? deps.metrics : std::make_shared<Metrics>();
  env->metrics = metricsSources(deps, env->registry, env->reconcile);
  env->hasher = deps.hasher ? deps.hasher : std::make_shared<const PasswordHasher>();
  if (!o.uiDir.empty()) env->ui = std::make_shared<const spaHandler>(o.uiDir);
  return env;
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

RouteSet routeTable(const RouteDeps& deps) {
  std::shared_ptr<const RouteEnv> env = routeEnv(deps);
  const Options& o = *env->options;
  RouteTable t(deps.gate, env);
  using enum Level;
  using enum http::Placement;
  // One line per route, in registration order: method, pattern, level,
  // handler (its leading parameters name the parts it takes), placement. A
  // route whose handler is not built yet stays commented out. Routes whose
  // handler calls the router are marked Router (InlineOrRouter when fresh
  // cached reads may answer them at once); handlers that never block are
  // marked Inline; the rest run Local.
  t.add("GET", "/health", Public, handleHealth, Inline);
  // The provider's readiness may wait for its discovery.
  t.add("GET", "/api/auth/status", Public, handleAuthStatus, oidcConfigured(o) ? Local : Inline);
  t.add("GET", "/api/oidc/status", Public, oidc::handleOIDCStatus);
  t.add("GET", "/api/oidc/login", Public, handleSignOnLogin);
  t.add("GET", "/api/oidc/callback", Public, handleSignOnCallback);
  t.add("POST", "/api/auth/oidc/unlink", Viewer, handleOIDCUnlink);
  t.add("GET", "/api/admin/oidc", Admin, oidc::handleOIDCAdmin);
  t.add("POST", "/api/auth/login", Public, handleLogin);
  t.add("POST", "/api/auth/logout", Viewer, handleLogout);
  t.add("GET", "/api/auth/me", Viewer, handleMe);
  t.add("POST", "/api/auth/password", Viewer, handleChangePassword);
  t.add("POST", "/api/auth/totp/begin", Viewer, handleTOTPBegin);
  t.add("POST", "/api/auth/totp/confirm", Viewer, handleTOTPConfirm);
  t.add("POST", "/api/auth/totp/disable", Viewer, handleTOTPDisable);
  t.add("GET", "/api/auth/sessions", Viewer, handleSessions);
  t.add("DELETE", "/api/auth/sessions/{id}", Viewer, handleRevokeSession);
  t.add("GET", "/api/version", Viewer, views::handleVersion, InlineOrRouter, views::versionCached(env->client));
  t.add("GET", "/api/system", Viewer, views::handleSystem, Router);
  t.add("GET", "/api/config", Viewer, views::handleConfig, InlineOrRouter, views::configCached(env->client));
  t.add("GET", "/api/config/commands", Viewer, views::handleConfigCommands, Router);
  t.add("GET", "/api/config/raw", Viewer, views::handleConfigRaw, Router);
  t.add("GET", "/api/interfaces", Viewer, views::handleInterfaces, Router);
  t.add("GET", "/api/interfaces/stats", Viewer, views::handleInterfaceStats, Router);
  t.add("GET", "/api/interfaces/detail", Viewer, views::handleInterfacesDetail, Router);
  t.add("GET", "/api/interfaces/history", Viewer, views::handleHistory);
  t.add("GET", "/api/neighbors", Viewer, views::handleNeighbors, Router);
  t.add("GET", "/api/routes", Viewer, views::handleRoutes, Router);
  t.add("GET", "/api/wan", Viewer, views::handleWAN, Router);
  t.add("GET", "/api/vrrp", Viewer, views::handleVRRP, Router);
  t.add("GET", "/api/lldp", Viewer, views::handleLLDP, Router);
  t.add("GET", "/api/vpn/ipsec", Viewer, views::handleIPsec, Router);
  t.add("GET", "/api/vpn/openvpn", Viewer, views::handleOpenVPN, Router);
  t.add("GET", "/api/diagnostics/lookup", Viewer, views::handleHostLookup, Router);
  t.add("GET", "/api/dhcp/leases", Viewer, views::handleDhcpLeasesFixed, Router);
  t.add("GET", "/api/dhcp/reservations", Viewer, views::handleDhcpReservations, Router);
  t.add("GET", "/api/dns", Viewer, views::handleDNS, Router);
  t.add("GET", "/api/firewall/rules", Viewer, views::handleFirewallRules, Router);
  t.add("GET", "/api/firewall/stats", Viewer, views::handleFirewallStats, Router);
  t.add("GET", "/api/firewall/groups", Viewer, views::handleFirewallGroups, Router);
  t.add("GET", "/api/nat/rules", Viewer, views::handleNatRules, Router);
  t.add("GET", "/api/nat/stats", Viewer, views::handleNatStats, Router);
  t.add("GET", "/api/qos", Viewer, views::handleQos, Router);
  t.add("GET", "/api/qos/stats", Viewer, views::handleQosStats, Router);
  t.add("GET", "/api/sessions", Viewer, views::handleSessionsFixed, Router);
  t.add("GET", "/api/conntrack/stats", Viewer, views::handleConntrackStats, Router);
  t.add("GET", "/api/routing", Viewer, views::handleRouting, Router);
  t.add("GET", "/api/ids", Viewer, apps::handleIDS, Router);
  t.add("GET", "/api/drift", Viewer, handleDrift);
  t.add("POST", "/api/ids/ips/plan", Operator, apps::handleIPSPlan, Router);
  t.add("GET", "/api/wireguard", Viewer, views::handleWireGuard, Router);
  t.add("GET", "/api/daemons", Viewer, views::handleDaemons, Router);
  t.add("GET", "/api/apps", Viewer, apps::handleApps, Router);
  t.add("GET", "/api/apps/catalog", Viewer, apps::handleAppCatalog);
  t.add("GET", "/api/apps/installed", Viewer, apps::handleAppsInstalled, Router);
  t.add("GET", "/api/apps/hints/{page}", Viewer, apps::handleAppHints, Router);
  t.add("GET", "/api/apps/logs/{name}", Viewer, apps::handleAppLogs, Router);
  t.add("GET", "/api/containers", Viewer, views::handleContainers, Router);
  t.add("GET", "/api/services", Viewer, views::handleServices, Router);
  t.add("GET", "/api/processes", Viewer, views::handleProcesses, Router);
  t.add("GET", "/api/pki", Viewer, views::handlePKI, Router);
  t.add("GET", "/api/ntp", Viewer, views::handleNTP, Router);
  t.add("GET", "/api/ddns", Viewer, views::handleDDNS, Router);
  t.add("GET", "/api/log", Viewer, views::handleLog, Router);
  t.add("GET", "/api/audit", Viewer, handleAudit);
  t.add("GET", "/api/history", Viewer, views::handleHistoryFixed, Router);
  t.add("GET", "/api/history/diff", Viewer, views::handleHistoryDiff, Router);
  t.add("GET", "/api/staged", Viewer, handleStaged);
  t.add("GET", "/api/stream", Viewer, views::handleStream, Router);
  t.add("GET", "/api/reconcile/file", Operator, handleReconcileFileOfData, Router);
  t.add("GET", "/api/fleet", Viewer, handleFleet, Router);
  t.add("GET", "/api/fleet/{id}/config", Viewer, handleFleetConfig, Router);
  t.add("GET", "/api/fleet/{id}/version", Viewer, handleFleetVersion, Router);
  t.add("POST", "/api/stage", Operator, handleStage);
  t.add("POST", "/api/stage/remove", Operator, handleStageRemove);
  t.add("POST", "/api/commit", Operator, handleCommit, Router);
  t.add("POST", "/api/commit/confirm", Operator, handleCommitConfirm, Router);
  t.add("POST", "/api/discard", Operator, handleDiscard);
  t.add("POST", "/api/configure", Operator, handleConfigure, Router);
  t.add("POST", "/api/rollback", Operator, handleRollback, Router);
  t.add("POST", "/api/config/save", Operator, handleConfigSave, Router);
  t.add("POST", "/api/config/load", Operator, handleConfigLoad, Router);
  t.add("POST", "/api/reconcile", Operator, handleReconcile, Router);
  t.add("POST", "/api/capture", Operator, views::handleCaptureStart);
  t.add("POST", "/api/diagnostics/traceroute", Operator, views::handleTraceroute, Router);
  t.add("POST", "/api/apps/plan", Operator, apps::handleAppPlan, Router);
  t.add("POST", "/api/apps/pull", Operator, apps::handleAppPull, Router);
  t.add("POST", "/api/apps/prepare", Operator, apps::handleAppPrepare, Router);
  t.add("POST", "/api/apps/update", Operator, apps::handleAppUpdate, Router);
  t.add("POST", "/api/apps/restart", Operator, apps::handleAppRestart, Router);
  t.add("POST", "/api/apps/feature", Operator, apps::handleAppFeature, Router);
  t.add("DELETE", "/api/apps/image", Operator, apps::handleAppImageDelete, Router);
  t.add("POST", "/api/fleet/{id}/configure", Operator, handleFleetConfigure, Router);
  t.add("GET", "/api/admin/users", Admin, handleListUsers);
  t.add("POST", "/api/admin/users", Admin, handleCreateUser);
  t.add("PATCH", "/api/admin/users/{name}", Admin, handleUpdateUser);
  t.add("DELETE", "/api/admin/users/{name}", Admin, handleDeleteUser);
  t.add("GET", "/api/admin/tokens", Admin, handleListTokens);
  t.add("POST", "/api/admin/tokens", Admin, handleCreateToken);
  t.add("DELETE", "/api/admin/tokens/{id}", Admin, handleDeleteToken);
  t.add("GET", "/api/admin/settings", Admin, handleGetSettings);
  t.add("PUT", "/api/admin/settings", Admin, handleUpdateSettings);
  t.add("POST", "/api/system/power", Admin, views::handlePower, Router);
  t.add("POST", "/api/system/image", Admin, views::handleImage, Router);
  t.add("GET", "/metrics", o.metricsPublic ? Public : Viewer, handleMetrics);
  if (env->ui) {
    log::info("serving UI", {{"dir", o.uiDir}});
    t.add("GET", "/", Public, handleUI, Inline);
  }
  // The one place where the middleware chain is built, innermost first:
  // observation, then security headers, then panic recovery outermost.
  return {recoverPanics(securityHeaders(observe(t.handler(), env->registry))), t.placer()};
}

}  // namespace qb
