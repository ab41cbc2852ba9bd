/*
 * Turns the load-balancing and failover parts of the configuration tree into WANCheck, WLBMatch,
 * WLBRule and WLBView records, and splits the balancing daemon's status text into one section per
 * interface. parseWLB drives the rest: it reads the global switches, builds each rule through
 * parseWLBRule and parseWLBMatch in cfgKeys order, works out the next free rule number and reduces
 * the parsed status to one Status string per interface.
 */
#include "views/wan_balance.hpp"

#include <algorithm>

#include "views/parse.hpp"

namespace qb::views {

namespace {

// parseWLB sets every one of these names in options, true or false, whether or not the node has
// it.
constexpr const char* kWLBOptions[] = {"sticky-connections", "disable-source-nat", "enable-local-traffic",
                                       "flush-connections", "only-default-route"};

WLBRule parseWLBRule(const std::string& id, const CfgNode& rule) {
  WLBRule r;
  r.id = id;
  r.description = cfgLeaf(rule["description"]);
  r.inbound = cfgLeaf(rule["inbound-interface"]);
  CfgNode members = cfgMap(rule["interface"]);
  for (const std::string& name : cfgKeys(members)) {
    // Member names follow cfgKeys order, and each weight goes through cfgInt with a default of 1.
    r.interfaces.push_back({name, cfgInt(cfgMap(members[name])["weight"], 1)});
  }
  // These are presence switches: the key counts whatever its value, even an empty object.
  r.failover = cfgHas(rule, "failover");
  r.exclude = cfgHas(rule, "exclude");
  r.perPacket = cfgHas(rule, "per-packet-balancing");
  r.protocol = cfgLeaf(rule["protocol"]);
  r.source = parseWLBMatch(cfgMap(rule["source"]));
  r.destination = parseWLBMatch(cfgMap(rule["destination"]));
  return r;
}

}  // namespace

WANCheck parseWANCheck(const CfgNode& check) {
  WANCheck c;
  // Targets come only from the keys of an object, so a target given as a plain string yields no
  // targets.
  c.targets = cfgKeys(check["target"]);
  c.type = orDefault(cfgLeaf(check["type"]), "icmp");
  c.port = cfgLeaf(check["port"]);
  c.timeout = orDefault(cfgLeaf(check["timeout"]), "10");
  c.policy = orDefault(cfgLeaf(check["policy"]), "any-available");
  return c;
}

WLBMatch parseWLBMatch(const CfgNode& match) { return {cfgLeaf(match["address"]), cfgLeaf(match["port"])}; }

WLBView parseWLB(const CfgNode& wan, std::string_view statusText, std::string_view statusError) {
  WLBView v;
  // The none node and an empty object both give false.
  v.configured = !cfgKeys(wan).empty();
  for (const char* name : kWLBOptions) v.options[name] = cfgHas(wan, name);
  v.hook = cfgLeaf(wan["hook"]);
  v.health = cfgKeys(wan["interface-health"]);

  int64_t highest = 0;
  CfgNode rules = cfgMap(wan["rule"]);
  for (const std::string& id : cfgKeys(rules)) {
    v.rules.push_back(parseWLBRule(id, cfgMap(rules[id])));
    // Only integer ids can raise highest, and the starting value of 0 ignores negative ones. Rules
    // 10 and 25 give nextRule 35; with no integer id above 0, nextRule is 10.
    if (auto n = parseInt64(id)) highest = std::max(highest, *n);
  }
  v.nextRule = highest > 0 ? tenAfter(highest) : 10;

  for (const auto& [iface, keys] : parseWLBStatus(statusText)) {
    auto it = keys.find("Status");
    // An interface section with no Status line is still listed, with an empty string.
    v.status[iface] = it == keys.end() ? std::string() : it->second;
  }
  // The note is written only when balancing is configured and the status read failed; the error
  // text is trimmed before it goes in.
  if (v.configured && !statusError.empty()) {
    v.statusNote = "WAN load-balancing is configured but the daemon has not reported (" +
                   std::string(trimText(statusError)) + ")";
  }
  return v;
}

WLBStatusTable parseWLBStatus(std::string_view text) {
  WLBStatusTable out;
  std::map<std::string, std::string>* current = nullptr;
  size_t start = 0;
  // Using <= lets the loop read a last line that has no newline after it; when the text ends in a
  // newline, it instead reads one empty piece, which has no colon and is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trimText(line.substr(0, colon)));
    std::string value(trimText(line.substr(colon + 1)));
    if (key == "Interface") {
      // A repeated Interface name clears the earlier section instead of merging into it.
      current = &out[value];
      current->clear();
    } else if (!key.empty() && current) {
      (*current)[key] = std::move(value);
    }
  }
  return out;
}

}  // namespace qb::views
