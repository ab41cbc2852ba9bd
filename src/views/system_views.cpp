/*
 * HTTP GET handlers that read a router through a VyOSClient and answer with JSON: a system
 * summary, the IPv4 connection table with per-source totals, the commit list and one commit's
 * diff, a log tail, and configured-or-running views for several services. The connection, commit
 * and log handlers make their main read through primaryText, which writes the 502 and makes the
 * handler return at once. flowsOf, rankTalkers and logLineCount are pure helpers that feed the
 * sessions and log handlers. Configuration subtrees reach the reply through configForCaller, and
 * commit diffs through diffForCaller, which passes a diff on whole only when callerSeesSecrets
 * holds for the request.
 */
#include "views/system_views.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/http/httputil.hpp"
#include "core/vyos/reads.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "views/secrets.hpp"
#include "views/wan.hpp"

namespace qb::views {

namespace {

using Path = std::vector<std::string>;

// The router's answer to a configuration read of a path that holds nothing
// (real routers send it with HTTP status 400).
constexpr std::string_view kPathIsEmpty = "Configuration under specified path is empty";

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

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

// The configuration subtree of the path (null on any failure) as the caller
// may see it.
json configShown(VyOSClient& client, const http::Request& r, const Path& path) {
  return configForCaller(r, configOf(client, path), path);
}

ordered_json tableRows(std::string_view text) { return rowsJSON(orEmpty(parseTable(text))); }

// A map of texts as a JSON object, keys ascending.
json textMap(const std::map<std::string, std::string>& m) {
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// The lines of a text that are not blank, unchanged and in order.
json nonBlankLines(std::string_view text) {
  json out = json::array();
  for (const auto& line : split(text, "\n")) {
    // Kept lines are left byte for byte, leading and trailing spaces included; the only lines
    // dropped are those blankText accepts.
    if (!blankText(line)) out.push_back(line);
  }
  return out;
}

}  // namespace

// ---- connection table -------------------------------------------------------

std::vector<Flow> flowsOf(const Rows& rows) {
  std::vector<Flow> flows;
  flows.reserve(rows.size());
  for (const Row& row : rows) {
    Flow f;
    // Only the Original src and dst columns are split into host and port; the reply-direction
    // address columns play no part in a Flow.
    std::tie(f.src, f.srcPort) = splitHostPort(row["Original src"]);
    std::tie(f.dst, f.dstPort) = splitHostPort(row["Original dst"]);
    f.protocol = row["Protocol"];
    f.state = row["State"];
    f.timeout = row["Timeout"];
    // Unreadable counters count as 0; the sums wrap like the router's own.
    f.bytes = atoiSafe(row["Original bytes"]) + atoiSafe(row["Reply bytes"]);
    // For example, Original packets 10 and Reply packets 7 give packets 17.
    f.packets = atoiSafe(row["Original packets"]) + atoiSafe(row["Reply packets"]);
    flows.push_back(std::move(f));
  }
  return flows;
}

std::vector<Talker> rankTalkers(const std::vector<Flow>& flows) {
  std::vector<Talker> talkers;
  std::unordered_map<std::string, size_t> index;
  for (const Flow& f : flows) {
    // The index maps each source address to its slot in talkers, so the first flow from a source
    // fixes that source's starting position; try_emplace inserts only when the address is new.
    auto [it, added] = index.try_emplace(f.src, talkers.size());
    if (added) talkers.push_back(Talker{f.src, 0, 0, 0});
    // The reference is taken after any push_back, so growth of the vector cannot leave it
    // dangling.
    Talker& t = talkers[it->second];
    t.flows += 1;
    t.bytes += f.bytes;
    t.packets += f.packets;
  }
  // stable_sort keeps first-appearance order for sources equal in both bytes and flows. Example: A
  // with 500 bytes in 2 flows, B with 500 bytes in 3 flows and C with 900 bytes in 1 flow rank C,
  // B, A.
  std::stable_sort(talkers.begin(), talkers.end(), [](const Talker& a, const Talker& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.flows > b.flows;
  });
  return talkers;
}

int64_t logLineCount(std::string_view param) {
  constexpr int64_t kDefault = 100;
  constexpr int64_t kMost = 5000;
  std::optional<int64_t> n = parseInt64(param);
  // Anything parseInt64 rejects, and any value below 1, falls back to 100 rather than being raised
  // to 1: "0" and "-5" give 100, "250" gives 250 and "9000" gives 5000.
  if (!n || *n < 1) return kDefault;
  return std::min(*n, kMost);
}

std::string diffForCaller(const http::Request& r, std::string_view diff) {
  // Callers for whom callerSeesSecrets holds get the diff back unchanged.
  if (callerSeesSecrets(r)) return std::string(diff);
  std::vector<std::string> lines = split(diff, "\n");
  for (auto& line : lines) {
    // A changed or context line: a marker column, then a set command or a
    // line of the configuration text.
    size_t marker = !line.empty() && std::string_view("+-<> !").find(line[0]) != std::string_view::npos ? 1 : 0;
    std::string_view rest = std::string_view(line).substr(marker);
    std::string_view words = trimSpace(rest);
    // The trimmed words choose the masker: "set " or "delete " at the start goes to
    // maskSetCommands, and every other line, diff headers included, goes to maskConfigText. The
    // untrimmed rest is what gets masked, so its leading spaces are handed to the masker too.
    std::string masked = hasPrefix(words, "set ") || hasPrefix(words, "delete ") ? maskSetCommands(rest)
                                                                                 : maskConfigText(rest, {});
    line = line.substr(0, marker) + masked;
  }
  return join(lines, "\n");
}

// ---- system, connections, commits, log ---------------------------------------

void handleSystem(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  // The version read is the only reachability check here: only its failure gives a 502. The five
  // op-mode reads and the configuration read after it go into the reply whatever their outcome.
  RouterReply<std::string> version = showText(client, {"version"});
  if (!version.ok()) {
    writeError(w, 502, "failed to reach VyOS: {}", version.failureText());
    return;
  }
  std::string uptime = showText(client, {"system", "uptime"}).value();
  std::string memory = showText(client, {"system", "memory"}).value();
  std::string storage = showText(client, {"system", "storage"}).value();
  std::string cpu = showText(client, {"hardware", "cpu"}).value();
  std::string image = showText(client, {"system", "image"}).value();
  json system = configOf(client, {"system"});
  std::string hostname;
  // hostname stays empty unless the system subtree is an object whose host-name value is a string.
  if (system.is_object()) {
    auto it = system.find("host-name");
    if (it != system.end() && it->is_string()) hostname = it->get<std::string>();
  }

  ordered_json cpus = ordered_json::array();
  for (const auto& socket : parseCPUs(cpu)) cpus.push_back(ordered_json(textMap(socket)));
  // Keys are inserted in ascending order into an ordered_json, so the reply keeps exactly that
  // order.
  ordered_json out = ordered_json::object();
  out["cpus"] = std::move(cpus);
  out["hostname"] = hostname;
  out["images"] = rowsJSON(parseTable(image));
  out["memory"] = textMap(parseKeyValueBlock(memory));
  // raw carries every op-mode text unparsed next to the parsed fields built from it.
  json raw = json::object();
  raw["cpu"] = cpu;
  raw["image"] = image;
  raw["memory"] = memory;
  raw["storage"] = storage;
  raw["uptime"] = uptime;
  raw["version"] = version.value();
  out["raw"] = std::move(raw);
  out["storage"] = textMap(parseKeyValueBlock(storage));
  out["uptime"] = textMap(parseUptime(uptime));
  out["version"] = textMap(parseKeyValueBlock(version.value()));
  writeJSON(w, out);
}

void handleSessionsFixed(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  // On a failed conntrack read primaryText has already written the 502, so the handler only
  // returns.
  auto text = primaryText(client, w, {"conntrack", "table", "ipv4"}, "conntrack");
  if (!text) return;
  std::vector<Flow> flows = flowsOf(orEmpty(parseTable(*text)));
  ordered_json list = ordered_json::array();
  for (const Flow& f : flows) {
    json flow = json::object();  // keys ascending
    flow["bytes"] = f.bytes;
    flow["dst"] = f.dst;
    flow["dstPort"] = f.dstPort;
    flow["packets"] = f.packets;
    flow["protocol"] = f.protocol;
    flow["src"] = f.src;
    flow["srcPort"] = f.srcPort;
    flow["state"] = f.state;
    flow["timeout"] = f.timeout;
    list.push_back(ordered_json(std::move(flow)));
  }
  ordered_json talkers = ordered_json::array();
  // Talkers are written through Talker's to_json, with keys address, flows, bytes and packets in
  // that order.
  for (const Talker& t : rankTalkers(flows)) talkers.push_back(t);
  ordered_json out = ordered_json::object();
  // count is the number of parsed flows, which need not match the number of lines in raw.
  out["count"] = flows.size();
  out["flows"] = std::move(list);
  out["raw"] = *text;
  out["talkers"] = std::move(talkers);
  writeJSON(w, out);
}

void handleHistoryFixed(VyOSClient& client, http::ResponseWriter& w, http::Request&) {
  auto text = primaryText(client, w, {"system", "commit"}, "commit history");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["raw"] = *text;
  out["revisions"] = parseCommits(*text);
  writeJSON(w, out);
}

void handleHistoryDiff(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  const std::string rev = r.queryValue("rev");
  // rev is only checked to be a non-negative 64-bit integer: "007" passes, while "-1" or "abc"
  // answer 400 before any router call.
  std::optional<int64_t> n = parseInt64(rev);
  if (!n || *n < 0) {
    writeError(w, 400, "rev must be a non-negative revision number");
    return;
  }
  // The revision goes to the router as it was sent (leading zeros and all).
  auto text = primaryText(client, w, {"system", "commit", "diff", rev}, "commit diff");
  if (!text) return;
  ordered_json out = ordered_json::object();
  out["diff"] = diffForCaller(r, *text);
  // revision echoes the string as sent, not the parsed number.
  out["revision"] = rev;
  writeJSON(w, out);
}

void handleLog(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  const int64_t count = logLineCount(r.queryValue("lines"));
  // The router is asked for the clamped count written in decimal; lines=9000 asks for 5000 lines.
  auto text = primaryText(client, w, {"log", "tail", std::to_string(count)}, "log");
  if (!text) return;
  // Blank lines are dropped, so the list can hold fewer entries than the count asked for.
  writeJSON(w, json{{"lines", nonBlankLines(*text)}});
}

// ---- services ------------------------------------------------------------------

namespace {

json notConfigured() { return json{{"status", "not-configured"}}; }
json configuredEntry(json config) { return json{{"config", std::move(config)}, {"status", "configured"}}; }

// A failed configuration read that only says that nothing is configured
// there: real routers answer an unconfigured path with HTTP 400 and this text.
bool nothingConfigured(const RouterReply<vyosResponse>& res) {
  // All three must hold: the reply carries a call error, that error is an HTTP status, and its
  // message contains kPathIsEmpty. Every other failure falls through to the caller's outcome
  // switch.
  return res.callError() && res.callError()->kind == VyOSErrorKind::HTTPStatus &&
         contains(res.callError()->message, kPathIsEmpty);
}

}  // namespace

void handleDaemons(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  struct Service {
    const char* key;
    Path path;
  };
  const Service services[] = {
      {"upnp", {"service", "upnp"}},
      {"dns", {"service", "dns"}},
      {"dhcp", {"service", "dhcp-server"}},
  };
  json out = json::object();
  // Services are read in the listed order; a NoAnswer on a later service throws away the entries
  // already built, because the handler then writes a 502 and returns.
  for (const auto& s : services) {
    RouterReply<vyosResponse> res = client.ShowConfig(s.path);
    if (nothingConfigured(res)) {
      out[s.key] = notConfigured();
      continue;
    }
    switch (res.outcome()) {
      case VyOSOutcome::NoAnswer: writeError(w, 502, "{}: {}", s.key, res.failureText()); return;
      case VyOSOutcome::Refused: out[s.key] = notConfigured(); break;  // a refused read: nothing configured
      case VyOSOutcome::Succeeded:
        // A successful read with null data also counts as not configured; any other data is masked
        // for the caller and wrapped with status configured.
        out[s.key] = res->Data.is_null() ? notConfigured()
                                         : configuredEntry(configForCaller(r, std::move(res->Data), s.path));
        break;
    }
  }
  writeJSON(w, out);
}

void handleRouting(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  json out = json::object();
  for (const char* proto : {"bgp", "ospf"}) {
    Path path{"protocols", proto};
    RouterReply<vyosResponse> res = client.ShowConfig(path);
    // The answer's error field is not looked at: a refused read passes its
    // data on like any other.
    if (res.outcome() == VyOSOutcome::NoAnswer || res->Data.is_null()) {
      out[proto] = notConfigured();
    } else {
      out[proto] = configuredEntry(configForCaller(r, std::move(res->Data), path));
    }
  }
  writeJSON(w, out);
}

void handleLLDP(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  json config = configShown(client, r, {"service", "lldp"});
  RouterReply<std::string> status = showText(client, {"lldp", "neighbors"});
  // configured rests on the configuration subtree alone; the neighbour read does not change it.
  const bool configured = !config.is_null();
  ordered_json out = ordered_json::object();
  out["config"] = std::move(config);
  out["configured"] = configured;
  // Neighbours are parsed only from a successful read whose text does not say "not configured";
  // otherwise the list is empty.
  out["neighbors"] = status.ok() && !contains(status.value(), "not configured") ? tableRows(status.value())
                                                                                : ordered_json::array();
  out["raw"] = status.value();
  // A failure whose text says "not configured" is left out of status_error; any other failure text
  // is reported.
  if (!status.ok() && !contains(status.failureText(), "not configured")) out["status_error"] = status.failureText();
  writeJSON(w, out);
}

void handleIPsec(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  json config = configShown(client, r, {"vpn", "ipsec"});
  const bool configured = !config.is_null();
  // The SA read is made whether or not IPsec is configured; the connections read is made only when
  // it is, and a failed connections read leaves that key out.
  RouterReply<std::string> sa = showText(client, {"vpn", "ipsec", "sa"});
  ordered_json out = ordered_json::object();
  out["config"] = std::move(config);
  out["configured"] = configured;
  if (configured) {
    RouterReply<std::string> conns = showText(client, {"vpn", "ipsec", "connections"});
    if (conns.ok()) out["connections"] = conns.value();
  }
  out["raw"] = sa.value();
  bool running = false;
  ordered_json sas = ordered_json::array();
  // running needs a successful, non-blank SA text that does not say "not initialized"; only then
  // is the text parsed into SA rows.
  if (sa.ok() && !blankText(sa.value()) && !contains(sa.value(), "not initialized")) {
    running = true;
    sas = tableRows(sa.value());
  }
  out["running"] = running;
  out["sas"] = std::move(sas);
  if (!sa.ok()) out["status_error"] = sa.failureText();
  writeJSON(w, out);
}

void handleOpenVPN(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  const Path base{"interfaces", "openvpn"};
  json interfaces = configTag(client, base);
  json status = json::object();
  if (interfaces.is_object()) {
    // Each mode is read once, also when its read fails.
    std::set<std::string> read;
    for (const auto& [name, node] : interfaces.items()) {
      std::string mode = cfgLeaf(cfgMap(node)["mode"]);
      // Interfaces without a mode are skipped, and the set gives each mode a single status read:
      // three interfaces in modes server, server and client make two reads.
      if (mode.empty() || !read.insert(mode).second) continue;
      RouterReply<std::string> t = showText(client, {"interfaces", "openvpn", mode});
      // A failed read leaves that mode out of status, and because the mode is already in the set
      // it is not read again.
      if (t.ok()) status[mode] = t.value();
    }
  }
  ordered_json out = ordered_json::object();
  // configured is worked out before interfaces is moved into configForCaller; an empty object
  // counts as not configured.
  const bool configured = interfaces.is_object() && !interfaces.empty();
  out["config"] = configForCaller(r, std::move(interfaces), base);
  out["configured"] = configured;
  out["status"] = std::move(status);
  writeJSON(w, out);
}

void handleVRRP(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  const Path base{"high-availability"};
  RouterReply<vyosResponse> res = client.ShowConfig(base);
  json config;
  // Only a NoAnswer failure whose text lacks "path is empty" answers 502. An unconfigured
  // high-availability node, or a Refused read, leaves config null.
  switch (res.outcome()) {
    case VyOSOutcome::NoAnswer:
      if (std::string why = res.failureText(); !contains(why, "path is empty")) {
        writeError(w, 502, "high-availability: {}", why);
        return;
      }
      break;
    case VyOSOutcome::Refused: break;
    case VyOSOutcome::Succeeded: config = configForCaller(r, std::move(res->Data), base); break;
  }
  RouterReply<std::string> status = showText(client, {"vrrp"});
  // A router without VRRP says that it is not running; read that like the
  // text of a router whose VRRP information is not available.
  VRRPStatus vrrp = contains(status.value(), "VRRP is not running") ? VRRPStatus{} : parseVRRP(status.value());
  ordered_json out = ordered_json::object();
  out["config"] = std::move(config);
  // conntrack_sync is read only after the VRRP status and is null when configShown finds nothing.
  out["conntrack_sync"] = configShown(client, r, {"service", "conntrack-sync"});
  // When the status says VRRP is not running, groups and running come from a default-built
  // VRRPStatus.
  out["groups"] = vrrp.groups;
  out["raw"] = status.value();
  out["running"] = vrrp.running;
  if (!status.ok()) out["status_error"] = status.failureText();
  writeJSON(w, out);
}

void handleDDNS(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  json config = configShown(client, r, {"service", "dns", "dynamic"});
  RouterReply<std::string> status = showText(client, {"dns", "dynamic", "status"});
  // configured holds when the dynamic DNS subtree exists. Without it, the status read must succeed
  // with non-blank text that does not say "not configured".
  const bool configured = !config.is_null() ||
                          (status.ok() && !blankText(status.value()) && !contains(status.value(), "not configured"));
  ordered_json out = ordered_json::object();
  out["config"] = std::move(config);
  out["configured"] = configured;
  out["raw"] = status.value();
  // The status text is parsed as a table whether or not the read succeeded.
  out["status"] = tableRows(status.value());
  writeJSON(w, out);
}

}  // namespace qb::views
