// Suricata: the router's own intrusion detection service with its alert log,
// and the plan for inline prevention (a "suricata-ips" container on an
// NFQUEUE queue, fed by firewall rules with the bypass option, so traffic
// keeps flowing when the engine stops).
//
// Both routes keep no state. The plan is only returned; a client stages it.
// It converts only an existing accept rule: it never creates a queue rule
// for a rule number that does not exist, nor turns a drop or reject rule
// into traffic the engine passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "apps/env.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/vyos/staging.hpp"

namespace qb::apps {

inline constexpr std::string_view kIPSContainer = "suricata-ips";
inline constexpr std::string_view kIPSImage = "docker.io/jasonish/suricata:latest";
inline constexpr std::string_view kIPSLogDir = "/config/apps/suricata-ips/log";
inline constexpr std::string_view kSuricataLog = "/var/log/suricata/fast.log";
inline constexpr size_t kAlertTailBytes = 524288;
inline constexpr size_t kMaxAlerts = 200;

// One fast.log line.
struct SuricataAlert {
  std::string timestamp, sid, message, classification, priority, protocol, source, destination, raw;
};
void to_json(ordered_json& j, const SuricataAlert& a);

// The alerts of a fast.log text in file order; lines of another form are dropped.
std::vector<SuricataAlert> parseSuricataFast(std::string_view text);

// The last n bytes of a file, from the first line that starts inside them
// (the whole file when it is shorter). The error is the system's text.
Result<std::string> readTail(const std::string& path, size_t n);

// {"container", "engine_declared", "engine_running", "image", "in_path", "queue_rules"}
json ipsStatus(const AppsEnv& env);

std::vector<StagedOp> ipsContainerOps(int64_t queue);
std::vector<StagedOp> ipsFirewallOps(const std::string& chain, const std::string& rule, int64_t queue,
                                     const std::string& iface);
// Ten above the highest rule number of the chain ("10" for an empty one).
std::string nextFreeRule(const AppsEnv& env, const std::string& chain);

// GET /api/ids
void handleIDS(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);
// POST /api/ids/ips/plan {"queue", "interface", "chain", "rule"}
void handleIPSPlan(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);

}  // namespace qb::apps
