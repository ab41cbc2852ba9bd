// Views that gather more than one op-mode table: the system summary, the
// connection table with its busiest sources, the commit history with one
// commit's difference, the log tail; and the service views that tell whether
// a router service is configured and whether it runs (daemons, dynamic
// routing, LLDP, IPsec, OpenVPN, VRRP, dynamic DNS).
//
// All are read-only GET handlers: they read the router through the client
// they are given and its read cache, write nothing and log nothing. A failed
// primary read answers 502 before any secondary read; secondary reads
// degrade to an empty text, an empty list, null or a "status_error" text.
// Configuration carried by an answer is masked for callers below admin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "views/parse.hpp"

namespace qb {
class VyOSClient;
}

namespace qb::views {

// One flow of the connection table.
struct Flow {
  std::string src, srcPort, dst, dstPort;
  std::string protocol, state, timeout;
  uint64_t bytes = 0;    // both directions
  uint64_t packets = 0;  // both directions
};

// One source address of the connection table with its sums.
struct Talker {
  std::string address;
  int64_t flows = 0;
  uint64_t bytes = 0;
  uint64_t packets = 0;
  friend bool operator==(const Talker&, const Talker&) = default;
};

template <class J>
void to_json(J& j, const Talker& t) {
  j = J::object();
  j["address"] = t.address;
  j["flows"] = t.flows;
  j["bytes"] = t.bytes;
  j["packets"] = t.packets;
}

// The flows of the connection table's rows, in table order.
std::vector<Flow> flowsOf(const Rows& rows);
// The flows gathered by source, most bytes first, then most flows; sources
// equal in both keep the order in which they first appear.
std::vector<Talker> rankTalkers(const std::vector<Flow>& flows);

// The number of log lines to read for the "lines" parameter: 100 unless it
// is a whole decimal number from 1 up, at most 5000.
int64_t logLineCount(std::string_view param);

// The commit difference as the caller may see it: secret values on the
// changed set-command and configuration lines masked unless the caller is
// an administrator.
std::string diffForCaller(const http::Request& r, std::string_view diff);

// GET /api/system
void handleSystem(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/sessions: the IPv4 connection table as flows and talkers.
void handleSessionsFixed(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/history
void handleHistoryFixed(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/history/diff?rev=N
void handleHistoryDiff(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/log?lines=N
void handleLog(VyOSClient& client, http::ResponseWriter& w, http::Request& r);

// GET /api/daemons: UPnP, DNS forwarding and the DHCP server.
void handleDaemons(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/routing: BGP and OSPF.
void handleRouting(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/lldp
void handleLLDP(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/vpn/ipsec
void handleIPsec(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/vpn/openvpn
void handleOpenVPN(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/vrrp
void handleVRRP(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
// GET /api/ddns
void handleDDNS(VyOSClient& client, http::ResponseWriter& w, http::Request& r);

}  // namespace qb::views
