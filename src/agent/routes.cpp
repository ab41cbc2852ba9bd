#include "agent/routes.hpp"

#include <memory>
#include <mutex>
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
#include "core/vyos/staging.hpp"
#include "core/state/store.hpp"
#include "views/history.hpp"
#include "views/stream.hpp"

namespace qb {

namespace {

// What /metrics reads in this process.
const MetricsSources& processMetricsSources() {
  static const MetricsSources sources{
      metrics(),
      [] { return stagingArea().Count(); },
      []() -> std::optional<DesiredGauges> {
        const Reconciler& loop = reconciler();
        if (!loop.enabled()) return std::nullopt;
        DriftState d = loop.snapshot();  // one snapshot for the three gauges
        return DesiredGauges{d.drifted, d.ops};
      },
      [] {
        if (!hasStore()) return AccountCounts{};
        return store().Read([](const State& s) {
          return AccountCounts{s.users.size(), s.sessions.size(), s.tokens.size()};
        });
      },
      [] {
        std::map<std::string, InterfaceRate> rates;
        for (const auto& [name, s] : views::history().snapshotLatest()) rates.emplace(name, InterfaceRate{s.rx, s.tx});
        return rates;
      },
  };
  return sources;
}

// Registers routes on one router, each behind the gate of its level and
// with where the server runs it.
class RouteTable {
 public:
  explicit RouteTable(GateFactory gate) : mux_(std::make_shared<http::ServeMux>()), gate_(std::move(gate)) {}

  void add(std::string_view method, std::string_view pattern, Level level, http::Handler h, http::Placement where) {
    if (level != Level::Public) {
      if (!gate_) return;  // no role gate yet: the route stays out
      h = gate_(level, std::move(h));
    }
    std::string p(method);
    p += ' ';
    p += pattern;
    mux_->handle(p, std::move(h), where);
  }

  http::Handler handler() const {
    return [mux = mux_](http::ResponseWriter& w, http::Request& r) { mux->serve(w, r); };
  }
  http::Placer placer() const {
    return [mux = mux_](http::Request& r) { return mux->placement(r); };
  }

 private:
  std::shared_ptr<http::ServeMux> mux_;
  GateFactory gate_;
};

// Picks the process-wide form of a handler that also has an explicit one
// taking its dependencies.
using Plain = void (*)(http::ResponseWriter&, http::Request&);

}  // namespace

void handleHealth(http::ResponseWriter& w, http::Request&) {
  // The answer never changes: its JSON text is made once.
  static const std::string body = toJSON(json{{"status", "ok"}, {"version", kVersion}});
  std::string out;
  out.reserve(body.size() + 1);  // with room for the newline the answer ends in
  out = body;
  writeJSONText(w, std::move(out));
}

http::Handler routes(GateFactory gate) { return routeTable(std::move(gate)).handler; }

RouteSet routeTable(GateFactory gate) {
  RouteTable t(std::move(gate));
  auto add = [&t](std::string_view method, std::string_view pattern, Level level, http::Handler h,
                  http::Placement where = http::Placement::Local) {
    t.add(method, pattern, level, std::move(h), where);
  };
  using enum Level;
  using enum http::Placement;
  // Handlers that also come in a form taking their dependencies are named
  // through their plain form.
  // One line per route, in registration order. A route whose handler is not
  // built yet stays commented out. Routes whose handler calls the router are
  // marked Router (InlineOrRouter when fresh cached reads may answer them at
  // once); handlers that never block are marked Inline.
  add("GET", "/health", Public, handleHealth, Inline);
  add("GET", "/api/auth/status", Public, handleAuthStatus, Inline);
  add("GET", "/api/oidc/status", Public, handleOIDCStatus);
  add("GET", "/api/oidc/login", Public, handleOIDCLogin);
  add("GET", "/api/oidc/callback", Public, handleOIDCCallback);
  add("POST", "/api/auth/oidc/unlink", Viewer, handleOIDCUnlink);
  add("GET", "/api/admin/oidc", Admin, handleOIDCAdmin);
  add("POST", "/api/auth/login", Public, handleLogin);
  add("POST", "/api/auth/logout", Viewer, handleLogout);
  add("GET", "/api/auth/me", Viewer, handleMe);
  add("POST", "/api/auth/password", Viewer, handleChangePassword);
  add("POST", "/api/auth/totp/begin", Viewer, handleTOTPBegin);
  add("POST", "/api/auth/totp/confirm", Viewer, handleTOTPConfirm);
  add("POST", "/api/auth/totp/disable", Viewer, handleTOTPDisable);
  add("GET", "/api/auth/sessions", Viewer, handleSessions);
  add("DELETE", "/api/auth/sessions/{id}", Viewer, handleRevokeSession);
  add("GET", "/api/version", Viewer, views::handleVersion, InlineOrRouter);
  add("GET", "/api/system", Viewer, Plain{views::handleSystem}, Router);
  add("GET", "/api/config", Viewer, views::handleConfig, InlineOrRouter);
  add("GET", "/api/config/commands", Viewer, views::handleConfigCommands, Router);
  add("GET", "/api/config/raw", Viewer, views::handleConfigRaw, Router);
  add("GET", "/api/interfaces", Viewer, views::handleInterfaces, Router);
  add("GET", "/api/interfaces/stats", Viewer, views::handleInterfaceStats, Router);
  add("GET", "/api/interfaces/detail", Viewer, views::handleInterfacesDetail, Router);
  add("GET", "/api/interfaces/history", Viewer,
      [](http::ResponseWriter& w, http::Request& r) { views::handleHistory(w, r); });
  add("GET", "/api/neighbors", Viewer, views::handleNeighbors, Router);
  add("GET", "/api/routes", Viewer, views::handleRoutes, Router);
  add("GET", "/api/wan", Viewer, views::handleWAN, Router);
  add("GET", "/api/vrrp", Viewer, Plain{views::handleVRRP}, Router);
  add("GET", "/api/lldp", Viewer, Plain{views::handleLLDP}, Router);
  add("GET", "/api/vpn/ipsec", Viewer, Plain{views::handleIPsec}, Router);
  add("GET", "/api/vpn/openvpn", Viewer, Plain{views::handleOpenVPN}, Router);
  add("GET", "/api/diagnostics/lookup", Viewer, Plain{views::handleHostLookup}, Router);
  add("GET", "/api/dhcp/leases", Viewer, views::handleDhcpLeasesFixed, Router);
  add("GET", "/api/dhcp/reservations", Viewer, views::handleDhcpReservations, Router);
  add("GET", "/api/dns", Viewer, views::handleDNS, Router);
  add("GET", "/api/firewall/rules", Viewer, views::handleFirewallRules, Router);
  add("GET", "/api/firewall/stats", Viewer, views::handleFirewallStats, Router);
  add("GET", "/api/firewall/groups", Viewer, views::handleFirewallGroups, Router);
  add("GET", "/api/nat/rules", Viewer, views::handleNatRules, Router);
  add("GET", "/api/nat/stats", Viewer, views::handleNatStats, Router);
  add("GET", "/api/qos", Viewer, views::handleQos, Router);
  add("GET", "/api/qos/stats", Viewer, views::handleQosStats, Router);
  add("GET", "/api/sessions", Viewer, Plain{views::handleSessionsFixed}, Router);
  add("GET", "/api/conntrack/stats", Viewer, views::handleConntrackStats, Router);
  add("GET", "/api/routing", Viewer, Plain{views::handleRouting}, Router);
  add("GET", "/api/ids", Viewer, apps::appRoute(apps::handleIDS), Router);
  add("GET", "/api/drift", Viewer, Plain{handleDrift});
  add("POST", "/api/ids/ips/plan", Operator, apps::appRoute(apps::handleIPSPlan), Router);
  add("GET", "/api/wireguard", Viewer, views::handleWireGuard, Router);
  add("GET", "/api/daemons", Viewer, Plain{views::handleDaemons}, Router);
  add("GET", "/api/apps", Viewer, apps::appRoute(apps::handleApps), Router);
  add("GET", "/api/apps/catalog", Viewer, apps::appRoute(apps::handleAppCatalog));
  add("GET", "/api/apps/installed", Viewer, apps::appRoute(apps::handleAppsInstalled), Router);
  add("GET", "/api/apps/hints/{page}", Viewer, apps::appRoute(apps::handleAppHints), Router);
  add("GET", "/api/apps/logs/{name}", Viewer, apps::appRoute(apps::handleAppLogs), Router);
  add("GET", "/api/containers", Viewer, views::handleContainers, Router);
  add("GET", "/api/services", Viewer, views::handleServices, Router);
  add("GET", "/api/processes", Viewer, views::handleProcesses, Router);
  add("GET", "/api/pki", Viewer, views::handlePKI, Router);
  add("GET", "/api/ntp", Viewer, views::handleNTP, Router);
  add("GET", "/api/ddns", Viewer, Plain{views::handleDDNS}, Router);
  add("GET", "/api/log", Viewer, Plain{views::handleLog}, Router);
  add("GET", "/api/audit", Viewer, handleAudit);
  add("GET", "/api/history", Viewer, Plain{views::handleHistoryFixed}, Router);
  add("GET", "/api/history/diff", Viewer, Plain{views::handleHistoryDiff}, Router);
  add("GET", "/api/staged", Viewer, handleStaged);
  add("GET", "/api/stream", Viewer, views::handleStream, Router);
  add("GET", "/api/reconcile/file", Operator, Plain{handleReconcileFile}, Router);
  add("GET", "/api/fleet", Viewer, handleFleet, Router);
  add("GET", "/api/fleet/{id}/config", Viewer, handleFleetConfig, Router);
  add("GET", "/api/fleet/{id}/version", Viewer, handleFleetVersion, Router);
  add("POST", "/api/stage", Operator, handleStage);
  add("POST", "/api/stage/remove", Operator, handleStageRemove);
  add("POST", "/api/commit", Operator, handleCommit, Router);
  add("POST", "/api/commit/confirm", Operator, handleCommitConfirm, Router);
  add("POST", "/api/discard", Operator, handleDiscard);
  add("POST", "/api/configure", Operator, handleConfigure, Router);
  add("POST", "/api/rollback", Operator, handleRollback, Router);
  add("POST", "/api/config/save", Operator, handleConfigSave, Router);
  add("POST", "/api/config/load", Operator, handleConfigLoad, Router);
  add("POST", "/api/reconcile", Operator, Plain{handleReconcile}, Router);
  add("POST", "/api/capture", Operator, views::handleCaptureStart);
  add("POST", "/api/diagnostics/traceroute", Operator, Plain{views::handleTraceroute}, Router);
  add("POST", "/api/apps/plan", Operator, apps::appRoute(apps::handleAppPlan), Router);
  add("POST", "/api/apps/pull", Operator, apps::appRoute(apps::handleAppPull), Router);
  add("POST", "/api/apps/prepare", Operator, apps::appRoute(apps::handleAppPrepare), Router);
  add("POST", "/api/apps/update", Operator, apps::appRoute(apps::handleAppUpdate), Router);
  add("POST", "/api/apps/restart", Operator, apps::appRoute(apps::handleAppRestart), Router);
  add("POST", "/api/apps/feature", Operator, apps::appRoute(apps::handleAppFeature), Router);
  add("DELETE", "/api/apps/image", Operator, apps::appRoute(apps::handleAppImageDelete), Router);
  add("POST", "/api/fleet/{id}/configure", Operator, handleFleetConfigure, Router);
  add("GET", "/api/admin/users", Admin, handleListUsers);
  add("POST", "/api/admin/users", Admin, handleCreateUser);
  add("PATCH", "/api/admin/users/{name}", Admin, handleUpdateUser);
  add("DELETE", "/api/admin/users/{name}", Admin, handleDeleteUser);
  add("GET", "/api/admin/tokens", Admin, handleListTokens);
  add("POST", "/api/admin/tokens", Admin, handleCreateToken);
  add("DELETE", "/api/admin/tokens/{id}", Admin, handleDeleteToken);
  add("GET", "/api/admin/settings", Admin, handleGetSettings);
  add("PUT", "/api/admin/settings", Admin, handleUpdateSettings);
  add("POST", "/api/system/power", Admin, Plain{views::handlePower}, Router);
  add("POST", "/api/system/image", Admin, Plain{views::handleImage}, Router);
  add("GET", "/metrics", opts().metricsPublic ? Public : Viewer,
      [](http::ResponseWriter& w, http::Request& r) { handleMetrics(processMetricsSources(), w, r); });

  if (!opts().uiDir.empty()) {
    log::info("serving UI", {{"dir", opts().uiDir}});
    add("GET", "/", Public, spaHandler(opts().uiDir), Inline);
  }
  return {t.handler(), t.placer()};
}

}  // namespace qb
