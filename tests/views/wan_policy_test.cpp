/*
 * Tests parsePolicy and sourceNATByInterface. parsePolicy turns policy routes and static route
 * tables into a PolicyView: numbered tables each tagged with the uplink its default routes reach,
 * route policies with their rules, and the next free table and rule numbers. It names uplinks
 * through a GatewayResolver callback, which FakeResolver stands in for while logging every
 * question. sourceNATByInterface picks one source NAT rule per outbound interface and the next
 * free NAT rule number.
 */
#include "views/wan_policy.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"

namespace qb::views {
namespace {

// A resolver that knows one gateway and records what it was asked.
struct FakeResolver {
  std::vector<std::string> asked;
  GatewayResolver fn() {
    return [this](std::string_view gw, std::string_view iface) {
      asked.push_back(std::string(gw) + "|" + std::string(iface));
      if (!iface.empty()) return std::string(iface);
      return gw == "198.51.100.1" ? std::string("eth2") : std::string();
    };
  }
};

PolicyView policyOf(const char* policy, const char* staticNode) {
  // This resolver is shared by every policyOf call, so its log grows across tests. The tests that
  // inspect asked use a resolver of their own.
  static FakeResolver r;
  const json p = json::parse(policy);
  const json s = json::parse(staticNode);
  return parsePolicy(cfgMap(p), cfgMap(s), r.fn());
}

TEST(ParsePolicy, Empty) {
  // A null node and an empty object give the same empty view, with both next numbers defaulting to
  // 10.
  EXPECT_EQ(toJSON(ordered_json(policyOf("null", "null"))),
            R"({"tables":[],"policies":[],"next_table":10,"next_rule":10})");
  EXPECT_EQ(toJSON(ordered_json(policyOf("{}", "{}"))),
            R"({"tables":[],"policies":[],"next_table":10,"next_rule":10})");
}

TEST(ParsePolicy, TablesWithTheirUplinks) {
  FakeResolver r;
  const json staticNode = json::parse(R"({
    "route": {"0.0.0.0/0": {"next-hop": {"203.0.113.1": {}}}},
    "table": {
      "100": {"description": "via WAN2", "route": {"0.0.0.0/0": {"next-hop": {"198.51.100.1": {}}}}},
      "20": {"route": {
        "0.0.0.0/0": {"blackhole": {"distance": "250"}, "next-hop": {"10.0.0.9": {}}, "dhcp-interface": ["eth0", "eth5"]},
        "10.0.0.0/8": {"interface": {"wg0": {}}}
      }},
      "30": {"route": {"10.0.0.0/8": {"interface": {"eth3": {}}}, "192.168.0.0/16": {"next-hop": {"198.51.100.1": {}}}}},
      "40": {"route": {"0.0.0.0/0": {"next-hop": {"10.0.0.1": {"interface": "eth7"}, "198.51.100.1": {}}, "interface": {"eth8": {}}}}},
      "main": {"route": {"0.0.0.0/0": {"interface": {"eth9": {}}}}}
    }
  })");
  PolicyView v = parsePolicy(CfgNode(), cfgMap(staticNode), r.fn());
  const char* want =
      R"({"tables":[)"
      R"({"table":20,"routes":[{"prefix":"0.0.0.0/0","blackhole":true},{"prefix":"0.0.0.0/0","next_hop":"10.0.0.9"},)"
      R"({"prefix":"0.0.0.0/0","dhcp_interface":"eth0"},{"prefix":"0.0.0.0/0","dhcp_interface":"eth5"},)"
      R"({"prefix":"10.0.0.0/8","interface":"wg0"}],"uplink":"eth0"},)"
      R"({"table":30,"routes":[{"prefix":"10.0.0.0/8","interface":"eth3"},{"prefix":"192.168.0.0/16","next_hop":"198.51.100.1"}]},)"
      R"({"table":40,"routes":[{"prefix":"0.0.0.0/0","next_hop":"10.0.0.1","interface":"eth7"},)"
      R"({"prefix":"0.0.0.0/0","next_hop":"198.51.100.1"},{"prefix":"0.0.0.0/0","interface":"eth8"}],"uplink":"eth7"},)"
      R"({"table":100,"routes":[{"prefix":"0.0.0.0/0","next_hop":"198.51.100.1"}],"uplink":"eth2"}],)"
      R"("policies":[],"next_table":10,"next_rule":10})";
  EXPECT_EQ(toJSON(ordered_json(v)), want);
  // Only default routes are attributed, and only until one gives a name;
  // the main table's own routes and non-numeric tables are not read.
  EXPECT_EQ(r.asked, (std::vector<std::string>{"10.0.0.9|", "10.0.0.1|eth7", "198.51.100.1|"}));
}

TEST(ParsePolicy, NextTable) {
  auto nextWith = [](std::vector<int> used, std::vector<std::string> extra = {}) {
    json s = json::object();
    for (int n : used) s["table"][std::to_string(n)] = json::object();
    for (const auto& k : extra) s["table"][k] = json::object();
    FakeResolver r;
    return parsePolicy(CfgNode(), cfgMap(s), r.fn()).nextTable;
  };
  std::vector<int> tens, all;
  for (int n = 10; n <= 200; n += 10) tens.push_back(n);
  for (int n = 1; n <= 200; ++n) all.push_back(n);
  std::vector<int> tensAndOne = tens;
  tensAndOne.push_back(1);
  // The next table is the smallest free multiple of ten up to 200, so {10, 20} gives 30 and {20}
  // gives 10. Once all ten of those multiples are taken, it is the smallest free number from 1.
  // When 1 through 200 are all used, the result is 0.
  EXPECT_EQ(nextWith({10, 20}), 30);
  EXPECT_EQ(nextWith({20}), 10);
  EXPECT_EQ(nextWith(tens), 1);
  EXPECT_EQ(nextWith(tensAndOne), 2);
  EXPECT_EQ(nextWith(all), 0);
  EXPECT_EQ(nextWith({}, {"ten", "010"}), 20);  // a key that is not a number takes none; 010 is 10
  EXPECT_EQ(nextWith({250, 1000}), 10);
}

TEST(ParsePolicy, RoutePoliciesAndTheNextRule) {
  const json policy = json::parse(R"({
    "route": {
      "PBR-LAN": {
        "description": "NAS traffic over the backup uplink",
        "interface": ["eth1", "eth1.20"],
        "rule": {
          "20": {"set": {"table": "main"}, "protocol": "tcp", "destination": {"address": "203.0.113.0/24", "port": "443"}},
          "10": {"description": "NAS via WAN2", "set": {"table": "100"}, "source": {"address": "192.168.10.20"}, "disable": {}}
        }
      },
      "GUEST": {"interface": "eth2", "rule": {"5": {"set": {"table": "30"}}}},
      "EMPTY": "not a node"
    }
  })");
  FakeResolver r;
  PolicyView v = parsePolicy(cfgMap(policy), CfgNode(), r.fn());
  const char* want =
      R"({"tables":[],"policies":[)"
      R"({"name":"EMPTY","interfaces":[],"rules":[]},)"
      R"({"name":"GUEST","interfaces":["eth2"],"rules":[{"rule":5,"table":30,"source":{},"destination":{}}]},)"
      R"({"name":"PBR-LAN","description":"NAS traffic over the backup uplink","interfaces":["eth1","eth1.20"],"rules":[)"
      R"({"rule":10,"description":"NAS via WAN2","table":100,"source":{"address":"192.168.10.20"},"destination":{},"disabled":true},)"
      R"({"rule":20,"protocol":"tcp","source":{},"destination":{"address":"203.0.113.0/24","port":"443"}}]}],)"
      R"("next_table":10,"next_rule":30})";
  EXPECT_EQ(toJSON(ordered_json(v)), want);

  struct Case {
    std::vector<std::string> rules;
    int64_t want;
  };
  // The next rule is the highest numbered rule plus 10, so "7" gives 17 and the rules above give
  // 30. Zero, no rules or a key that is not a number give 10, and the maximum int64 key saturates
  // instead of overflowing.
  const Case cases[] = {
      {{}, 10}, {{"0"}, 10}, {{"x"}, 10}, {{"7"}, 17}, {{"9223372036854775807"}, 9223372036854775807},  // saturates
  };
  for (const auto& c : cases) {
    json p = json::object();
    for (const auto& k : c.rules) p["route"]["A"]["rule"][k] = json::object();
    EXPECT_EQ(parsePolicy(cfgMap(p), CfgNode(), r.fn()).nextRule, c.want) << testing::PrintToString(c.rules);
  }
}

TEST(SourceNATByInterface, RuleChoiceAndNextRule) {
  struct Case {
    const char* what;
    const char* nat;
    std::map<std::string, std::string> want;  // interface -> rule:translation
    int64_t next;
  };
  // Masquerade beats an address translation. Between masquerade rules the higher number wins, e.g.
  // 100 over 95, while between address rules the lower does. The next rule is the highest source
  // rule plus 10 but at least 100, so 95 gives 100 and 300 gives 310. Destination rules do not
  // count.
  const Case cases[] = {
      {"no nat", "null", {}, 100},
      {"masquerade after an address rule wins",
       R"({"source": {"rule": {
         "10": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "203.0.113.45"}},
         "20": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}}}}})",
       {{"eth0", "20:masquerade"}},
       100},
      {"an address rule after masquerade does not replace it",
       R"({"source": {"rule": {
         "10": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}},
         "20": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "203.0.113.45"}}}}})",
       {{"eth0", "10:masquerade"}},
       100},
      {"two masquerade rules: the later",
       R"({"source": {"rule": {
         "100": {"outbound-interface": {"name": "eth0"}, "source": {"address": "192.168.0.0/16"}, "translation": {"address": "masquerade"}},
         "95": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}},
         "110": {"outbound-interface": {"name": "eth2"}, "translation": {"address": "masquerade"}}}}})",
       {{"eth0", "100:masquerade"}, {"eth2", "110:masquerade"}},
       120},
      {"the first address rule without masquerade",
       R"({"source": {"rule": {
         "30": {"outbound-interface": {"name": "pppoe0"}, "translation": {"address": "100.64.1.1"}},
         "40": {"outbound-interface": {"name": "pppoe0"}, "translation": {"address": "100.64.1.2"}}}}})",
       {{"pppoe0", "30:100.64.1.1"}},
       100},
      {"disabled and incomplete rules are skipped but counted",
       R"({"source": {"rule": {
         "300": {"disable": {}, "outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}},
         "50": {"outbound-interface": {"name": "eth1"}},
         "60": {"translation": {"address": "masquerade"}},
         "70": {"outbound-interface": "eth3", "translation": {"address": "masquerade"}}}}})",
       {},
       310},
      {"a highest of 95", R"({"source": {"rule": {"95": {}}}})", {}, 100},
      {"a highest of 100", R"({"source": {"rule": {"100": {}}}})", {}, 110},
      {"keys that are not numbers count nothing", R"({"source": {"rule": {"web": {}}}})", {}, 100},
      {"the largest key saturates", R"({"source": {"rule": {"9223372036854775807": {}}}})", {}, 9223372036854775807},
      {"destination rules do not count", R"({"destination": {"rule": {"500": {}}}})", {}, 100},
  };
  for (const auto& c : cases) {
    const json nat = json::parse(c.nat);
    SourceNATRules got = sourceNATByInterface(cfgMap(nat));
    std::map<std::string, std::string> flat;
    for (const auto& [iface, n] : got.byInterface) flat[iface] = n.rule + ":" + n.translation;
    EXPECT_EQ(flat, c.want) << c.what;
    EXPECT_EQ(got.nextRule, c.next) << c.what;
  }
  // A WANNat serialises with the rule kept as a string alongside its translation.
  EXPECT_EQ(toJSON(ordered_json(WANNat{"100", "masquerade"})), R"({"rule":"100","translation":"masquerade"})");
}

}  // namespace
}  // namespace qb::views
