#include "views/opmode.hpp"

#include <algorithm>
#include <any>
#include <memory>
#include <string_view>
#include <utility>

#include "core/http/httputil.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "views/secrets.hpp"

namespace qb::views {

namespace {

using Path = std::vector<std::string>;

// A view's primary op-mode text. On failure answers 502 "<what>: <cause>"
// and gives nothing.
std::optional<std::string> primaryText(VyOSClient& client, http::ResponseWriter& w, const Path& path,
                                       std::string_view what) {
  RouterReply<std::string> t = showText(client, path);
  if (!t.ok()) {
    writeError(w, 502, "{}: {}", what, t.failureText());
    return std::nullopt;
  }
  return std::move(t.value());
}

// A secondary op-mode text: empty when the read fails.
std::string secondaryText(VyOSClient& client, const Path& path) { return showText(client, path).value(); }

ordered_json tableRows(std::string_view text) { return rowsJSON(orEmpty(parseTable(text))); }

// A view that answers one configuration subtree as the router gave it.
// Request failures answer 502 "<what>: <cause>"; a refused answer's data
// passes through.
void subtreeView(VyOSClient& client, http::ResponseWriter& w, const http::Request& r, const Path& path,
                 std::string_view what) {
  RouterReply<vyosResponse> res = client.ShowConfig(path);
  if (res.outcome() == VyOSOutcome::NoAnswer) {
    writeError(w, 502, "{}: {}", what, res.failureText());
    return;
  }
  writeJSON(w, configForCaller(r, std::move(res->Data), path));
}

// The configuration subtree of the path (null on any failure) as the caller
// may see it.
json configShown(VyOSClient& client, const http::Request& r, const Path& path) {
  return configForCaller(r, configOf(client, path), path);
}

}  // namespace

InterfaceCollection collectInterfaces(VyOSClient& client, bool cached) {
  InterfaceCollection out;
  json cfg = configOf(client, {"interfaces"});
  if (!cfg.is_object()) {
    out.err = kInterfacesConfigUnavailable;
    return out;
  }
  for (const auto& [kind, names] : cfg.items()) {
    if (!names.is_object()) continue;
    for (const auto& [name, unused] : names.items()) {
      Path path{"interfaces", kind, name};
      RouterReply<vyosResponse> res = cached ? client.Show(path) : client.ShowUncached(path);
      if (res.outcome() == VyOSOutcome::NoAnswer) continue;
      const json& data = res->Data;
      std::string_view text = data.is_string() ? std::string_view(data.get_ref<const std::string&>()) : "";
      if (auto d = parseInterfaceDetail(text)) out.interfaces.push_back(std::move(*d));
    }
  }
  std::stable_sort(out.interfaces.begin(), out.interfaces.end(),
                   [](const InterfaceDetail& a, const InterfaceDetail& b) { return a.name < b.name; });
  return out;
}

std::map<std::string, std::string> interfaceKinds(VyOSClient& client) {
  std::map<std::string, std::string> kinds;
  json cfg = configOf(client, {"interfaces"});
  if (!cfg.is_object()) return kinds;
  for (const auto& [kind, names] : cfg.items()) {
    if (!names.is_object()) continue;
    for (const auto& [name, unused] : names.items()) kinds.emplace(name, kind);
  }
  return kinds;
}

namespace {

// Where a probe leaves the reads it pinned on a request.
constexpr const char* kPinnedKey = "views.pinned";

// What a probe pinned on the request; null when none did.
std::shared_ptr<const ReadPins> pinnedOn(const http::Request& r) {
  auto it = r.context.find(kPinnedKey);
  if (it == r.context.end()) return nullptr;
  auto* pins = std::any_cast<std::shared_ptr<const ReadPins>>(&it->second);
  return pins ? *pins : nullptr;
}

// Pins the entry of key on the request when it is fresh.
bool pinOn(VyOSClient& client, http::Request& r, const std::string& key, Duration lifetime) {
  auto pins = std::make_shared<ReadPins>();
  if (!client.cache().pin(key, lifetime, *pins)) return false;
  r.context[kPinnedKey] = std::shared_ptr<const ReadPins>(std::move(pins));
  return true;
}

}  // namespace

http::FreshProbe versionCached(std::shared_ptr<VyOSClient> client) {
  return [client = std::move(client)](http::Request& r) {
    return client && pinOn(*client, r, cacheKey(kKindShow, {"version"}), kOpModeLifetime);
  };
}

http::FreshProbe configCached(std::shared_ptr<VyOSClient> client) {
  return [client = std::move(client)](http::Request& r) {
    if (!client) return false;
    Path path = parsePathParam(r);
    if (!checkPathWords(path).ok()) return true;  // answered 400 without a read
    if (client->confirmWindow().rollBackDue(client->now())) return false;
    return pinOn(*client, r, cacheKey(kKindConfig, path), kConfigLifetime);
  };
}

void handleVersion(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  ReadPins::Use pinned(pinnedOn(r));
  RouterReply<vyosResponse> res = client.Show({"version"});
  switch (res.outcome()) {
    case VyOSOutcome::NoAnswer: writeError(w, 502, "failed to reach VyOS: {}", res.failureText()); break;
    case VyOSOutcome::Refused: writeError(w, 502, "VyOS: {}", res.failureText()); break;
    case VyOSOutcome::Succeeded: writeJSON(w, res->Data); break;
  }
}

void handleConfig(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  ReadPins::Use pinned(pinnedOn(r));
  auto param = pathParamOr400(w, r);
  if (!param) return;
  Path path = std::move(*param);
  RouterReply<vyosResponse> res = client.ShowConfig(path);
  switch (res.outcome()) {
    case VyOSOutcome::NoAnswer: writeError(w, 502, "config retrieve failed: {}", res.failureText()); break;
    case VyOSOutcome::Refused: writeError(w, 400, "VyOS: {}", res.failureText()); break;
    case VyOSOutcome::Succeeded: writeJSON(w, configForCaller(r, std::move(res->Data), path)); break;
  }
}

void handleConfigCommands(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  auto param = pathParamOr400(w, r);
  if (!param) return;
  Path path = std::move(*param);
  RouterReply<vyosResponse> res = client.ShowConfigCommands(path);
  switch (res.outcome()) {
    case VyOSOutcome::NoAnswer: writeError(w, 502, "config commands failed: {}", res.failureText()); return;
    case VyOSOutcome::Refused: writeError(w, 502, "VyOS: {}", res.failureText()); return;
    case VyOSOutcome::Succeeded: break;
  }
  json& data = res->Data;
  if (data.is_string() && !callerSeesSecrets(r)) data = maskSetCommands(data.get_ref<const std::string&>());
  writeJSON(w, data);
}

void handleConfigRaw(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  auto param = pathParamOr400(w, r);
  if (!param) return;
  Path path = std::move(*param);
  RouterReply<vyosResponse> res = client.ShowConfigRaw(path);
  switch (res.outcome()) {
    case VyOSOutcome::NoAnswer: writeError(w, 502, "config: {}", res.failureText()); return;
    case VyOSOutcome::Refused: writeError(w, 400, "VyOS: {}", res.failureText()); return;
    case VyOSOutcome::Succeeded: break;
  }
  const json& data = res->Data;
  if (!data.is_string() || blankText(data.get_ref<const std::string&>())) {
    writeError(w, 502, "the router returned no config text");
    return;
  }
  std::string text = data.get<std::string>();
  if (!callerSeesSecrets(r)) text = maskConfigText(text, path);
  writeJSON(w, json{{"config", std::move(text)}});
}

void handleDhcpReservations(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  subtreeView(client, w, r, {"service", "dhcp-server"}, "failed");
}

void handleFirewallRules(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  subtreeView(client, w, r, {"firewall"}, "failed");
}

void handleNatRules(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  subtreeView(client, w, r, {"nat"}, "failed");
}

void handleQos(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  subtreeView(client, w, r, {"qos"}, "failed");
}

void handleFirewallGroups(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, json{{"groups", configShown(client, r, {"firewall", "group"})}});
}

void handleServices(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  json services = configOf(client, {"service"});
  json list = json::array();
  if (services.is_object()) {
    // The object's members come in ascending byte order of their names.
    for (auto& [name, cfg] : services.items()) {
      json entry = json::object();
      entry["config"] = configForCaller(r, std::move(cfg), {"service", name});
      entry["configured"] = true;
      entry["name"] = name;
      list.push_back(std::move(entry));
    }
  }
  writeJSON(w, json{{"services", std::move(list)}});
}

void handleInterfaces(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  RouterReply<vyosResponse> cfg = client.ShowConfig({"interfaces"});
  if (cfg.outcome() == VyOSOutcome::NoAnswer) {
    writeError(w, 502, "interfaces: {}", cfg.failureText());
    return;
  }
  json out = json::object();
  out["config"] = configForCaller(r, std::move(cfg->Data), {"interfaces"});
  out["status"] = secondaryText(client, {"interfaces"});
  writeJSON(w, out);
}

void handleInterfaceStats(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  RouterReply<vyosResponse> res = client.Show({"interfaces"});
  if (res.outcome() == VyOSOutcome::NoAnswer) {
    writeError(w, 502, "failed: {}", res.failureText());
    return;
  }
  writeJSON(w, res->Data);
}

void handleInterfacesDetail(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  InterfaceCollection c = collectInterfaces(client, true);
  if (!c.ok()) {
    writeError(w, 502, "interfaces: {}", c.err->Error());
    return;
  }
  ordered_json list = ordered_json::array();
  for (const auto& d : c.interfaces) list.push_back(d);
  ordered_json out = ordered_json::object();
  out["interfaces"] = std::move(list);
  writeJSON(w, out);
}

void handleQosStats(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  json qos = configOf(client, {"qos"});
  json result = json::object();
  if (qos.is_object()) {
    auto ifaces = qos.find("interface");
    if (ifaces != qos.end() && ifaces->is_object()) {
      std::optional<std::map<std::string, std::string>> kinds;
      for (auto& [name, policy] : ifaces->items()) {
        json entry = json::object();
        entry["policy"] = configForCaller(r, policy, {"qos", "interface", name});
        RouterReply<std::string> t = showText(client, {"interfaces", "ethernet", name});
        if (!t.ok()) {
          // Not an Ethernet interface, or not one the router knows: ask again
          // under the kind its configuration gives it.
          if (!kinds) kinds = interfaceKinds(client);
          auto k = kinds->find(name);
          t = showText(client, {"interfaces", k != kinds->end() ? k->second : "ethernet", name});
        }
        if (t.ok()) {
          if (auto d = parseInterfaceDetail(t.value())) {
            entry["qdisc"] = d->qdisc;
            entry["rx"] = d->rx;
            entry["tx"] = d->tx;
          }
        }
        result[name] = std::move(entry);
      }
    }
  }
  writeJSON(w, json{{"interfaces", std::move(result)}});
}

void handleDhcpLeasesFixed(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"dhcp", "server", "leases"}, "dhcp leases");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["leases"] = tableRows(*text);
  out["raw"] = *text;
  writeJSON(w, out);
}

void handleNeighbors(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"arp"}, "arp");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["neighbors"] = tableRows(*text);
  out["raw"] = *text;
  writeJSON(w, out);
}

void handleConntrackStats(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"conntrack", "statistics"}, "conntrack statistics");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["cpus"] = tableRows(*text);
  out["raw"] = *text;
  writeJSON(w, out);
}

void handleProcesses(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"system", "processes"}, "processes");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["processes"] = rowsJSON(parseProcesses(*text));
  out["raw"] = *text;
  writeJSON(w, out);
}

void handleFirewallStats(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"firewall", "statistics"}, "firewall statistics");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["raw"] = *text;
  out["sections"] = splitSections(*text);
  writeJSON(w, out);
}

void handlePKI(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  auto text = primaryText(client, w, {"pki"}, "pki");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["config"] = configShown(client, r, {"pki"});
  out["raw"] = *text;
  out["sections"] = splitPKISections(*text);
  writeJSON(w, out);
}

bool routesAnswerPieces(std::string_view raw, const std::vector<Route>& routes, const json& staticConfig,
                        size_t pieceSize, const std::function<bool(std::string&&)>& emit) {
  std::string out;
  out.reserve(pieceSize + 4096);
  // False once emit takes nothing more.
  auto flushIfFull = [&] {
    if (out.size() < pieceSize) return true;
    if (!emit(std::move(out))) return false;
    out = std::string();
    out.reserve(pieceSize + 4096);
    return true;
  };
  // The text in segments that end after a line break, so that no character
  // of several bytes is cut; each escaped as a string whose quotes, but the
  // first and the last, are left out.
  out += "{\"raw\":";
  size_t at = 0;
  do {
    size_t end = raw.size();
    if (raw.size() - at > pieceSize) {
      size_t nl = raw.find('\n', at + pieceSize);
      if (nl != std::string_view::npos) end = nl + 1;
    }
    const size_t mark = out.size();
    appendJSONString(out, raw.substr(at, end - at));
    if (at > 0) out.erase(mark, 1);        // the opening quote
    if (end < raw.size()) out.pop_back();  // the closing quote
    at = end;
    if (!flushIfFull()) return false;
  } while (at < raw.size());
  out += ",\"routes\":[";
  for (size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) out += ',';
    appendRouteJSON(out, routes[i]);
    if (!flushIfFull()) return false;
  }
  out += "],\"static\":";
  out += toJSON(staticConfig);
  out += '}';
  return emit(std::move(out));
}

std::string routesAnswer(std::string_view raw, const std::vector<Route>& routes, const json& staticConfig) {
  std::string whole;
  routesAnswerPieces(raw, routes, staticConfig, size_t{4} << 20, [&whole](std::string&& piece) {
    if (whole.empty()) whole = std::move(piece);
    else whole += piece;
    return true;
  });
  return whole;
}

RouterReply<std::shared_ptr<const RouteListing>> cachedRoutes(VyOSClient& client) {
  return showRecords<RouteListing>(client, {"ip", "route"}, [](std::shared_ptr<const std::string> text) {
    return std::make_shared<const RouteListing>(std::move(text));
  });
}

void handleRoutes(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  auto listing = cachedRoutes(client);
  if (!listing.ok()) {
    writeError(w, 502, "ip route: {}", listing.failureText());
    return;
  }
  // Hundreds of megabytes for a full table: written a mebibyte at a time
  // from the records the read cache shares, each piece sent as it comes and
  // made once there is room for it; a client that has gone stops it within
  // a piece.
  w.header().set("Content-Type", "application/json");
  const json staticConfig = configShown(client, r, {"protocols", "static"});
  if (!w.awaitRoom(kRoutesPiece)) return;
  const bool whole = routesAnswerPieces(listing.value()->text(), listing.value()->routes(), staticConfig, kRoutesPiece,
                                        [&w](std::string&& piece) {
                                          w.writeOwned(std::move(piece));
                                          return w.awaitRoom(kRoutesPiece);
                                        });
  if (whole) w.write("\n");
}

void handleContainers(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  auto text = primaryText(client, w, {"container"}, "container");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["config"] = configShown(client, r, {"container"});
  out["containers"] = rowsJSON(orEmpty(parseAlignedTable(*text)));
  out["raw"] = *text;
  writeJSON(w, out);
}

void handleNatStats(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  std::string dest = secondaryText(client, {"nat", "destination", "statistics"});
  std::string src = secondaryText(client, {"nat", "source", "statistics"});
  ordered_json out = ordered_json::object();
  out["destination"] = tableRows(dest);
  ordered_json raw = ordered_json::object();
  raw["destination"] = dest;
  raw["source"] = src;
  out["raw"] = std::move(raw);
  out["source"] = tableRows(src);
  writeJSON(w, out);
}

void handleDNS(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  std::string text = secondaryText(client, {"dns", "forwarding", "statistics"});
  ordered_json out = ordered_json::object();
  out["config"] = configShown(client, r, {"service", "dns"});
  out["statistics"] = tableRows(text);
  writeJSON(w, out);
}

void handleNTP(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  std::string text = secondaryText(client, {"ntp"});
  ordered_json out = ordered_json::object();
  out["config"] = configShown(client, r, {"service", "ntp"});
  out["raw"] = text;
  out["sources"] = tableRows(text);
  writeJSON(w, out);
}

void handleWireGuard(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  std::string text = secondaryText(client, {"interfaces", "wireguard"});
  json tags = configTag(client, {"interfaces", "wireguard"});
  if (tags.is_object() && tags.empty()) tags = nullptr;
  ordered_json out = ordered_json::object();
  out["config"] = configForCaller(r, std::move(tags), {"interfaces", "wireguard"});
  out["interfaces"] = tableRows(text);
  out["raw"] = std::move(text);
  writeJSON(w, out);
}

}  // namespace qb::views
