/*
 * Builds the WAN view: which interfaces serve as uplinks, how each gets a default route, and each
 * uplink's health, role and warnings, plus the remaining interfaces as candidates. handleWAN reads
 * the router's configuration subtrees, route table, live interface details and, when configured,
 * load-balancing status into wanInputs. A one-shot WANBuild turns those inputs into the view. Its
 * run method calls the discovery steps in a fixed order, and each step registers uplinks through
 * uplinkFor in discovery order. Later steps read what earlier ones left, for example failover
 * distances replacing static ones. Ranking, warnings, mode and candidates are then derived from
 * the gathered uplinks before they are moved into the view.
 */
#include "views/wan_view.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/http/httputil.hpp"
#include "core/vyos/reads.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "views/opmode.hpp"

namespace qb::views {

namespace {

constexpr std::string_view kDefaultRoute = "0.0.0.0/0";
// Appended to notes about routes that a failover entry on the same uplink outranks.
constexpr std::string_view kLastResort =
    " stays as the last resort: outranked by any installed failover route, used only when every checked route is "
    "withdrawn";

// The working state of one build, dropped with it.
class WANBuild {
 public:
  // ifaces_ is declared before attribution_, so it is filled first; attribution_ then holds
  // pointers into it, and the vector must not change afterwards.
  explicit WANBuild(const wanInputs& in)
      : in_(in),
        protocols_(cfgMap(in.protocols)),
        ifaces_(listConfiguredInterfaces(cfgMap(in.interfaces))),
        attribution_(in.routes.routes(), ifaces_, in.details) {
    // emplace does not overwrite, so for a duplicate name the earlier entry of the sorted list
    // wins.
    for (const wanIface& i : ifaces_) configured_.emplace(i.name, &i);  // a name under two kinds: the first
    for (const InterfaceDetail& d : in.details) live_.emplace(d.name, &d);
  }

  WANView run();

 private:
  // The uplink of the interface, made and registered on first use.
  Uplink& uplinkFor(const std::string& name);
  static void addSource(Uplink& u, std::string_view word);

  void staticDefaultRoutes();
  void clientDefaultRoutes();
  void failoverRoutes();
  void loadBalancing();
  void policyRouting();
  void liveState(const std::set<std::string>& balanced, const SourceNATRules& nat);
  void rankUplinks();
  void uplinkWarnings(Uplink& u);
  void viewWarnings();
  void candidates();

  const wanIface* configured(const std::string& name) const {
    auto it = configured_.find(name);
    return it == configured_.end() ? nullptr : it->second;
  }

  const wanInputs& in_;
  CfgNode protocols_;
  std::vector<wanIface> ifaces_;  // sorted by name; fixed before attribution_ refers into it
  GatewayAttribution attribution_;
  std::unordered_map<std::string, const wanIface*> configured_;
  std::unordered_map<std::string, const InterfaceDetail*> live_;

  WANView v_;
  std::deque<Uplink> uplinks_;  // discovery order; a deque keeps references stable
  // Pointers into uplinks_ stay valid because emplace_back on a deque does not move existing
  // elements.
  std::unordered_map<std::string, Uplink*> byName_;
  std::set<std::string> staticGateways_;  // static next hops tied to an uplink
  // Set once any failover entry is tied to an uplink; it turns on the no-health-check warning for
  // the other uplinks.
  bool failoverTied_ = false;
  std::vector<std::string> unattributedStatic_;    // view warning 1, in route order
  std::vector<std::string> unattributedFailover_;  // view warning 2, in entry order
};

// Configured and live fields are filled only when the uplink is first made; a name absent from the
// configuration keeps empty kind, addressing and addresses.
Uplink& WANBuild::uplinkFor(const std::string& name) {
  if (auto it = byName_.find(name); it != byName_.end()) return *it->second;
  Uplink& u = uplinks_.emplace_back();
  u.interface = name;
  if (const wanIface* i = configured(name)) {
    u.kind = i->kind;
    u.description = cfgLeaf(i->cfg["description"]);
    std::string how = addressing(*i);
    // An interface with no address reports its addressing as unknown.
    u.addressing = how == "none" ? "unknown" : how;
    u.installsDefaultRoute = installsDefaultRoute(*i);
    u.addresses = cfgStrings(i->cfg["address"]);
  }
  if (auto it = live_.find(name); it != live_.end()) {
    u.link = it->second->state;
    u.liveAddresses = it->second->addresses;
  }
  byName_.emplace(name, &u);
  return u;
}

void WANBuild::addSource(Uplink& u, std::string_view word) {
  // Sources stay unique, in first-seen order.
  if (std::find(u.sources.begin(), u.sources.end(), word) == u.sources.end()) u.sources.emplace_back(word);
}

// Static default routes: by next-hop gateway, by DHCP interface, by interface.
void WANBuild::staticDefaultRoutes() {
  CfgNode route = cfgMap(cfgMap(cfgMap(protocols_["static"])["route"])[kDefaultRoute]);
  CfgNode hops = cfgMap(route["next-hop"]);
  for (const std::string& gw : cfgKeys(hops)) {
    CfgNode entry = cfgMap(hops[gw]);
    // An interface named on the entry is returned unchanged; otherwise the gateway is attributed
    // through routes and networks.
    std::string name = attribution_.interfaceForGateway(gw, cfgLeaf(entry["interface"]));
    if (name.empty()) {
      unattributedStatic_.push_back("static default route via " + gw +
                                    " matches no interface address; it cannot be attributed to an uplink");
      continue;
    }
    Uplink& u = uplinkFor(name);
    addSource(u, "static-route");
    // Two next hops on one uplink overwrite each other, so the last in cfgKeys order sets gateway
    // and distance.
    u.gateway = gw;
    u.distance = cfgInt(entry["distance"], 1);
    u.distanceSource = "static route distance";
    staticGateways_.insert(gw);
  }
  for (const std::string& name : cfgStrings(route["dhcp-interface"])) {
    if (name.empty()) continue;  // names no interface
    Uplink& u = uplinkFor(name);
    addSource(u, "static-route");
    // A dhcp-interface route always gets distance 1 here; no configured distance is read.
    u.distance = 1;
    u.distanceSource = "static route (dhcp-interface)";
  }
  CfgNode byIface = cfgMap(route["interface"]);
  for (const std::string& name : cfgKeys(byIface)) {
    if (name.empty()) continue;
    Uplink& u = uplinkFor(name);
    addSource(u, "static-route");
    u.distance = cfgInt(cfgMap(byIface[name])["distance"], 1);
    u.distanceSource = "static route distance";
  }
}

// The own default routes of DHCP and PPPoE clients.
void WANBuild::clientDefaultRoutes() {
  for (const wanIface& i : ifaces_) {
    // The interface's client default route is considered only when it is actually installed.
    if (!installsDefaultRoute(i)) continue;
    Uplink& u = uplinkFor(i.name);
    addSource(u, addressing(i));
    // A distance set by a static route is kept. For example, a DHCP eth0 with a static default
    // route of distance 5 stays at 5; without that route it gets the client's 210.
    if (u.distanceSource.empty()) std::tie(u.distance, u.distanceSource) = defaultRouteDistance(i);
  }
}

void WANBuild::failoverRoutes() {
  CfgNode routes = cfgMap(cfgMap(protocols_["failover"])["route"]);
  for (const std::string& prefix : cfgKeys(routes)) {
    // Only IPv4 default failover routes make uplinks.
    if (prefix != kDefaultRoute) continue;
    CfgNode route = cfgMap(routes[prefix]);
    for (const char* kind : {"next-hop", "dhcp-interface"}) {
      const bool nextHop = std::string_view(kind) == "next-hop";
      CfgNode entries = cfgMap(route[kind]);
      for (const std::string& value : cfgKeys(entries)) {
        CfgNode entry = cfgMap(entries[value]);
        WANFailover f;
        f.key = kind;
        f.value = value;
        f.interface = cfgLeaf(entry["interface"]);
        f.metric = cfgInt(entry["metric"], 1);
        f.onlink = cfgHas(entry, "onlink");
        f.check = parseWANCheck(cfgMap(entry["check"]));

        // For a next-hop entry the target is its interface option, else the gateway's attribution;
        // for a dhcp-interface entry the key itself is the interface.
        std::string target = nextHop ? f.interface : value;
        if (target.empty()) target = attribution_.interfaceForGateway(value, "");
        if (target.empty()) {
          unattributedFailover_.push_back("failover route via " + value + " names no interface and matches none");
          continue;
        }
        Uplink& u = uplinkFor(target);
        addSource(u, "failover");
        // A gateway already set by a static route is kept.
        if (nextHop && u.gateway.empty()) u.gateway = value;
        // The failover metric replaces any distance the static or client steps set, so failover
        // ranking follows metrics.
        u.distance = f.metric;
        u.distanceSource = "failover metric";

        // With an unreadable route table the status is not set here, and uplinkHealth reports
        // unknown instead.
        if (in_.routesError.empty()) {
          f.status = "withdrawn";
          for (const Route& r : v_.defaultRoutes) {
            if (r.protocol() == "kernel" && r.interface() == target && (!nextHop || r.via() == value)) {
              f.status = "installed";
              break;
            }
          }
        }
        // A later failover entry on the same uplink replaces an earlier one.
        u.failover = std::move(f);
        failoverTied_ = true;
      }
    }
  }
}

void WANBuild::loadBalancing() {
  CfgNode wan = cfgMap(cfgMap(in_.loadBalancing)["wan"]);
  v_.loadBalancing = parseWLB(wan, in_.balancingStatusText, in_.balancingStatusError);
  WLBStatusTable status = parseWLBStatus(in_.balancingStatusText);
  CfgNode health = cfgMap(wan["interface-health"]);
  for (const std::string& name : cfgKeys(health)) {
    CfgNode h = cfgMap(health[name]);
    Uplink& u = uplinkFor(name);
    addSource(u, "load-balancing");
    WANBalance b;
    b.nexthop = cfgLeaf(h["nexthop"]);
    CfgNode tests = cfgMap(h["test"]);
    for (const std::string& id : cfgKeys(tests)) {
      CfgNode t = cfgMap(tests[id]);
      b.tests.push_back({id, orDefault(cfgLeaf(t["type"]), "ping"), cfgLeaf(t["target"]), cfgLeaf(t["resp-time"]),
                         cfgLeaf(t["ttl-limit"]), cfgLeaf(t["test-script"])});
    }
    // Both thresholds default to 1 when unset.
    b.failureCount = cfgInt(h["failure-count"], 1);
    b.successCount = cfgInt(h["success-count"], 1);
    // Status fields stay empty when the status text has no block for this interface or lacks a
    // line.
    if (auto it = status.find(name); it != status.end()) {
      auto field = [&keys = it->second](const char* key) {
        auto f = keys.find(key);
        return f == keys.end() ? std::string() : f->second;
      };
      b.status = field("Status");
      b.lastChange = field("Last Status Change");
      b.lastSuccess = field("Last Interface Success");
      b.lastFailure = field("Last Interface Failure");
      b.failures = field("Interface Failures");
    }
    // A dhcp nexthop is not an address and is skipped; a gateway set by an earlier step wins.
    if (!b.nexthop.empty() && b.nexthop != "dhcp" && u.gateway.empty()) u.gateway = b.nexthop;
    u.balance = std::move(b);
  }
}

void WANBuild::policyRouting() {
  // The resolver captures attribution_, which lives for the whole build and outlasts this call.
  v_.policy = parsePolicy(cfgMap(in_.policy), cfgMap(protocols_["static"]), attribution_.resolver());
  for (const PolicyTable& t : v_.policy.tables) {
    // Only tables whose default route was attributed add an uplink.
    if (!t.uplink.empty()) addSource(uplinkFor(t.uplink), "policy-table");
  }
}

std::string uplinkHealth(const Uplink& u, const std::string& routesError) {
  // Order of precedence: a down link, then the failover status, then the balancing status. For
  // example, a failover uplink whose route is withdrawn reads failing even if balancing calls it
  // active.
  if (u.link == "DOWN") return "down";
  if (u.failover) {
    if (!routesError.empty()) return "unknown";
    return u.failover->status == "installed" ? "passing" : "failing";
  }
  if (u.balance) {
    if (u.balance->status.empty()) return "unknown";
    return u.balance->status == "active" ? "passing" : "failing";
  }
  return "unmonitored";
}

void WANBuild::liveState(const std::set<std::string>& balanced, const SourceNATRules& nat) {
  for (Uplink& u : uplinks_) {
    for (const Route& r : v_.defaultRoutes) {
      if (r.interface() != u.interface) continue;
      // The best-standing default route on the interface is kept; on a tie the first in table
      // order stays.
      if (!u.live || standing(r) > standing(*u.live)) u.live = r;
    }
    if (u.live) {
      u.active = u.live->selected() && u.live->fib();
      // A gateway not set by configuration falls back to the live route's next hop.
      if (u.gateway.empty()) u.gateway = u.live->via();
    }
    if (auto it = nat.byInterface.find(u.interface); it != nat.byInterface.end()) u.nat = it->second;
    u.health = uplinkHealth(u, in_.routesError);
    // Setting the role here, before rankUplinks, keeps balanced uplinks out of the primary and
    // backup ranking.
    if (balanced.count(u.interface)) u.role = "balanced";
  }
}

// Uplinks with a distance and no role yet: those with a failover entry
// first, then by distance, ties in discovery order. The first is primary.
void WANBuild::rankUplinks() {
  std::vector<Uplink*> ranked;
  for (Uplink& u : uplinks_) {
    if (!u.distanceSource.empty() && u.role.empty()) ranked.push_back(&u);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Uplink* a, const Uplink* b) {
    // Any failover uplink outranks any uplink without one, whatever the distances. For example, a
    // static route at distance 1 on eth0 and a failover entry with metric 5 on eth1 make eth1
    // primary and eth0 backup.
    if (a->failover.has_value() != b->failover.has_value()) return a->failover.has_value();
    return a->distance < b->distance;
  });
  for (size_t i = 0; i < ranked.size(); ++i) ranked[i]->role = i == 0 ? "primary" : "backup";
  for (Uplink& u : uplinks_) {
    // Uplinks with no distance, for example those found only through balancing or a policy table,
    // are unranked.
    if (u.role.empty()) u.role = "unranked";
  }
}

void WANBuild::uplinkWarnings(Uplink& u) {
  if (u.link == "DOWN") u.warnings.push_back("link is down");
  // The static route via the same gateway as the failover entry is only reached when failover
  // withdraws its route.
  if (u.failover && u.failover->key == "next-hop" && staticGateways_.count(u.failover->value)) {
    u.notes.push_back("the static default route via " + u.failover->value + std::string(kLastResort));
  }
  if (u.failover && u.installsDefaultRoute) {
    const wanIface* i = configured(u.interface);
    int64_t distance = i ? defaultRouteDistance(*i).first : 0;
    u.notes.push_back("the " + u.addressing + " client's own default route (distance " + std::to_string(distance) +
                      ")" + std::string(kLastResort));
  }
  // This applies only to a dhcp-interface failover entry on a DHCP interface whose client has
  // no-default-route set.
  if (u.failover && u.failover->key == "dhcp-interface" && !u.installsDefaultRoute && u.addressing == "dhcp") {
    u.warnings.push_back(
        "dhcp-options no-default-route is set: on this platform the failover daemon then installs no route for a "
        "dhcp-interface entry (verified on the bench); remove it and let the failover metric rank the uplink");
  }
  // The NAT warning appears only with two or more uplinks, and not when load balancing does its
  // own source NAT.
  if (uplinks_.size() >= 2 && !u.nat && !wlbDoesNAT(v_.loadBalancing)) {
    u.warnings.push_back("no source NAT rule leaves through " + u.interface +
                         "; traffic sent this way keeps its private addresses");
  }
  if (u.failover && u.failover->check.targets.empty()) {
    u.warnings.push_back("failover route has no check target; VyOS will refuse to commit it");
  }
}

void WANBuild::viewWarnings() {
  std::vector<std::string>& w = v_.warnings;
  // Unattributed-route warnings come first, static before failover.
  w.insert(w.end(), unattributedStatic_.begin(), unattributedStatic_.end());
  w.insert(w.end(), unattributedFailover_.begin(), unattributedFailover_.end());
  if (uplinks_.size() >= 2) {
    // Uplinks ranked by distance alone, grouped by that distance (groups in
    // distance order, names in discovery order).
    std::map<int64_t, std::vector<std::string>> byDistance;
    for (const Uplink& u : uplinks_) {
      // Only uplinks ranked purely by distance, with no failover or balancing, are grouped.
      if (!u.failover && !u.balance && !u.distanceSource.empty()) byDistance[u.distance].push_back(u.interface);
    }
    for (const auto& [distance, names] : byDistance) {
      // A distance held by a single uplink is not a shared route and gives no warning.
      if (names.size() < 2) continue;
      w.push_back(join(names, " and ") + " share distance " + std::to_string(distance) +
                  ": that is equal-cost multipath, not failover \u2014 give the backup a higher distance or add "
                  "health checks");
    }
    // Once any failover entry exists, each uplink lacking both failover and balancing gets a
    // warning.
    if (failoverTied_) {
      for (const Uplink& u : uplinks_) {
        if (!u.failover && !u.balance) {
          w.push_back(u.interface + " has no health check; its route is never withdrawn when the path breaks");
        }
      }
    }
  }
  if (!in_.routesError.empty()) {
    w.push_back("the forwarding table could not be read (" + in_.routesError + "); health is unknown");
  }
  if (!v_.loadBalancing.statusNote.empty()) w.push_back(v_.loadBalancing.statusNote);
}

void WANBuild::candidates() {
  for (const wanIface& i : ifaces_) {
    // Interfaces already serving as uplinks and loopback or dummy interfaces are not offered.
    if (byName_.count(i.name) || i.kind == "loopback" || i.kind == "dummy" || i.name == "lo") continue;
    WANCandidate c;
    c.interface = i.name;
    c.kind = i.kind;
    c.addresses = cfgStrings(i.cfg["address"]);
    if (auto it = live_.find(i.name); it != live_.end()) c.link = it->second->state;
    c.description = cfgLeaf(i.cfg["description"]);
    // Interfaces with addresses, other than wireguard, tunnel and vti, are also listed as LAN
    // interfaces.
    if (!c.addresses.empty() && i.kind != "wireguard" && i.kind != "tunnel" && i.kind != "vti") {
      v_.lanInterfaces.push_back(i.name);
    }
    v_.candidates.push_back(std::move(c));
  }
}

// Examples: one uplink is single; two with a failover entry and balancing configured are mixed;
// two with neither are distance.
std::string wanMode(const std::deque<Uplink>& uplinks, bool balancingConfigured) {
  if (uplinks.empty()) return "none";
  if (uplinks.size() == 1) return "single";
  bool anyFailover = std::any_of(uplinks.begin(), uplinks.end(),
                                 [](const Uplink& u) { return u.failover.has_value(); });
  if (anyFailover) return balancingConfigured ? "mixed" : "failover";
  return balancingConfigured ? "load-balancing" : "distance";
}

WANView WANBuild::run() {
  const json& failover = protocols_["failover"];
  // A failover node that is not an object is reported as null.
  v_.failover = failover.is_object() ? failover : json(nullptr);
  v_.routesError = in_.routesError;
  v_.rawRoutes = in_.routes.sharedText();
  v_.rawLoadBalancing = in_.balancingStatusText;
  // Default routes are gathered first because failoverRoutes and liveState both read them.
  for (const Route& r : in_.routes.routes()) {
    if (r.prefix() == kDefaultRoute) v_.defaultRoutes.push_back(r);
  }

  // Order matters: the client step keeps static distances, failover then overrides them, and load
  // balancing fills a gateway only where none is set.
  staticDefaultRoutes();
  clientDefaultRoutes();
  failoverRoutes();
  loadBalancing();
  policyRouting();
  SourceNATRules nat = sourceNATByInterface(cfgMap(in_.nat));
  v_.natNextRule = nat.nextRule;

  std::set<std::string> balanced;
  for (const WLBRule& rule : v_.loadBalancing.rules) {
    // Interfaces named only by exclude rules are not treated as balanced.
    if (rule.exclude) continue;
    for (const WLBMember& m : rule.interfaces) balanced.insert(m.name);
  }
  liveState(balanced, nat);
  rankUplinks();
  for (Uplink& u : uplinks_) uplinkWarnings(u);
  viewWarnings();

  v_.mode = wanMode(uplinks_, v_.loadBalancing.configured);
  for (const Uplink& u : uplinks_) {
    // The first active uplink in discovery order is reported as the active one.
    if (u.active && v_.active.empty()) v_.active = u.interface;
  }
  candidates();
  // Uplinks are moved out; byName_ still points at them, but the build is discarded after run.
  v_.uplinks.assign(std::make_move_iterator(uplinks_.begin()), std::make_move_iterator(uplinks_.end()));
  return std::move(v_);
}

}  // namespace

int standing(const Route& r) {
  // Standing: 3 when selected and in the FIB, 2 when in the FIB only, 1 otherwise.
  if (r.selected() && r.fib()) return 3;
  return r.fib() ? 2 : 1;
}

bool wlbDoesNAT(const WLBView& lb) {
  auto it = lb.options.find("disable-source-nat");
  // NAT counts as done by balancing only when it is configured and disable-source-nat is absent or
  // false.
  return lb.configured && !(it != lb.options.end() && it->second);
}

WANView buildWANView(const wanInputs& in) { return WANBuild(in).run(); }

void handleWAN(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  RouterReply<vyosResponse> ifaces = client.ShowConfig({"interfaces"});
  // Only a NoAnswer outcome ends the request; any other outcome goes on with the reply's Data.
  if (ifaces.outcome() == VyOSOutcome::NoAnswer) {
    writeError(w, 502, "interfaces: {}", ifaces.failureText());
    return;
  }
  wanInputs in;
  in.interfaces = std::move(ifaces->Data);
  in.protocols = configOf(client, {"protocols"});
  in.loadBalancing = configOf(client, {"load-balancing"});
  in.policy = configOf(client, {"policy"});
  in.nat = configOf(client, {"nat"});

  auto routes = cachedRoutes(client);
  // A failed route read is not fatal: the error is kept and health reads unknown.
  if (routes.ok()) {
    in.routes = *routes.value();  // shares the cached text and records
  } else {
    in.routesError = routes.failureText();
  }

  InterfaceCollection details = collectInterfaces(client, true);
  // On failure the details stay empty, so attribution cannot use live networks and links read
  // empty.
  if (details.ok()) in.details = std::move(details.interfaces);

  // Balancing status is read only when the load-balancing wan node has children.
  if (!cfgKeys(cfgMap(cfgMap(in.loadBalancing)["wan"])).empty()) {
    RouterReply<std::string> status = showText(client, {"wan-load-balance"});
    if (status.ok()) in.balancingStatusText = std::move(status.value());
    else in.balancingStatusError = status.failureText();
  }
  writeJSON(w, buildWANView(in));
}

}  // namespace qb::views
