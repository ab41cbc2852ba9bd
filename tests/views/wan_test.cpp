/*
 * Tests for the helpers that read configuration JSON. cfgInt parses a leaf as signed 64-bit
 * decimal text and falls back to a default. cfgStrings, cfgLeaf and cfgHas read leaves and
 * switches. cfgMap wraps a node and yields a none node once a lookup misses, so chained lookups
 * need no checks. cfgKeys returns an object's keys in one fixed order: integer keys by value,
 * other keys by unsigned bytes. Each test feeds JSON of varied shapes and compares the results.
 */
#include "views/wan.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"

using namespace qb;
using namespace qb::views;
using Strings = std::vector<std::string>;

TEST(CfgInt, Shapes) {
  struct Case {
    const char* what;
    json value;
    int64_t want;
  };
  // def differs from every parsed want, so a fallback shows up as 77 and cannot pass for a parse.
  const int64_t def = 77;
  // Only plain decimal text with at most one leading sign, inside the int64 range, parses. JSON
  // numbers, booleans, blanks, units, hex and overflow all give def. An array reads its first
  // string element, so {5, "30"} gives 30.
  const std::vector<Case> cases = {
      {"leaf", "1500", 1500},
      {"plus sign", "+5", 5},
      {"minus sign", "-1", -1},
      {"leading zero", "010", 10},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"largest", "9223372036854775807", INT64_MAX},
      {"multi-value reads its first", json::array({"20", "30"}), 20},
      {"first string of a mixed array", json::array({5, "30"}), 30},
      {"JSON number", 5, def},
      {"blank before", " 5", def},
      {"blank after", "5 ", def},
      {"unit", "5s", def},
      {"hexadecimal", "0x10", def},
      {"beyond the range", "9223372036854775808", def},
      {"below the range", "-9223372036854775809", def},
      {"sign alone", "-", def},
      {"two signs", "+-5", def},
      {"empty string", "", def},
      {"valueless switch", json::object(), def},
      {"absent", nullptr, def},
      {"boolean", true, def},
  };
  // The case name is streamed into the failure message, so a failing row can be told apart from
  // the others.
  for (const auto& c : cases) EXPECT_EQ(cfgInt(c.value, def), c.want) << c.what;
}

TEST(CfgLeafAndStrings, Shapes) {
  // The node mixes string and number elements, holds an empty-string leaf, and has a valueless
  // switch written as an empty object.
  json node = {{"address", json::array({"10.0.0.1/24", 7, "dhcp"})},
               {"description", "uplink"},
               {"empty", ""},
               {"disable-default-route", json::object()}};
  CfgNode n = cfgMap(node);
  // The number 7 is dropped because cfgStrings keeps only string elements.
  EXPECT_EQ(cfgStrings(n["address"]), (Strings{"10.0.0.1/24", "dhcp"}));
  EXPECT_EQ(cfgStrings(n["description"]), (Strings{"uplink"}));
  // An empty string is still a value, unlike the empty object below, which yields no strings at
  // all.
  EXPECT_EQ(cfgStrings(n["empty"]), (Strings{""}));
  EXPECT_TRUE(cfgStrings(n["disable-default-route"]).empty());
  EXPECT_TRUE(cfgStrings(n["missing"]).empty());
  EXPECT_TRUE(cfgStrings(json(3)).empty());

  // cfgLeaf takes the first string of an array, and gives "" for a switch or an array with no
  // strings.
  EXPECT_EQ(cfgLeaf(n["address"]), "10.0.0.1/24");
  EXPECT_EQ(cfgLeaf(n["description"]), "uplink");
  EXPECT_EQ(cfgLeaf(n["disable-default-route"]), "");
  EXPECT_EQ(cfgLeaf(json::array({1, 2})), "");
  // cfgHas tests presence only, so a valueless switch and an empty string both count.
  EXPECT_TRUE(cfgHas(n, "disable-default-route"));
  EXPECT_TRUE(cfgHas(n, "empty"));
  EXPECT_FALSE(cfgHas(n, "missing"));
}

TEST(CfgMap, NoneNode) {
  json tree = {{"protocols",
                {{"static", {{"route", {{"0.0.0.0/0", {{"next-hop", {{"10.0.0.1", json::object()}}}}}}}}}}},
               {"name", "x"},
               {"list", json::array({"a"})},
               {"nothing", nullptr}};
  // A chain of lookups reaches the node, and gives the none node as soon as
  // one step is missing.
  CfgNode def = cfgMap(cfgMap(cfgMap(cfgMap(tree["protocols"])["static"])["route"])["0.0.0.0/0"]);
  EXPECT_FALSE(def.none());
  EXPECT_EQ(cfgKeys(def["next-hop"]), (Strings{"10.0.0.1"}));
  EXPECT_EQ(def.value(), &tree["protocols"]["static"]["route"]["0.0.0.0/0"]);  // refers into the tree
  CfgNode gone = cfgMap(cfgMap(cfgMap(tree["protocols"])["failover"])["route"]);
  EXPECT_TRUE(gone.none());
  EXPECT_FALSE(cfgHas(gone, "route"));

  // A string, an array, an explicit null and an absent key all give the none node. Lookups on it
  // return null and it has no keys.
  for (const char* key : {"name", "list", "nothing", "missing"}) {
    CfgNode n = cfgMap(cfgMap(tree)[key]);
    EXPECT_TRUE(n.none()) << key;
    EXPECT_TRUE(n["x"].is_null()) << key;
    EXPECT_FALSE(cfgHas(n, "x")) << key;
    EXPECT_TRUE(cfgKeys(n).empty()) << key;
  }
  // An empty object is a real node, not none, so "present but empty" stays distinct from "absent".
  const json emptyObject = json::object();
  CfgNode empty = cfgMap(emptyObject);
  EXPECT_FALSE(empty.none());
  EXPECT_TRUE(cfgKeys(empty).empty());
  EXPECT_EQ(toJSON(json(cfgKeys(json("single")))), "[]");  // never null
}

TEST(CfgKeys, Order) {
  // Builds an object whose keys are the given strings, each with an empty object value, and
  // returns cfgKeys of it.
  auto keysOf = [](const Strings& keys) {
    json node = json::object();
    for (auto& k : keys) node[k] = json::object();
    return cfgKeys(node);
  };
  struct Case {
    Strings keys, want;
  };
  // Integer keys sort by signed value ("-10" before "+3"), and they come before non-integer keys.
  // Keys such as "eth10" sort by bytes. A key past the int64 range is treated as bytes.
  const std::vector<Case> cases = {
      {{"100", "20", "3"}, {"3", "20", "100"}},
      {{"eth10", "eth2", "eth1"}, {"eth1", "eth10", "eth2"}},
      {{"10.0.0.0/8", "0.0.0.0/0"}, {"0.0.0.0/0", "10.0.0.0/8"}},
      {{"2", "9", "10", "100"}, {"2", "9", "10", "100"}},
      {{"-5", "+3", "0", "-10"}, {"-10", "-5", "0", "+3"}},
      {{"99999999999999999999", "5"}, {"5", "99999999999999999999"}},  // beyond the range: bytes
      {{"b", "10", "a", "9"}, {"9", "10", "a", "b"}},
      {{"ab", "a", "\xC3\xA9", "Z"}, {"Z", "a", "ab", "\xC3\xA9"}},  // bytes unsigned, prefix first
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keysOf(c.keys), c.want) << testing::PrintToString(c.keys);
}

TEST(CfgKeys, SetsTheRuleLeavesOpenStillGetOneFixedOrder) {
  // 9 < 10 by number, 10 < 1a and 1a < 9 by bytes: no order satisfies all
  // three, yet every key comes out once, integers stay numeric among
  // themselves, and the answer does not depend on how the keys were added.
  json a = {{"10", 1}, {"9", 1}, {"1a", 1}};
  json b = {{"1a", 1}, {"10", 1}, {"9", 1}};
  auto ka = cfgKeys(a);
  EXPECT_EQ(ka, cfgKeys(b));
  ASSERT_EQ(ka.size(), 3u);
  // pos gives the index of a key in ka.
  auto pos = [&](const std::string& k) { return std::find(ka.begin(), ka.end(), k) - ka.begin(); };
  EXPECT_LT(pos("9"), pos("10"));

  // Equal numbers written differently sit together, by bytes.
  EXPECT_EQ(cfgKeys(json{{"1", 1}, {"01", 1}, {"+1", 1}, {"2", 1}}), (Strings{"+1", "01", "1", "2"}));

  // Many mixed keys: a strict weak order is required by the sort, so this
  // must neither crash nor lose keys.
  json many = json::object();
  // 2000 integer keys plus 2000 "<n>x" keys give 4000 distinct keys that mix both kinds of
  // comparison.
  for (int i = 0; i < 2000; ++i) {
    many[std::to_string(i)] = 1;
    many[std::to_string(i) + "x"] = 1;
  }
  EXPECT_EQ(cfgKeys(many).size(), 4000u);
}

TEST(OrDefault, Texts) {
  // An empty text takes the fallback, and any other text is kept as it is.
  EXPECT_EQ(orDefault("", "ping"), "ping");
  EXPECT_EQ(orDefault("icmp", "ping"), "icmp");
}
