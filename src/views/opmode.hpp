// The router status views: read-only GET handlers over configuration
// subtrees and op-mode tables of the managed router, and the collection of
// interface details that the primer, the rate history and the WAN view use
// too.
//
// Every view reads through the router client it is given and its read
// cache, writes nothing and logs nothing. A failed primary read answers 502
// before any secondary read; secondary reads degrade to an empty text, an
// empty list or null. Configuration carried by an answer is shown with its
// secrets masked unless the caller is an administrator.
#pragma once

#include <memory>

#include "core/http/admission.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/http/http.hpp"
#include "core/vyos/reads.hpp"
#include "views/parse.hpp"

namespace qb {
class VyOSClient;
}

namespace qb::views {

// The failure of collectInterfaces when the interfaces configuration cannot
// be read; callers compare with it.
inline const errString kInterfacesConfigUnavailable{"interfaces config unavailable"};

// The details of every configured interface, sorted by name, or the error
// kInterfacesConfigUnavailable.
struct InterfaceCollection {
  std::vector<InterfaceDetail> interfaces;
  std::optional<errString> err;

  bool ok() const { return !err.has_value(); }
};

// cached: each interface's op-mode text through the read cache; otherwise
// straight from the router, neither reading nor filling the cache. A single
// interface whose read fails or whose text holds no interface is passed over.
InterfaceCollection collectInterfaces(VyOSClient& client, bool cached);

// The routing table ("show ip route") through the read cache, parsed once
// for each cached answer and shared by its readers (the routes view, the WAN
// view) instead of copied and parsed for each.
RouterReply<std::shared_ptr<const RouteListing>> cachedRoutes(VyOSClient& client);

// Interface name to kind (the configuration node above it: eth0 ->
// ethernet); empty when the interfaces configuration is missing.
std::map<std::string, std::string> interfaceKinds(VyOSClient& client);

// GET /api/version
void handleVersion(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// The probes of GET /api/version and GET /api/config for the admission
// phase (core/http/admission.hpp): whether fresh cached reads answer the
// request now (for /api/config: or a path refused with 400, which reads
// nothing; not while a confirm window's roll-back is due). They pin what
// they found on the request, and the handlers read it there while they run
// on the I/O thread. A null client answers nothing from its cache.
http::FreshProbe versionCached(std::shared_ptr<VyOSClient> client);
http::FreshProbe configCached(std::shared_ptr<VyOSClient> client);
// GET /api/config, /api/config/commands, /api/config/raw ("path" parameter)
void handleConfig(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleConfigCommands(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleConfigRaw(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/dhcp/reservations, /api/firewall/rules, /api/nat/rules, /api/qos
void handleDhcpReservations(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleFirewallRules(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleNatRules(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleQos(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/firewall/groups, /api/services
void handleFirewallGroups(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleServices(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/interfaces, /api/interfaces/stats, /api/interfaces/detail
void handleInterfaces(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleInterfaceStats(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleInterfacesDetail(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/qos/stats
void handleQosStats(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/dhcp/leases, /api/neighbors, /api/conntrack/stats, /api/processes,
// /api/firewall/stats, /api/pki, /api/routes, /api/containers
void handleDhcpLeasesFixed(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleNeighbors(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleConntrackStats(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleProcesses(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleFirewallStats(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handlePKI(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleRoutes(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// The body of GET /api/routes: {"raw", "routes", "static"} written straight
// from the listing, the same bytes as the tree of those members would give.
std::string routesAnswer(const RouteListing& listing, const json& staticConfig);
// The same bytes in pieces of about pieceSize (a record, a stretch of
// escaped bytes, or a line of a text with too many of them to count, may make
// one larger), each handed to emit as it is made. emit returns false when
// nobody takes more (the client has gone): nothing further is made. Whether
// every piece was taken. The plain parts of the text (see
// RouteListing::escapedRuns) and of every record are copied as they are,
// without looking at each byte again; only the escaped runs are escaped.
bool routesAnswerPieces(const RouteListing& listing, const json& staticConfig, size_t pieceSize,
                        const std::function<bool(std::string&&)>& emit);
// A mebibyte: the size from which the HTTP frame sends a body as it is
// written, so that each piece goes out alone and a client that stops
// reading holds the frame's queue and about two pieces more.
inline constexpr size_t kRoutesPiece = size_t{1} << 20;
void handleContainers(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/nat/stats, /api/dns, /api/ntp, /api/wireguard
void handleNatStats(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleDNS(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleNTP(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
void handleWireGuard(VyOSClient& client, http::ResponseWriter& w, http::Request& r);

}  // namespace qb::views
