/*
 * Checks the pure parsers behind the WAN load-balancing view. parseWANCheck reads one health-check
 * node, and parseWLBStatus splits the daemon's status text into per-interface sections. parseWLB
 * combines a wan configuration node, that status text and the status read's error text into a
 * WLBView. Configuration json is wrapped with cfgMap before parsing. Most results pass through
 * ordered_json and toJSON and are compared as strings, so key order and the absence of optional
 * keys are checked along with the values.
 */
#include "views/wan_balance.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"

namespace qb::views {
namespace {

// Converts through ordered_json so the keys stay in the order the view's conversion writes them.
ordered_json asJSON(const WLBView& v) { return ordered_json(v); }

// The daemon's status as the router prints it for two uplinks.
constexpr const char* kStatusText =
    "Interface:  eth0\n"
    "  Status:  active\n"
    "  Last Status Change:  Sun Dec 13 11:42:07 2026\n"
    "  +Test:  ping  Target: 1.1.1.1\n"
    "    Last Interface Success:  1s\n"
    "    Last Interface Failure:  2d1h ago\n"
    "    Interface Failures:  0\n"
    "\n"
    "Interface:  eth2\r\n"
    "  Status:  failed\r\n"
    "  Last Status Change:  Sun Dec 13 11:42:09 2026\r\n";

TEST(ParseWANCheck, DefaultsAndTargets) {
  struct Case {
    const char* what;
    const char* check;
    const char* want;
  };
  // The defaults are type icmp, timeout 10 and policy any-available, and port appears only when
  // given. An empty string takes the default. Targets are the keys of a target object, sorted, and
  // a target given as a string or a list yields none.
  const Case cases[] = {
      {"missing", "null", R"({"targets":[],"type":"icmp","timeout":"10","policy":"any-available"})"},
      {"timeout only", R"({"timeout": "5"})", R"({"targets":[],"type":"icmp","timeout":"5","policy":"any-available"})"},
      {"everything",
       R"({"target": {"9.9.9.9": {}, "1.1.1.1": {}}, "type": "tcp", "port": "443", "timeout": "3", "policy": "all-available"})",
       R"({"targets":["1.1.1.1","9.9.9.9"],"type":"tcp","port":"443","timeout":"3","policy":"all-available"})"},
      {"empty values take the defaults", R"({"type": "", "timeout": "", "policy": ""})",
       R"({"targets":[],"type":"icmp","timeout":"10","policy":"any-available"})"},
      {"a target given as a value", R"({"target": "1.1.1.1"})",
       R"({"targets":[],"type":"icmp","timeout":"10","policy":"any-available"})"},
      {"targets given as a list", R"({"target": ["1.1.1.1", "9.9.9.9"]})",
       R"({"targets":[],"type":"icmp","timeout":"10","policy":"any-available"})"},
  };
  for (const auto& c : cases) {
    const json node = json::parse(c.check);
    // The missing case passes a null node, which also parses to the defaults.
    EXPECT_EQ(toJSON(ordered_json(parseWANCheck(cfgMap(node)))), c.want) << c.what;
  }
}

TEST(ParseWLB, NoWanNode) {
  // Unconfigured means every option false, no hook key, empty health, rules and status, and a
  // suggested next rule of 10.
  const char* want = R"({"configured":false,"options":{"disable-source-nat":false,"enable-local-traffic":false,)"
                     R"("flush-connections":false,"only-default-route":false,"sticky-connections":false},)"
                     R"("health":[],"rules":[],"status":{},"next_rule":10})";
  EXPECT_EQ(toJSON(asJSON(parseWLB(CfgNode(), "", ""))), want);
  // The status texts change nothing about configuration, and an unconfigured
  // node gets no note.
  WLBView v = parseWLB(CfgNode(), kStatusText, "VyOS API answered HTTP 400: Invalid command");
  EXPECT_FALSE(v.configured);
  EXPECT_EQ(v.statusNote, "");
  EXPECT_EQ(v.nextRule, 10);
}

TEST(ParseWLB, WeightedRules) {
  const json wan = json::parse(R"({
    "disable-source-nat": {},
    "flush-connections": {},
    "hook": "/config/scripts/wlb-hook",
    "interface-health": {
      "eth2": {"failure-count": "3", "nexthop": "198.51.100.1", "test": {"10": {"target": "9.9.9.9", "type": "ping"}}},
      "eth0": {"nexthop": "dhcp", "test": {"10": {"target": "1.1.1.1"}}}
    },
    "rule": {
      "20": {
        "description": "web over both",
        "inbound-interface": "eth1",
        "interface": {"eth2": {}, "eth0": {"weight": "3"}},
        "protocol": "tcp",
        "destination": {"port": "80,443"},
        "source": {"address": "192.168.10.0/24"}
      },
      "5": {"exclude": {}, "failover": {}, "per-packet-balancing": {}, "interface": {"eth0": {"weight": "0"}, "eth1": {"weight": "heavy"}}},
      "local": {"interface": {"eth0": {}}}
    }
  })");
  // An option is true when its node is present as an empty object. hook is copied, and health
  // lists the interface-health names sorted.
  WLBView v = parseWLB(cfgMap(wan), kStatusText, "");
  // Rules come out in numeric id order, 5 then 20, with the non-numeric local last. Interfaces
  // sort by name: a missing weight counts 1, 0 stays 0, and the unreadable heavy counts 1.
  // description and protocol appear only when set. next_rule is 20 + 10 = 30, and eth2's status
  // has its carriage return trimmed.
  const char* want =
      R"({"configured":true,"options":{"disable-source-nat":true,"enable-local-traffic":false,)"
      R"("flush-connections":true,"only-default-route":false,"sticky-connections":false},)"
      R"("hook":"/config/scripts/wlb-hook","health":["eth0","eth2"],"rules":[)"
      R"({"id":"5","inbound":"","interfaces":[{"name":"eth0","weight":0},{"name":"eth1","weight":1}],)"
      R"("failover":true,"exclude":true,"per_packet":true,"source":{},"destination":{}},)"
      R"({"id":"20","description":"web over both","inbound":"eth1","interfaces":[{"name":"eth0","weight":3},)"
      R"({"name":"eth2","weight":1}],"failover":false,"exclude":false,"per_packet":false,"protocol":"tcp",)"
      R"("source":{"address":"192.168.10.0/24"},"destination":{"port":"80,443"}},)"
      R"({"id":"local","inbound":"","interfaces":[{"name":"eth0","weight":1}],"failover":false,"exclude":false,)"
      R"("per_packet":false,"source":{},"destination":{}}],)"
      R"("status":{"eth0":"active","eth2":"failed"},"next_rule":30})";
  EXPECT_EQ(toJSON(asJSON(v)), want);
}

TEST(ParseWLB, NextRule) {
  struct Case {
    std::vector<std::string> keys;
    int64_t want;
  };
  // The suggestion is the largest numeric key plus ten, or 10 when no key reads as a number. -40
  // and +7 read as -40 and 7, so 7 + 10 = 17, and 9223372036854775797 + 10 reaches the int64
  // maximum exactly.
  const Case cases[] = {
      {{"5", "20"}, 30},
      {{"0"}, 10},
      {{"web", "mail"}, 10},
      {{}, 10},
      {{"-40", "+7"}, 17},
      {{"9223372036854775797"}, 9223372036854775807},
      // The largest key leaves no room for ten more: the suggestion stays at
      // the largest number instead of wrapping round to a negative one.
      {{"10", "9223372036854775807"}, 9223372036854775807},
      {{"9223372036854775798"}, 9223372036854775807},
      {{"9223372036854775808"}, 10},  // beyond the range: listed, not counted
  };
  for (const auto& c : cases) {
    json wan = json::object();
    // Each key becomes an empty rule.
    for (const auto& k : c.keys) wan["rule"][k] = json::object();
    WLBView v = parseWLB(cfgMap(wan), "", "");
    EXPECT_EQ(v.nextRule, c.want) << testing::PrintToString(c.keys);
    // Every key is listed as a rule, including those that give no number, such as the out-of-range
    // one.
    EXPECT_EQ(v.rules.size(), c.keys.size());
  }
}

TEST(ParseWLB, StatusNoteOnlyWhenConfiguredAndTheReadFailed) {
  const json wan = json::parse(R"({"rule": {"10": {"interface": {"eth0": {}}}}})");
  // The error text is trimmed of surrounding spaces and line breaks and placed in parentheses
  // after a fixed sentence.
  WLBView failed = parseWLB(cfgMap(wan), "", "  \n VyOS API answered HTTP 400: Invalid command \r\n");
  EXPECT_EQ(failed.statusNote,
            "WAN load-balancing is configured but the daemon has not reported (VyOS API answered HTTP 400: Invalid "
            "command)");
  // A failed read leaves the status map empty.
  EXPECT_TRUE(failed.status.empty());
  WLBView quiet = parseWLB(cfgMap(wan), "", "");
  EXPECT_EQ(quiet.statusNote, "");
  // Without an error the note stays empty and is left out of the JSON, while status is still
  // written as an empty object. hook is left out when it is not configured.
  EXPECT_EQ(toJSON(ordered_json(quiet)["status"]), "{}");
  EXPECT_FALSE(ordered_json(quiet).contains("status_note"));
  EXPECT_FALSE(ordered_json(quiet).contains("hook"));
}

TEST(ParseWLBStatus, Sections) {
  // A section begins at each Interface: line. Within it, each line splits at its first colon, and
  // the key and value are trimmed.
  WLBStatusTable t = parseWLBStatus(kStatusText);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t["eth0"]["Status"], "active");
  EXPECT_EQ(t["eth0"]["Last Status Change"], "Sun Dec 13 11:42:07 2026");  // later colons stay in the value
  EXPECT_EQ(t["eth0"]["+Test"], "ping  Target: 1.1.1.1");
  EXPECT_EQ(t["eth0"]["Interface Failures"], "0");
  EXPECT_EQ(t["eth2"]["Status"], "failed");  // carriage returns trimmed

  struct Case {
    const char* what;
    const char* text;
    WLBStatusTable want;
  };
  // Lines before the first section are dropped, and a repeated interface name replaces its whole
  // section. A repeated key keeps its last value. Lines without a colon or with an empty key are
  // skipped, and Interface is matched case-sensitively.
  const Case cases[] = {
      {"lines before the first section are ignored",
       "Status: active\nInterface: eth0\nStatus: standby\n",
       {{"eth0", {{"Status", "standby"}}}}},
      {"a section without a status",
       "Interface: eth3\n  Last Status Change: never\n",
       {{"eth3", {{"Last Status Change", "never"}}}}},
      {"a repeated name starts the section anew",
       "Interface: eth0\nStatus: active\nFlaps: 3\nInterface: eth0\nStatus: failed\n",
       {{"eth0", {{"Status", "failed"}}}}},
      {"a repeated key keeps its last value",
       "Interface: eth0\nStatus: active\nStatus: failed\n",
       {{"eth0", {{"Status", "failed"}}}}},
      {"lines without a colon or a key are ignored", "Interface: eth0\nno colon here\n: orphan\n", {{"eth0", {}}}},
      {"the key is case-sensitive", "interface: eth0\nStatus: active\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWLBStatus(c.text), c.want) << c.what;

  const json wan = json::parse(R"({"rule": {}})");
  // A section without a Status line still appears in the view's status, with an empty value.
  WLBView v = parseWLB(cfgMap(wan), "Interface: eth3\n", "");
  EXPECT_EQ(v.status, (std::map<std::string, std::string>{{"eth3", ""}}));
}

}  // namespace
}  // namespace qb::views
