// The fleet: further routers, besides the managed one, that the agent can
// list, read and configure. They come from the fleet file named by
// --fleet-config, loaded once at start-up; nothing else of the agent
// (staging, the reconcile loop, the views, the cache primer) works on them.
//
// Each fleet router has a VyOSClient of its own, made like the managed
// router's (the same TLS policy, the 30/180/900 s time-out classes and a
// read cache of its own), so that the routers' cached reads never mix.
//
// A Fleet never changes after loading: its methods only read and may be
// called from any thread without a lock. The status overview probes the
// routers at the same time, at most FleetSettings::maxProbes at once, each
// probe bounded by FleetSettings::probeTimeout; every probe has ended when
// StatusAll returns, and routers not yet probed when the status budget is
// spent are reported without a probe. A router's API key is used only in
// requests to that router: the fleet keeps no copy of it outside its client
// and never puts it in an answer or a log line; the URLs it shows carry no
// user name or password.
//
//   auto fleet = LoadFleet("/config/quillbrace/fleet.json", FleetSettings::fromOptions(o));  // throws
//   // the route table takes it: RouteDeps::fleet
//   for (const FleetStatus& s : fleet->StatusAll()) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/duration.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/vyos/client.hpp"

namespace qb {

class RouterWrites;
class Store;

// One entry of the fleet file.
struct FleetRouter {
  std::string id;     // the router's identifier in routes; not blank, unique (exact)
  std::string label;  // a name for display
  std::string url;    // the base URL of its VyOS HTTP API, trailing "/" removed on load
  std::string key;    // its VyOS API key; never shown
};

// One element of GET /api/fleet.
struct FleetStatus {
  std::string id;
  std::string label;
  std::string url;  // the client's base URL without user name or password
  bool online = false;
  std::string version;  // the op-mode text of "show version"; left out when empty
  std::string error;    // left out when empty
};
void to_json(ordered_json& j, const FleetStatus& s);

struct FleetSettings {
  // The clients' TLS policy and time-outs (the options' by default).
  VyOSClientSettings client;
  // How long one status probe may wait for its router.
  Duration probeTimeout = std::chrono::seconds(5);
  // How long a status overview goes on starting probes; a router whose turn
  // comes later is reported offline without being asked.
  Duration statusBudget = std::chrono::seconds(10);
  // Probes in flight at once during one status overview.
  size_t maxProbes = 16;

  static FleetSettings fromOptions(const Options& o);
};

// The error of getFleetRouter and the note of GET /api/fleet without a fleet.
inline constexpr std::string_view kFleetNotEnabled = "fleet mode not enabled";
// The error of a router whose turn came after the status budget was spent.
inline constexpr std::string_view kFleetNotProbed = "not probed: the fleet status time limit was reached";

class Fleet {
 public:
  // Validates the entries in order and makes one client per router. Throws
  // std::runtime_error with the first fault: "a fleet router entry has no
  // id", "duplicate router id %q in fleet config", "fleet config has no
  // routers".
  Fleet(std::vector<FleetRouter> routers, FleetSettings settings);
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // One status per router, in file order.
  std::vector<FleetStatus> StatusAll() const;
  // The router's client; nullptr when the fleet has no such id.
  std::shared_ptr<VyOSClient> Get(const std::string& id) const;
  // The ids in file order.
  std::vector<std::string> IDs() const;

 private:
  struct Member {
    std::string id;
    std::string label;
    std::string shownURL;  // the base URL without userinfo
    // The probe client asks the same router with the short probe time-out;
    // its answers are kept in the main client's cache. Declared before the
    // main client so that it outlives the main client's refresh tasks.
    std::shared_ptr<VyOSClient> probe;
    std::shared_ptr<VyOSClient> client;
  };

  FleetStatus statusOf(const Member& m, std::chrono::steady_clock::time_point deadline) const;

  FleetSettings settings_;
  std::vector<Member> members_;                   // file order
  std::unordered_map<std::string, size_t> byID_;  // id -> index in members_
};

// Reads and decodes the fleet file and builds the fleet; logs "loaded fleet:
// N router(s)". Throws std::runtime_error: "read fleet config: ...", "parse
// fleet config: ..." (never quoting the file's text), or a fault of Fleet.
std::shared_ptr<Fleet> LoadFleet(const std::string& path, FleetSettings settings);

// The fleet entries of a fleet file's text; throws as LoadFleet does for a
// text that is not a fleet file. URLs come back as written.
std::vector<FleetRouter> parseFleetFile(std::string_view text);

// The URL without the user name and password of its authority part.
std::string withoutUserinfo(std::string_view url);

// Runs fn(0) .. fn(n-1) on at most limit threads at once (the caller's own
// among them) and returns when every call has ended.
void forEachBounded(size_t n, size_t limit, const std::function<void(size_t)>& fn);

// The client named by the request's {id} path value, or the 404 text:
// "fleet mode not enabled" without a fleet, "unknown router: ID" otherwise.
struct FleetRouterLookup {
  std::shared_ptr<VyOSClient> client;
  std::string id;
  std::string error;
};
FleetRouterLookup getFleetRouter(const Fleet* fleet, const http::Request& r);

// GET /api/fleet (viewer): {"enabled": false, "note"} without a fleet, else
// {"enabled": true, "routers": StatusAll}.
void handleFleet(const Fleet* fleet, http::ResponseWriter& w, http::Request& r);
// GET /api/fleet/{id}/version (viewer): the router's version text.
void handleFleetVersion(const Fleet* fleet, http::ResponseWriter& w, http::Request& r);
// GET /api/fleet/{id}/config (viewer): the router's configuration subtree at
// the "path" parameter, secrets masked below admin.
void handleFleetConfig(const Fleet* fleet, http::ResponseWriter& w, http::Request& r);
// POST /api/fleet/{id}/configure (operator): a raw operation list applied to
// that router at once, audited as "fleet-configure". The write is registered
// in writes (may be null) while the router has not answered, so that a
// shutdown overtaking it still writes its entry.
void handleFleetConfigure(const Fleet* fleet, Store& store, RouterWrites* writes, http::ResponseWriter& w,
                          http::Request& r);

}  // namespace qb
