/*
 * Reports on the Suricata detection service and plans its inline prevention engine on the router.
 * handleIDS reads the service configuration and the process list, and on the router it also reads
 * alert log tails through readTail and parseSuricataFast. ipsStatus finds whether the engine
 * container is declared and running, and which firewall rules queue traffic. handleIPSPlan
 * validates a request and returns set operations built by ipsContainerOps and ipsFirewallOps, with
 * warnings; it only reads from the router.
 */
#include "apps/ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <re2/re2.h>

#include "apps/catalog.hpp"
#include "core/http/httputil.hpp"
#include "core/vyos/reads.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "core/http/body.hpp"
#include "views/parse.hpp"

namespace qb::apps {

// Timestamp, sid, message and raw are always written; the other fields are written only when the
// line had them.
void to_json(ordered_json& j, const SuricataAlert& a) {
  j = ordered_json::object();
  j["timestamp"] = a.timestamp;
  j["sid"] = a.sid;
  j["message"] = a.message;
  if (!a.classification.empty()) j["classification"] = a.classification;
  if (!a.priority.empty()) j["priority"] = a.priority;
  if (!a.protocol.empty()) j["protocol"] = a.protocol;
  if (!a.source.empty()) j["source"] = a.source;
  if (!a.destination.empty()) j["destination"] = a.destination;
  j["raw"] = a.raw;
}

std::vector<SuricataAlert> parseSuricataFast(std::string_view text) {
  static const RE2 line(
      "^(\\S+)\\s+\\[\\*\\*\\]\\s+\\[(\\d+:\\d+:\\d+)\\]\\s+(.*?)\\s+\\[\\*\\*\\]\\s*"
      "(?:\\[Classification:\\s*([^\\]]*)\\]\\s*)?(?:\\[Priority:\\s*(\\d+)\\]\\s*)?(?:\\{(\\w+)\\}\\s*)?"
      "(\\S+)?(?:\\s*->\\s*(\\S+))?\\s*$",
      RE2::Quiet);
  std::vector<SuricataAlert> out;
  for (std::string_view l : split(text, "\n")) {
    l = trimSpace(l);
    if (l.empty()) continue;
    SuricataAlert a;
    if (!RE2::FullMatch(l, line, &a.timestamp, &a.sid, &a.message, &a.classification, &a.priority, &a.protocol,
                        &a.source, &a.destination))
      continue;
    a.raw = std::string(l);
    out.push_back(std::move(a));
  }
  return out;
}

// Returns at most the last n bytes: reading starts at size minus n, or at 0, and stops at end of
// file or once n bytes are held. Example: a 100-byte file with n 30 starts at 70; if byte 73 is a
// newline, the 26 bytes after it are returned.
Result<std::string> readTail(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Result<std::string>::failure(errnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Result<std::string>::failure(errnoText(e));
  }
  const off_t size = st.st_size;
  const off_t start = size > static_cast<off_t>(n) ? size - static_cast<off_t>(n) : 0;
  std::string out;
  char buf[65536];
  for (off_t at = start;;) {
    ssize_t got = ::pread(fd, buf, sizeof buf, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Result<std::string>::failure(errnoText(e));
    }
    // The bound is checked before appending, so one read can overshoot n by up to the buffer size;
    // the resize below trims that excess, also when the file grew meanwhile.
    if (got == 0 || out.size() >= n) break;
    out.append(buf, static_cast<size_t>(got));
    at += got;
  }
  ::close(fd);
  if (out.size() > n) out.resize(n);
  // Only when the read began mid-file is the partial first line dropped, so the parser sees whole
  // lines; a tail without any newline is kept as it is.
  if (start > 0) {
    if (auto nl = out.find('\n'); nl != std::string::npos) out.erase(0, nl + 1);
  }
  return out;
}

namespace {

// queue-options may decode as an object of keys, an array or a single string; bypass counts in
// each of these forms.
bool hasBypass(const json& options) {
  if (options.is_object()) return options.contains("bypass");
  if (options.is_array()) return std::find(options.begin(), options.end(), json("bypass")) != options.end();
  return options.is_string() && options.get<std::string>() == "bypass";
}

// Digits only and at most 7 of them, so stoll neither throws nor overflows; leading zeros pass
// ("007" reads as 7), and "1000000" parses but fails the range 1 to 999999.
bool decimalInRange(const std::string& s, int64_t lo, int64_t hi) {
  if (s.empty() || s.size() > 7 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int64_t v = std::stoll(s);
  return v >= lo && v <= hi;
}

}  // namespace

// engine_running is looked up only when the container is declared, from the "show container" row
// whose NAMES matches, and the last matching row decides. Every ipv4 chain's filter rule with
// action queue is listed, and in_path is true when any such rule exists. bypass is the string
// "true" or "false".
json ipsStatus(const AppsEnv& env) {
  json st = json::object();
  json containers = configTag(*env.client, {"container", "name"});
  const bool declared = containers.is_object() && containers.contains(kIPSContainer);
  bool running = false;
  if (declared) {
    if (RouterReply<std::string> t = showText(*env.client, {"container"}); t.ok()) {
      for (const auto& row : views::orEmpty(views::parseAlignedTable(t.value())))
        if (row.get("NAMES") == kIPSContainer) running = hasPrefix(row.get("STATUS"), "Up");
    }
  }
  json rules = json::array();
  json fw = configOf(*env.client, {"firewall", "ipv4"});
  if (fw.is_object()) {
    for (auto chain = fw.begin(); chain != fw.end(); ++chain) {
      const json& c = chain.value();
      if (!c.is_object() || !c.contains("filter") || !c["filter"].is_object() || !c["filter"].contains("rule") ||
          !c["filter"]["rule"].is_object())
        continue;
      for (auto rule = c["filter"]["rule"].begin(); rule != c["filter"]["rule"].end(); ++rule) {
        const json& node = rule.value();
        if (!node.is_object() || !node.contains("action") || node["action"] != "queue") continue;
        const bool bypass = node.contains("queue-options") && hasBypass(node["queue-options"]);
        rules.push_back({{"bypass", bypass ? "true" : "false"}, {"chain", chain.key()}, {"rule", rule.key()}});
      }
    }
  }
  st["container"] = kIPSContainer;
  st["engine_declared"] = declared;
  st["engine_running"] = running;
  st["image"] = kIPSImage;
  st["in_path"] = !rules.empty();
  st["queue_rules"] = std::move(rules);
  return st;
}

// Seven operations: image, host networking, the net-admin and net-raw capabilities, the command,
// and the log volume mapping kIPSLogDir to /var/log/suricata. Example: queue 3 gives the command
// "-q 3 --set nfq.mode=accept --set nfq.fail-open=true".
std::vector<StagedOp> ipsContainerOps(int64_t queue) {
  const std::string n(kIPSContainer);
  auto op = [&](std::vector<std::string> tail) {
    std::vector<std::string> path{"container", "name", n};
    path.insert(path.end(), tail.begin(), tail.end());
    return StagedOp{"set", std::move(path)};
  };
  return {op({"image", std::string(kIPSImage)}),
          op({"allow-host-networks"}),
          op({"capability", "net-admin"}),
          op({"capability", "net-raw"}),
          op({"command", fmt::format("-q {} --set nfq.mode=accept --set nfq.fail-open=true", queue)}),
          op({"volume", "log", "source", std::string(kIPSLogDir)}),
          op({"volume", "log", "destination", "/var/log/suricata"})};
}

// Turns the rule into a queue rule with bypass. Without iface, the rule's existing matches stay as
// they are; with iface, it also matches that inbound interface. Example: forward, 20, queue 0
// gives paths ending in rule 20 action queue, rule 20 queue 0 and rule 20 queue-options bypass.
std::vector<StagedOp> ipsFirewallOps(const std::string& chain, const std::string& rule, int64_t queue,
                                     const std::string& iface) {
  auto op = [&](std::vector<std::string> tail) {
    std::vector<std::string> path{"firewall", "ipv4", chain, "filter", "rule", rule};
    path.insert(path.end(), tail.begin(), tail.end());
    return StagedOp{"set", std::move(path)};
  };
  std::vector<StagedOp> ops{op({"action", "queue"}), op({"queue", std::to_string(queue)}),
                            op({"queue-options", "bypass"})};
  if (!iface.empty()) ops.push_back(op({"inbound-interface", "name", iface}));
  return ops;
}

// Ten above the chain's highest numeric rule. Keys that are not all digits, or longer than 18,
// count as 0, which keeps stoll and the +10 inside int64. Example: rules 10 and 25 give "35"; a
// chain without rules gives "10".
std::string nextFreeRule(const AppsEnv& env, const std::string& chain) {
  int64_t highest = 0;
  json fw = configOf(*env.client, {"firewall", "ipv4"});
  const json* node = &fw;
  for (const char* key : {chain.c_str(), "filter", "rule"}) {
    if (!node->is_object() || !node->contains(key)) {
      node = nullptr;
      break;
    }
    node = &(*node)[key];
  }
  if (node && node->is_object()) {
    for (auto it = node->begin(); it != node->end(); ++it) {
      int64_t v = 0;
      const std::string& k = it.key();
      if (!k.empty() && k.size() <= 18 && std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }))
        v = std::stoll(k);
      highest = std::max(highest, v);
    }
  }
  return std::to_string(highest + 10);
}

// running is true when any process command mentions suricata; a command containing suricata-update
// does not count. Alert logs are read only on the router, at hostRoot plus each path, and
// unreadable ones are skipped. Off the router, the answer has alerts_note but no alerts key.
void handleIDS(const AppsEnv& env, http::ResponseWriter& w, http::Request&) {
  // A free-form answer (keys ascending) around typed alerts (declared
  // order): the alerts join it only as ordered JSON.
  json out = json::object();
  std::optional<ordered_json> alertList;
  json config = configOf(*env.client, {"service", "suricata"});
  out["configured"] = !config.is_null();
  out["config"] = std::move(config);
  bool running = false;
  if (RouterReply<std::string> t = showText(*env.client, {"system", "processes"}); t.ok()) {
    for (const auto& p : views::parseProcesses(t.value())) {
      const std::string& cmd = p.get("command");
      if (cmd.find("suricata") != std::string::npos && cmd.find("suricata-update") == std::string::npos) running = true;
    }
  }
  out["running"] = running;
  json ips = ipsStatus(env);
  if (env.onRouter) {
    // The router's own log, and the prevention engine's log in its app
    // directory when that engine is configured.
    std::vector<SuricataAlert> alerts;
    bool anyLog = false;
    std::vector<std::string> logs{std::string(kSuricataLog)};
    if (ips["engine_declared"] == true) logs.push_back(std::string(kIPSLogDir) + "/fast.log");
    for (const auto& path : logs) {
      Result<std::string> text = readTail(env.hostRoot + path, kAlertTailBytes);
      if (!text.ok()) continue;
      anyLog = true;
      auto more = parseSuricataFast(*text);
      alerts.insert(alerts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    if (!anyLog) {
      out["alerts"] = json::array();
      out["alerts_note"] =
          "No alert log yet \u2014 Suricata writes /var/log/suricata/fast.log once it has rules loaded and traffic to "
          "inspect.";
    } else {
      // Trimming keeps the last kMaxAlerts of the concatenation, so entries from the router's log,
      // which come first, are dropped before the engine's.
      if (alerts.size() > kMaxAlerts) alerts.erase(alerts.begin(), alerts.end() - kMaxAlerts);
      out["alerts"] = nullptr;  // its place among the keys
      alertList = ordered_json(alerts);
    }
  } else {
    out["alerts_note"] =
        "Alerts live in /var/log/suricata/fast.log on the router; this agent runs off-router and cannot read it. "
        "tail it over SSH, or run the agent on the router.";
  }
  out["ips"] = std::move(ips);
  // Converting keeps the ascending key order, and assigning to the existing alerts key keeps its
  // slot instead of appending it at the end.
  ordered_json answer(std::move(out));
  if (alertList) answer["alerts"] = std::move(*alertList);
  writeJSON(w, answer);
}

// queue defaults to 0 and chain to forward; rule, when given, must be digits from 1 to 999999 and
// is checked before any router read. With a rule the interface is ignored; with only an interface
// a new rule is planned; with neither, only the engine is. The fail-open warning always comes
// last.
void handleIPSPlan(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  BodyReader body(r.body, true);  // fields that do not decode stay empty
  const int64_t queue = body.integer("queue").value_or(0);
  const std::string iface = body.text("interface").value_or("");
  std::string chain = body.text("chain").value_or("");
  const std::string rule = body.text("rule").value_or("");
  if (chain.empty()) chain = "forward";
  if (chain != "forward" && chain != "input" && chain != "output") {
    writeError(w, 400, "chain {}: must be forward, input or output", quote(chain));
    return;
  }
  if (!rule.empty() && !decimalInRange(rule, 1, 999999)) {
    writeError(w, 400, "rule {}: must be a number from 1 to 999999", quote(rule));
    return;
  }
  if (queue < 0 || queue > 65535) {
    writeError(w, 400, "queue {}: must be from 0 to 65535", queue);
    return;
  }
  if (!rule.empty()) {
    // Only an existing accept rule may be routed through the engine: a rule
    // that does not exist would become a queue rule for all traffic, and a
    // drop or reject rule would turn into traffic the engine passes.
    json node = configOfUncached(*env.client, {"firewall", "ipv4", chain, "filter", "rule", rule});
    // A missing rule and an empty node are both refused.
    if (!node.is_object() || node.empty()) {
      writeError(w, 400,
                 "rule {} does not exist in the {} chain — only an existing accept rule can be routed "
                 "through the engine",
                 rule, chain);
      return;
    }
    // An absent or non-string action reads as empty and is reported as (none).
    const std::string action = node.contains("action") && node["action"].is_string() ? node["action"].get<std::string>()
                                                                                     : std::string();
    if (action != "accept") {
      writeError(w, 400,
                 "rule {} in the {} chain has action {} — only an accept rule can be routed through the "
                 "engine",
                 rule, chain, action.empty() ? "(none)" : action);
      return;
    }
  }

  std::vector<StagedOp> ops;
  // Container operations are planned only when no container of that name is configured; an
  // existing one is left unchanged, whatever queue this request names.
  if (configOf(*env.client, {"container", "name", std::string(kIPSContainer)}).is_null()) ops = ipsContainerOps(queue);
  std::vector<std::string> warnings;
  auto append = [&](std::vector<StagedOp> more) { ops.insert(ops.end(), more.begin(), more.end()); };
  if (!rule.empty()) {
    append(ipsFirewallOps(chain, rule, queue, ""));
    warnings.push_back(fmt::format(
        "Rule {} in the {} chain will be routed through the IPS engine: the same traffic it already permits, now "
        "inspected. Suricata accept passes it, a matching drop blocks it. bypass keeps it flowing if the engine stops.",
        rule, chain));
  } else if (!iface.empty()) {
    // The new rule is numbered by nextFreeRule from the current configuration, for example "35"
    // when the chain's highest rule is 25.
    const std::string next = nextFreeRule(env, chain);
    append(ipsFirewallOps(chain, next, queue, iface));
    warnings.push_back(fmt::format(
        "A NEW queue rule ({}) matches all inbound traffic on {}. A queue rule is terminal — matched traffic that the "
        "engine accepts passes, bypassing later firewall rules. Scope it to traffic you already permit, or convert an "
        "existing accept rule instead.",
        next, iface));
    warnings.push_back(
        "Because Suricata accepts by default until rules are loaded, an interface-wide queue rule effectively permits "
        "that traffic until you load a ruleset. Prefer converting an existing accept rule.");
  } else {
    warnings.push_back(
        "Enabling the engine only — no firewall rule staged, so nothing is inspected yet. Route an accept rule (or add "
        "a scoped queue rule) to put it in the path.");
  }
  warnings.push_back(
      "Fail-open by design: the firewall rule carries bypass and the engine runs with nfq.fail-open, so a stopped or "
      "crashed engine passes traffic rather than dropping it.");

  json commands = json::array();
  for (const auto& op : ops) commands.push_back(op.String());
  json out = json::object();
  out["commands"] = std::move(commands);
  out["image"] = kIPSImage;
  out["image_present"] = imagePresent(*env.client, kIPSImage);
  out["log_dir"] = kIPSLogDir;
  out["ops"] = nullptr;  // its place among the keys; the operations are typed records
  out["warnings"] = warnings;
  ordered_json answer(std::move(out));
  answer["ops"] = ordered_json(ops);
  writeJSON(w, answer);
}

}  // namespace qb::apps
