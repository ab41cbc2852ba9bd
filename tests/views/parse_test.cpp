/*
 * Checks the readers that turn router command output into records: dash-ruled tables, tables
 * aligned under a header, key-value blocks, route listings, interface detail, commit and process
 * listings, titled sections, VRRP state and a few text helpers. Most tests load a stored sample
 * through qbtest::routerSample, or build a small text inline, and compare the whole result. Table
 * results are optional, so a test can tell "no table found" (nullopt) from "a table with no rows"
 * (empty vector). Rows are turned into plain maps by the helper below, so a failure prints every
 * cell.
 */
#include "views/parse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/json.hpp"
#include "support/samples.hpp"

using namespace qb;
using namespace qb::views;
using Cells = std::map<std::string, std::string>;

namespace {

// Converts each Row with toMap, keeping row order, so whole tables compare with one EXPECT_EQ
// against literal std::map values.
std::vector<Cells> maps(const Rows& rows) {
  std::vector<Cells> out;
  for (auto& r : rows) out.push_back(r.toMap());
  return out;
}

}  // namespace

// patternsOK reports whether the readers' patterns were accepted; a false here is the likely cause
// if other readers below fail.
TEST(Patterns, AllCompile) { EXPECT_TRUE(patternsOK()); }

// --- parseTable --------------------------------------------------------------

TEST(ParseTable, InterfaceListingWithContinuationLines) {
  // The interface sample has lines that hold only later cells; those lines extend the row above,
  // so the nine rows are nine interfaces, not nine text lines.
  auto rows = parseTable(qbtest::routerSample("show-interfaces.txt"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 9u);
  EXPECT_EQ((*rows)[0].toMap(), (Cells{{"Interface", "eth0"},
                                       {"IP Address", "-"},
                                       {"MAC", "00:f0:cb:00:00:99"},
                                       {"VRF", "default"},
                                       {"MTU", "1500"},
                                       {"S/L", "u/D"},
                                       {"Description", "Intel I226-V - Front eth2"}}));
  // Row 7 is lo: its two addresses come from a continuation line joined with ", ". Its blank
  // Description is still a key, so an empty cell differs from a missing column.
  const Row& lo = (*rows)[7];
  EXPECT_EQ(lo["Interface"], "lo");
  EXPECT_EQ(lo["IP Address"], "127.0.0.1/8, ::1/128");
  EXPECT_EQ(lo["MTU"], "65536");
  EXPECT_EQ(lo["Description"], "");
  EXPECT_TRUE(lo.contains("Description"));
  EXPECT_EQ((*rows)[8]["Interface"], "wwan0");
  EXPECT_EQ((*rows)[8]["S/L"], "A/D");
}

TEST(ParseTable, RealSamples) {
  // The legacy layout has four columns, so its rows have four keys, and lo's three addresses are
  // gathered from continuation lines.
  auto legacy = parseTable(qbtest::routerSample("show-interfaces-legacy.txt"));
  ASSERT_TRUE(legacy);
  ASSERT_EQ(legacy->size(), 4u);
  EXPECT_EQ((*legacy)[3].toMap(), (Cells{{"Interface", "lo"},
                                         {"IP Address", "127.0.0.1/8, 192.168.0.1/32, ::1/128"},
                                         {"S/L", "u/u"},
                                         {"Description", ""}}));

  // Cells keep their inner single spaces ("Cisco IOS Software"), because column bounds come from
  // the dash line, not from word breaks.
  auto lldp = parseTable(qbtest::routerSample("show-lldp-neighbors.txt"));
  ASSERT_TRUE(lldp);
  ASSERT_EQ(lldp->size(), 3u);
  EXPECT_EQ((*lldp)[2].toMap(), (Cells{{"Device ID", "SW1.vyos.net"},
                                       {"Local", "eth0"},
                                       {"Proto", "LLDP"},
                                       {"Cap", "B"},
                                       {"Platform", "Cisco IOS Software"},
                                       {"Port ID", "GigabitEthernet0/6"}}));

  auto vpn = parseTable(qbtest::routerSample("show-openvpn-server.txt"));
  ASSERT_TRUE(vpn);
  ASSERT_EQ(vpn->size(), 1u);
  EXPECT_EQ((*vpn)[0]["Client CN"], "client");
  EXPECT_EQ((*vpn)[0]["TX bytes"], "4.7 KB");
  EXPECT_EQ((*vpn)[0]["Connected Since"], "2023-05-11 12:47:11");

  auto sa = parseTable(qbtest::routerSample("show-vpn-ipsec-sa.txt"));
  ASSERT_TRUE(sa);
  ASSERT_EQ(sa->size(), 4u);
  EXPECT_EQ((*sa)[3]["Connection"], "RIGHT-tunnel-3");
  EXPECT_EQ((*sa)[3]["Bytes In/Out"], "2K/2K");
  EXPECT_EQ((*sa)[3]["Proposal"], "AES_CBC_256/HMAC_SHA2_256_128/MODP_2048");

  // Blank cells under "Default boot" and "Running" read as "", not as absent keys.
  auto images = parseTable(qbtest::routerSample("show-system-image.txt"));
  ASSERT_TRUE(images);
  EXPECT_EQ(maps(*images), (std::vector<Cells>{
                               {{"Name", "2025.07.16-0020-rolling"}, {"Default boot", "Yes"}, {"Running", "Yes"}},
                               {{"Name", "1.4.1"}, {"Default boot", ""}, {"Running", ""}},
                               {{"Name", "1.4.0"}, {"Default boot", ""}, {"Running", ""}},
                           }));

  // Layouts without a dash line are no table at all.
  for (auto name : {"show-ip-bgp-summary.txt", "show-ip-ospf-neighbor.txt", "show-protocols-static-arp.txt",
                    "show-conntrack-table-ipv4.txt", "show-version.txt"}) {
    // Each of these samples lacks a dash line, so parseTable gives nullopt, not an empty vector.
    EXPECT_FALSE(parseTable(qbtest::routerSample(name))) << name;
  }
}

TEST(ParseTable, EdgeCases) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::vector<Cells>> want;
  };
  const std::vector<Case> cases = {
      {"no dash line", "Name  IP\nx     y\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"header without rows", "Name  IP\n----  --\n", std::vector<Cells>{}},
      {"blank line before the dash line is no header", "Name\n   \n----  --\nx  y\n", std::nullopt},
      {"search goes on after a blank header", "  \n-----\nTitle  Other\n-----  -----\nab     cd\n",
       std::vector<Cells>{{{"Title", "ab"}, {"Other", "cd"}}}},
      {"continuation joins with a comma", "Lease  IP\n-----  ---\na      10.0.0.1\n       10.0.0.2\n",
       std::vector<Cells>{{{"Lease", "a"}, {"IP", "10.0.0.1, 10.0.0.2"}}}},
      {"continuation fills an empty cell", "Lease  IP   Host\n-----  ---  ----\na      1.1\n            h\n",
       std::vector<Cells>{{{"Lease", "a"}, {"IP", "1.1"}, {"Host", "h"}}}},
      {"a first line without a first cell still starts a row", "A   B\n--  --\n    b1\n    b2\nx   y\n",
       std::vector<Cells>{{{"A", ""}, {"B", "b1, b2"}}, {{"A", "x"}, {"B", "y"}}}},
      {"an indented dash line is no header", "  A   B\n  --  --\n  a   b\n", std::nullopt},
      {"cells are cut by characters", "A    B\n---- --\n\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 B1\n",
       std::vector<Cells>{{{"A", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}, {"B", "B1"}}}},
      {"unnamed dash run is named by its index", "Name\n----  ----  --\na     b     c\n",
       std::vector<Cells>{{{"Name", "a"}, {"col1", "b"}, {"col2", "c"}}}},
      {"dash lines and blank lines among rows are skipped", "A   B\n--  --\na   b\n\n--  --\nc   d\n",
       std::vector<Cells>{{{"A", "a"}, {"B", "b"}}, {{"A", "c"}, {"B", "d"}}}},
      {"crlf line ends", "A   B\r\n--  --\r\na   b\r\n", std::vector<Cells>{{{"A", "a"}, {"B", "b"}}}},
      {"second table is cut at the first table's columns", "A   B\n--  --\na   b\n\nCC  DDD\n--  ---\ncc  ddd\n",
       std::vector<Cells>{{{"A", "a"}, {"B", "b"}}, {{"A", "CC"}, {"B", "DDD"}}, {{"A", "cc"}, {"B", "ddd"}}}},
      {"a later column of the same name wins", "x   x\n--  --\na   b\n", std::vector<Cells>{{{"x", "b"}}}},
  };
  // Checks presence first, so a found-versus-none mismatch stops the loop before the contents are
  // compared.
  for (const auto& c : cases) {
    auto got = parseTable(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(maps(*got), *c.want) << c.what;
    }
  }
}

TEST(ParseTable, ColumnsFromDashes) {
  // A Column is name, start and end, with -1 meaning "to the end of the line". With "-----  ---",
  // the runs start at 0 and 7, so Lease spans [0,7) including the gap and IP runs from 7 on. A run
  // with no header text is named col plus its index, and a dash line of blanks yields no columns.
  EXPECT_EQ(columnsFromDashes("Lease  IP", "-----  ---"), (std::vector<Column>{{"Lease", 0, 7}, {"IP", 7, -1}}));
  EXPECT_EQ(columnsFromDashes("Name", "--- ---"), (std::vector<Column>{{"Name", 0, 4}, {"col1", 4, -1}}));
  EXPECT_TRUE(columnsFromDashes("Name", "    ").empty());
}

TEST(ParseTable, JSONTellsNoneFromEmpty) {
  // rowsJSON writes nullopt as null and no rows as []. Keys come out sorted (A before B although
  // the header lists B first), and orEmpty turns nullopt into an empty vector.
  EXPECT_EQ(toJSON(rowsJSON(parseTable("nothing"))), "null");
  EXPECT_EQ(toJSON(rowsJSON(parseTable("A\n--\n"))), "[]");
  EXPECT_EQ(toJSON(rowsJSON(parseTable("B   A\n--  --\n2   1\n"))), R"([{"A":"1","B":"2"}])");
  EXPECT_TRUE(orEmpty(parseTable("nothing")).empty());
}

TEST(ParseTable, ManyColumnsOverManyShortLinesStayCheap) {
  // A dash line of 100000 columns over 100000 one-character lines: every row
  // answers for all columns without storing them.
  std::string text = "h\n";
  for (int i = 0; i < 100000; ++i) text += "-- ";
  text += "\n";
  for (int i = 0; i < 100000; ++i) text += "x\n";
  // With the first run named "h", the runs are indexed from 0, so the last of the 100000 is
  // col99999. It reads "" because each line holds one character.
  auto rows = parseTable(text);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 100000u);
  EXPECT_EQ(rows->back().size(), 100000u);
  EXPECT_EQ(rows->back()["h"], "x");
  EXPECT_EQ(rows->back()["col99999"], "");
}

// --- parseAlignedTable -------------------------------------------------------

TEST(ParseAlignedTable, ContainerListings) {
  // Here columns start where the header words start. Cells with no text under COMMAND and PORTS
  // still appear as "".
  auto containers = parseAlignedTable(qbtest::routerSample("show-container.txt"));
  ASSERT_TRUE(containers);
  EXPECT_EQ(maps(*containers), (std::vector<Cells>{
                                   {{"CONTAINER ID", "bd3d5d2efcc2"},
                                    {"IMAGE", "docker.io/dchidell/radius-web:latest"},
                                    {"COMMAND", ""},
                                    {"CREATED", "2 weeks ago"},
                                    {"STATUS", "Created"},
                                    {"PORTS", ""},
                                    {"NAMES", "radius"}},
                                   {{"CONTAINER ID", "ef664ff69136"},
                                    {"IMAGE", "docker.io/dchidell/radius-web"},
                                    {"COMMAND", ""},
                                    {"CREATED", "2 hours ago"},
                                    {"STATUS", "Up 2 hours ago"},
                                    {"PORTS", ""},
                                    {"NAMES", "radius-web"}},
                               }));

  auto images = parseAlignedTable(qbtest::routerSample("show-container-image.txt"));
  ASSERT_TRUE(images);
  EXPECT_EQ(maps(*images), (std::vector<Cells>{{{"REPOSITORY", "docker.io/library/alpine"},
                                                {"TAG", "latest"},
                                                {"IMAGE ID", "6dbb9cc54074"},
                                                {"CREATED", "6 days ago"},
                                                {"SIZE", "5.88 MB"}}}));
}

TEST(ParseAlignedTable, EdgeCases) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::vector<Cells>> want;
  };
  // In these cases a header word ends at two blanks, while one blank keeps "CONTAINER ID" whole. A
  // tab also separates, dash lines are ordinary rows, and a line whose text lies wholly left of
  // the first column adds no row. In the last case "é" is one character, so B starts at character
  // 3 in both lines.
  const std::vector<Case> cases = {
      {"blank text has no header", " \n\t\n", std::nullopt},
      {"header only", "NAME    IMAGE    STATUS\n", std::vector<Cells>{}},
      {"columns split at two blanks", "\nNAME    IMAGE    STATUS\nweb     nginx    Up\n",
       std::vector<Cells>{{{"NAME", "web"}, {"IMAGE", "nginx"}, {"STATUS", "Up"}}}},
      {"a single blank joins words", "CONTAINER ID  NAMES\nabc           x\n",
       std::vector<Cells>{{{"CONTAINER ID", "abc"}, {"NAMES", "x"}}}},
      {"a tab separates columns",
       "A\tB\n"
       "a\tb\n",  // B starts at character 2
       std::vector<Cells>{{{"A", "a"}, {"B", "b"}}}},
      {"dash lines are rows, not skipped", "A   B\n--  --\n", std::vector<Cells>{{{"A", "--"}, {"B", "--"}}}},
      {"text wholly before the first column is dropped", "    NAME  IMAGE\nab\n    web   nginx\n",
       std::vector<Cells>{{{"NAME", "web"}, {"IMAGE", "nginx"}}}},
      {"header positions count characters", "\xC3\xA9  B\nx  y\n", std::vector<Cells>{{{"\xC3\xA9", "x"}, {"B", "y"}}}},
  };
  for (const auto& c : cases) {
    auto got = parseAlignedTable(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(maps(*got), *c.want) << c.what;
    }
  }
}

// --- key-value texts -----------------------------------------------------------

TEST(ParseKeyValueBlock, VersionSample) {
  // count is used rather than operator[], which would insert the key and hide its absence.
  auto kv = parseKeyValueBlock(qbtest::routerSample("show-version.txt"));
  EXPECT_EQ(kv["Version"], "VyOS 2025.07.16-0020-rolling");
  EXPECT_EQ(kv["Built on"], "Wed 16 Jul 2025 00:21 UTC");
  EXPECT_EQ(kv["Hardware model"], "Standard PC (i440FX + PIIX, 1996)");
  EXPECT_EQ(kv.count("Hardware S/N"), 0u);
  EXPECT_EQ(kv.size(), 15u);
}

TEST(ParseKeyValueBlock, EdgeCases) {
  // A line is kept only when text stands both before and after the colon. It splits at the first
  // colon (the url keeps ":80/y"), a trailing CR is dropped, and the later "a" replaces the
  // earlier one.
  EXPECT_EQ(parseKeyValueBlock("no colon here\n: nothing before\nnothing after:  \n"
                               "a: 1\r\nurl: http://x:80/y\na: 2\n"),
            (Cells{{"a", "2"}, {"url", "http://x:80/y"}}));
  EXPECT_TRUE(parseKeyValueBlock("").empty());
}

TEST(ParseUptime, Labels) {
  // Only the labelled lines yield keys; the blank line and the bare "Load averages:" header add
  // nothing. Each label maps to a fixed key: uptime, load1, load5, load15.
  auto u = parseUptime(
      "Uptime: 3 days\n\nLoad averages:\n1  minute:   0.5%\n5  minutes:  1.0%\n"
      "15 minutes:  2.0%\n");
  EXPECT_EQ(u, (Cells{{"uptime", "3 days"}, {"load1", "0.5%"}, {"load5", "1.0%"}, {"load15", "2.0%"}}));
  // One blank between the digit and the word is not the 1-minute label, and
  // without an "Uptime:" line there is no "uptime".
  EXPECT_EQ(parseUptime("1 minute: 0.5%\n15 minutes: 1\n"), (Cells{{"load15", "1"}}));
}

TEST(ParseCPUs, Pieces) {
  // Each "CPU socket:" line starts a new map whose Socket is that line's value. The later "Socket:
  // x" line in the first block does not replace "0", while other key-value lines join the current
  // block.
  EXPECT_EQ(parseCPUs("CPU socket: 0\nModel: Xeon\nCores: 4\nSocket: x\nCPU socket: 1\nModel: Atom\n"),
            (std::vector<Cells>{{{"Socket", "0"}, {"Model", "Xeon"}, {"Cores", "4"}},
                                {{"Socket", "1"}, {"Model", "Atom"}}}));
  // An indented line that is not a key-value pair also starts a block, with its trimmed text as
  // Socket.
  EXPECT_EQ(parseCPUs("  Summary line\nCores: 2\n"),
            (std::vector<Cells>{{{"Socket", "Summary line"}, {"Cores", "2"}}}));
  EXPECT_TRUE(parseCPUs("  \n").empty());
}

// --- parseRoutes -----------------------------------------------------------------

TEST(ParseRoutes, Lines) {
  // A record's fields, as the JSON of a route names them.
  struct Fields {
    std::string_view prefix, protocol;
    bool selected, fib;
    std::string_view via, interface, distance, uptime, raw;
    // Defaulted comparison over all nine fields, so one EXPECT_TRUE checks a whole record.
    bool operator==(const Fields&) const = default;
  };
  struct Case {
    const char* line;
    std::optional<Fields> want;
  };
  auto route = [](std::string_view prefix, std::string_view protocol, bool sel, bool fib, std::string_view via,
                  std::string_view iface, std::string_view dist, std::string_view uptime,
                  std::string_view raw) { return Fields{prefix, protocol, sel, fib, via, iface, dist, uptime, raw}; };
  // The flag after the code letter sets selected ('>') and fib ('*'), so "K *" is fib only and "B"
  // with blanks is neither. The bracket text gives distance, and the next hop is the address after
  // "via". The interface stops before " onlink" or " inactive", and "(recursive)" leaves it empty.
  // Trailing blanks are cut from raw, and a line without an uptime gives "".
  const std::vector<Case> cases = {
      {"C>* 10.0.0.0/24 is directly connected, eth1, 00:10:00",
       route("10.0.0.0/24", "connected", true, true, "", "eth1", "", "00:10:00",
             "C>* 10.0.0.0/24 is directly connected, eth1, 00:10:00")},
      {"S>* 0.0.0.0/0 [1/0] via 10.0.0.1, eth0, weight 1, 00:10:00",
       route("0.0.0.0/0", "static", true, true, "10.0.0.1", "eth0", "1/0", "00:10:00",
             "S>* 0.0.0.0/0 [1/0] via 10.0.0.1, eth0, weight 1, 00:10:00")},
      {"B   10.2.0.0/16 [20/0] via 10.9.9.9 (recursive), weight 1, 1d02h03m",
       route("10.2.0.0/16", "bgp", false, false, "10.9.9.9", "", "20/0", "1d02h03m",
             "B   10.2.0.0/16 [20/0] via 10.9.9.9 (recursive), weight 1, 1d02h03m")},
      {"K * 10.3.0.0/16 [0/0] via 10.0.0.1, eth2 onlink, 2w1d  ",
       route("10.3.0.0/16", "kernel", false, true, "10.0.0.1", "eth2", "0/0", "2w1d",
             "K * 10.3.0.0/16 [0/0] via 10.0.0.1, eth2 onlink, 2w1d")},
      {"O   10.4.0.0/24 [110/20] via 10.0.0.2, eth3 inactive, weight 1, 00:00:10",
       route("10.4.0.0/24", "ospf", false, false, "10.0.0.2", "eth3", "110/20", "00:00:10",
             "O   10.4.0.0/24 [110/20] via 10.0.0.2, eth3 inactive, weight 1, 00:00:10")},
      {"t>* 10.5.0.0/24 is directly connected, lo",
       route("10.5.0.0/24", "table-direct", true, true, "", "lo", "", "", "t>* 10.5.0.0/24 is directly connected, lo")},
      {"X>* 10.0.0.0/24 is directly connected, eth1", std::nullopt},  // not a route code
      {" S>* 10.0.0.0/24 via 10.0.0.1, eth0", std::nullopt},          // indented next hop
      {"  *                    via 10.0.0.3, eth1, weight 1, 00:10:00", std::nullopt},
      {"Codes: K - kernel route, C - connected, S - static, R - RIP,", std::nullopt},
      {"S>* 10.0.0.0 via 10.0.0.1, eth0", std::nullopt},  // no prefix length
  };
  for (const auto& c : cases) {
    auto got = parseRoutes(c.line);
    // A null want means the line must yield no route at all, not a route with empty fields.
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.line;
    const Route& r = got[0];
    Fields have{r.prefix(),    r.protocol(), r.selected(), r.fib(), r.via(),
                r.interface(), r.distance(), r.uptime(),   r.raw()};
    EXPECT_TRUE(have == *c.want) << c.line << "\n" << toJSON(ordered_json(r));
  }
}

TEST(ParseRoutes, IPv6Sample) {
  const std::string text = qbtest::routerSample("show-ipv6-route.txt");  // the routes view it
  auto routes = parseRoutes(text);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(
      toJSON(ordered_json(routes[0])),
      R"({"prefix":"2001:db8:201::/64","protocol":"connected","selected":true,"fib":true,)"
      R"("interface":"eth0.201","uptime":"00:00:46","raw":"C\u003e* 2001:db8:201::/64 is directly connected, eth0.201, 00:00:46"})");
  EXPECT_EQ(routes[1].prefix(), "2001:db8:1000::/36");
  EXPECT_EQ(routes[1].via(), "2001:db8:201::ffff");
  EXPECT_EQ(routes[1].interface(), "eth0.201");
  EXPECT_EQ(routes[1].distance(), "1/0");
  EXPECT_EQ(routes[1].uptime(), "00:00:08");
}

// --- parseInterfaceDetail ------------------------------------------------------

TEST(ParseInterfaceDetail, EthernetSample) {
  auto d = parseInterfaceDetail(qbtest::routerSample("show-interfaces-ethernet-eth0.txt"));
  ASSERT_TRUE(d);
  // Fields not set here, such as description, stay at their defaults and must match the defaults
  // the reader leaves.
  InterfaceDetail want;
  want.name = "eth0";
  want.flags = {"BROADCAST", "MULTICAST", "UP", "LOWER_UP"};
  want.mtu = 1500;
  want.qdisc = "pfifo_fast";
  want.state = "UP";
  want.mac = "00:50:44:00:f5:c9";
  want.addresses = {"fe80::250:44ff:fe00:f5c9/64"};
  want.rx = {{"bytes", 56735451}, {"packets", 179841}, {"errors", 0},
             {"dropped", 0},      {"overrun", 0},      {"mcast", 142380}};
  want.tx = {{"bytes", 5601460}, {"packets", 62595}, {"errors", 0}, {"dropped", 0}, {"carrier", 0}, {"collisions", 0}};
  EXPECT_EQ(*d, want);
}

TEST(ParseInterfaceDetail, EdgeCases) {
  // Without an interface header line there is no detail, even when address lines are present.
  EXPECT_FALSE(parseInterfaceDetail("    inet 10.0.0.1/24 brd 10.0.0.255 scope global eth0\n"));
  EXPECT_FALSE(parseInterfaceDetail(""));

  // The name stops at '@', "<>" gives no flags, and an unreadable mtu gives 0. Description is
  // trimmed but keeps its inner colon. Counter names come from a "TX:" or "RX:" header and values
  // from the next line, matched by position: "x" reads 0, and "errors" has no value, so it is left
  // out. The RX header has no line after it, so rx stays empty.
  auto d = parseInterfaceDetail(
      "eth0.10@eth0: <> mtu big qdisc noqueue state DOWN\n"
      "    inet 10.0.0.1/24 scope global eth0.10\n"
      "    Description: uplink: primary \n"
      "eth1: <UP> mtu 9000 state UP\n"  // a second header is ignored
      "    TX:  bytes packets errors\n"
      "         12   x\n"
      "    RX:  bytes\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "eth0.10");
  EXPECT_TRUE(d->flags.empty());
  EXPECT_EQ(d->mtu, 0);
  EXPECT_EQ(d->qdisc, "noqueue");
  EXPECT_EQ(d->state, "DOWN");
  EXPECT_EQ(d->addresses, (std::vector<std::string>{"10.0.0.1/24"}));
  EXPECT_EQ(d->description, "uplink: primary");
  EXPECT_EQ(d->tx, (std::map<std::string, uint64_t>{{"bytes", 12}, {"packets", 0}}));
  EXPECT_TRUE(d->rx.empty());

  // Counters beyond 64 bits read as the largest value; a blank value line
  // drops the pending header.
  auto big = parseInterfaceDetail(
      "lo: <LOOPBACK> mtu 65536\nRX: bytes packets\n99999999999999999999 7\n"
      "TX: bytes\n\n5\n");
  ASSERT_TRUE(big);
  // The twenty-digit count saturates at UINT64_MAX rather than wrapping, and "packets" still reads
  // 7.
  EXPECT_EQ(big->rx, (std::map<std::string, uint64_t>{{"bytes", UINT64_MAX}, {"packets", 7}}));
  EXPECT_TRUE(big->tx.empty());
}

TEST(ParseInterfaceDetail, JSONForm) {
  InterfaceDetail d;
  d.name = "eth0";
  // The JSON keeps a fixed key order and leaves description out while it is empty. Once set,
  // description sits between addresses and rx, and UINT64_MAX is written as a full unsigned
  // number.
  EXPECT_EQ(toJSON(ordered_json(d)),
            R"({"name":"eth0","flags":[],"mtu":0,"qdisc":"","state":"","mac":"","addresses":[],"rx":{},"tx":{}})");
  d.description = "wan";
  d.rx["bytes"] = UINT64_MAX;
  EXPECT_EQ(toJSON(ordered_json(d)),
            R"({"name":"eth0","flags":[],"mtu":0,"qdisc":"","state":"","mac":"","addresses":[],)"
            R"("description":"wan","rx":{"bytes":18446744073709551615},"tx":{}})");
}

// --- commits, processes -----------------------------------------------------------

TEST(ParseCommits, Sample) {
  // Neither appended line yields a revision: commits[7] is the sample's root entry and the size
  // stays 8. The second appended line has no seconds in its time.
  auto commits = parseCommits(qbtest::routerSample("show-system-commit.txt") +
                              "junk line\n  8 2015-03-24 23:43 by x via y\n");
  ASSERT_EQ(commits.size(), 8u);
  EXPECT_EQ(commits[0], (CommitRevision{0, "2015-03-30 08:53:03", "vyos", "cli"}));
  EXPECT_EQ(commits[7], (CommitRevision{7, "2015-03-24 23:43:45", "root", "boot-config-loader"}));
  EXPECT_EQ(toJSON(ordered_json(commits[2])),
            R"({"revision":2,"time":"2015-03-26 21:26:01","by":"root","via":"boot-config-loader"})");
}

TEST(ParseProcesses, Listing) {
  // The blank line and the line with only three fields add no row. The command's fields are joined
  // with single blanks, so the double blank after suricata becomes one.
  auto rows = parseProcesses(
      "    1 ?        Ss     0:02 /sbin/init\n"  // the first line is skipped whatever it holds
      "  812 ?        Ssl    1:10 /usr/bin/suricata  -c /etc/suricata/suricata.yaml\n"
      "\n"
      "  900 pts/0    R+\n"
      "  913 pts/0    R+     0:00 ps\n");
  EXPECT_EQ(maps(rows), (std::vector<Cells>{
                            {{"pid", "812"},
                             {"tty", "?"},
                             {"stat", "Ssl"},
                             {"time", "1:10"},
                             {"command", "/usr/bin/suricata -c /etc/suricata/suricata.yaml"}},
                            {{"pid", "913"}, {"tty", "pts/0"}, {"stat", "R+"}, {"time", "0:00"}, {"command", "ps"}},
                        }));
  EXPECT_TRUE(parseProcesses("").empty());
}

// --- sections -------------------------------------------------------------------

TEST(SplitSections, FirewallStatistics) {
  const std::string sep = std::string(33, '-');
  // Parts are cut at lines of exactly 33 dashes, and blanks, a tab or a CR may follow them. A
  // part's first line is its title. Parts with no dash-ruled table ("Rulesets Information", "No
  // table here") give no section, and the part titled "Rulesets again" gives none either, although
  // it holds a table. The 32- and 34-dash lines do not cut and are skipped inside the third table.
  std::string text = "Rulesets Information\n" + sep + "\n" +
                     "IPv4 Firewall \"forward filter\"\n\n"
                     "Rule    Packets  Bytes\n"
                     "------  -------  -----\n"
                     "10      5        300\n" +
                     sep + " \t\r\n" +  // blanks and a tab may follow the separator
                     "\n\nNo table here\njust text\n" + sep + "\n" + "Empty table\nRule\n----\n" + sep + "\n" +
                     "Rulesets again\nA\n--\nx\n" + sep + "\n" + "Dashes that do not cut\nA   B\n--  --\n" +
                     std::string(32, '-') + "\n" + "a   b\n" + std::string(34, '-') + "\nc   d\n";
  auto sections = splitSections(text);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].title, "IPv4 Firewall \"forward filter\"");
  EXPECT_EQ(maps(sections[0].rows), (std::vector<Cells>{{{"Rule", "10"}, {"Packets", "5"}, {"Bytes", "300"}}}));
  EXPECT_EQ(sections[1].title, "Empty table");
  EXPECT_TRUE(sections[1].rows.empty());
  EXPECT_EQ(sections[2].title, "Dashes that do not cut");
  EXPECT_EQ(maps(sections[2].rows), (std::vector<Cells>{{{"A", "a"}, {"B", "b"}}, {{"A", "c"}, {"B", "d"}}}));
  EXPECT_EQ(toJSON(ordered_json(sections[1])), R"({"title":"Empty table","rows":[]})");
  EXPECT_TRUE(splitSections("").empty());
}

TEST(SplitPKISections, Listing) {
  // A title is a line ending in ':' that starts at column 0 or after a tab. "  indented line:" is
  // not a title, so it becomes a row of the table above. Cut at Name's span [0,8), it reads
  // "indent", and "ed line:" goes to Subject. Text before the first title is dropped, and a title
  // with no table gives empty rows.
  auto sections = splitPKISections(
      "ignored before the first title\n"
      "Certificate Authorities:\n"
      "Name    Subject\n"
      "------  -------\n"
      "ca-1    CN=Root\n"
      "  indented line:\n"
      "Certificates:\n"
      "\n"
      "\tTabbed title:\n"
      "Key  Value\n"
      "---  -----\n"
      "k    v\n");
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].title, "Certificate Authorities");
  EXPECT_EQ(maps(sections[0].rows), (std::vector<Cells>{{{"Name", "ca-1"}, {"Subject", "CN=Root"}},
                                                        {{"Name", "indent"}, {"Subject", "ed line:"}}}));
  EXPECT_EQ(sections[1].title, "Certificates");
  EXPECT_TRUE(sections[1].rows.empty());
  EXPECT_EQ(sections[2].title, "Tabbed title");
  EXPECT_EQ(maps(sections[2].rows), (std::vector<Cells>{{{"Key", "k"}, {"Value", "v"}}}));
  EXPECT_TRUE(splitPKISections("no titles\n  here:\n").empty());
}

// --- VRRP and small readers ----------------------------------------------------------

TEST(ParseVRRP, States) {
  // The "not available" text and a blank text both mean VRRP is not running, while any other text
  // without a table means running with no groups.
  auto off = parseVRRP("VRRP is not available\n");
  EXPECT_TRUE(off.groups.empty());
  EXPECT_FALSE(off.running);
  EXPECT_FALSE(parseVRRP(" \n").running);

  auto noTable = parseVRRP("something else\n");
  EXPECT_TRUE(noTable.groups.empty());
  EXPECT_TRUE(noTable.running);

  auto st = parseVRRP(
      "Name    Interface      VRID  State    Priority  Last Transition\n"
      "------  -----------  ------  -------  --------  -----------------\n"
      "LAN     eth1             10  MASTER   200       1h2m\n"
      "        eth2             11  BACKUP\n");
  EXPECT_TRUE(st.running);
  ASSERT_EQ(st.groups.size(), 1u);
  // The second table line has no Name, so its cells join the LAN group with ", ".
  EXPECT_EQ(st.groups[0], (VRRPGroupState{"LAN", "eth1, eth2", "10, 11", "MASTER, BACKUP", "200", "1h2m"}));
  EXPECT_EQ(toJSON(ordered_json(st.groups[0])),
            R"({"name":"LAN","interface":"eth1, eth2","vrid":"10, 11","state":"MASTER, BACKUP",)"
            R"("priority":"200","last_transition":"1h2m"})");
}

TEST(SmallReaders, SplitHostPortAndAtoiSafe) {
  EXPECT_EQ(splitHostPort("10.0.0.1:443"), (std::pair<std::string, std::string>{"10.0.0.1", "443"}));
  EXPECT_EQ(splitHostPort("10.0.0.1"), (std::pair<std::string, std::string>{"10.0.0.1", ""}));
  // The split is at the last colon, so an IPv6 address without a port comes apart as "fe80:" and
  // "1".
  EXPECT_EQ(splitHostPort("fe80::1"), (std::pair<std::string, std::string>{"fe80:", "1"}));

  struct Case {
    const char* in;
    uint64_t want;
  };
  // Surrounding blanks and leading zeros are accepted, and values past 2^64-1 saturate. Any other
  // character, including a sign or a dot, makes the whole result 0, as does empty input.
  for (const auto& c : std::vector<Case>{{" 42 ", 42},
                                         {"007", 7},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", UINT64_MAX},
                                         {"5s", 0},
                                         {"1.5", 0},
                                         {"-1", 0},
                                         {"+1", 0},
                                         {"", 0}}) {
    EXPECT_EQ(atoiSafe(c.in), c.want) << c.in;
  }
}

TEST(TextHelpers, UnicodeWhiteSpace) {
  // Trimming recognises Unicode white space encoded in UTF-8, but a lone invalid byte such as \xFF
  // counts as text and stays.
  EXPECT_EQ(trimText("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");  // no-break and ideographic spaces
  EXPECT_EQ(trimText("\xFFx\xFF"), "\xFFx\xFF");             // invalid bytes are not space
  EXPECT_EQ(textFields("a\xE2\x80\x83"
                       "b  c"),
            (std::vector<std::string_view>{"a", "b", "c"}));
  // slice counts characters, not bytes: "é" is one, so [1,3) of "étape" is "ta". A start at the
  // end gives "", and an end past the text is clamped.
  EXPECT_EQ(slice("\xC3\xA9tape", 1, 3), "ta");
  EXPECT_EQ(slice("abc", 3, -1), "");
  EXPECT_EQ(slice("abc", 1, 99), "bc");
}

TEST(Parsers, InvalidUTF8StillParses) {
  // Invalid bytes pass through unchanged into the route's interface and the table's header and
  // cells; nothing is replaced or dropped.
  auto routes = parseRoutes("C>* 10.0.0.0/24 is directly connected, eth\xFF, 00:10:00");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].interface(), "eth\xFF");
  auto rows = parseTable("A\xFF    B\n----  --\n\xFF\xFE    b\n");
  ASSERT_TRUE(rows);
  EXPECT_EQ(maps(*rows), (std::vector<Cells>{{{"A\xFF", "\xFF\xFE"}, {"B", "b"}}}));
}
