/*
 * Checks how views/ipaddr parses addresses and networks. parseIPAddr takes some text forms and
 * refuses others, and reports the family and zone of what it takes. parseIPNetwork refuses
 * malformed prefixes, and networkContains matches an address against a prefix. The tables pin two
 * rules: an IPv4-mapped IPv6 address reads as IPv4, while a network written in IPv6, mapped or
 * not, stays IPv6. As a result, containment never crosses families.
 */
#include "views/ipaddr.hpp"

#include <gtest/gtest.h>

namespace qb::views {
namespace {

TEST(IPAddr, TextForms) {
  // ok says whether the text should parse; v4 and zone are compared only for texts that do.
  struct Case {
    const char* text;
    bool ok;
    bool v4;
    const char* zone;
  };
  const Case cases[] = {
      {"192.0.2.1", true, true, ""},
      {"0.0.0.0", true, true, ""},
      {"2001:db8::1", true, false, ""},
      {"::", true, false, ""},
      {"fe80::1%eth0", true, false, "eth0"},
      {"::ffff:192.0.2.1", true, true, ""},  // IPv4-mapped reads as IPv4
      {"::ffff:c000:201", true, true, ""},
      {"::192.0.2.1", true, false, ""},  // IPv4-compatible is not mapped
      {"192.0.2.01", false, false, ""},  // leading zero
      {"192.0.2", false, false, ""},
      {"192.0.2.256", false, false, ""},
      {" 192.0.2.1", false, false, ""},
      {"192.0.2.1/24", false, false, ""},
      {"192.0.2.1%eth0", false, false, ""},
      {"fe80::1%", false, false, ""},
      {"dhcp", false, false, ""},
      {"gw.example.net", false, false, ""},
      {"", false, false, ""},
      {"2001:db8:::1", false, false, ""},
  };
  for (const auto& c : cases) {
    auto a = parseIPAddr(c.text);
    // ASSERT ends the test at the first mismatch, so a missing value is never dereferenced on the
    // next lines.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->v4, c.v4) << c.text;
    EXPECT_EQ(a->zone, c.zone) << c.text;
  }
  // The mapped and dotted forms must compare equal as parsed values, not merely share the v4 flag.
  EXPECT_EQ(parseIPAddr("::ffff:192.0.2.1"), parseIPAddr("192.0.2.1"));
  // The view is eleven bytes long and holds a NUL with text after it. The parser must read the
  // whole view rather than stop at the NUL, and refuse it.
  EXPECT_EQ(parseIPAddr(std::string_view("192.0.2.1\0x", 11)), std::nullopt);
}

TEST(IPNetwork, ContainsFollowsPrefixAndFamily) {
  struct Case {
    const char* network;
    const char* addr;
    bool inside;
  };
  const Case cases[] = {
      {"192.0.2.10/24", "192.0.2.1", true},  // host bits set: the network is 192.0.2.0/24
      {"192.0.2.10/24", "192.0.3.1", false},
      {"198.51.100.2/30", "198.51.100.1", true},
      {"198.51.100.2/30", "198.51.100.4", false},
      {"203.0.113.45/32", "203.0.113.45", true},
      {"203.0.113.45/32", "203.0.113.46", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.1.2.3/9", "10.127.255.255", true},
      {"10.1.2.3/9", "10.128.0.0", false},
      {"192.0.2.10/24", "::ffff:192.0.2.1", true},  // a mapped gateway is IPv4
      // A network written in IPv6 is IPv6, also in the mapped form: an IPv4
      // address, in either writing, never falls into it.
      {"::ffff:192.0.2.0/120", "192.0.2.77", false},
      {"::ffff:192.0.2.0/120", "::ffff:192.0.2.200", false},
      {"::ffff:0:0/96", "192.0.2.1", false},
      {"::/0", "192.0.2.1", false},  // never across families
      {"::/0", "::ffff:192.0.2.1", false},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8:1::5/64", "2001:db8:1::1", true},
      {"2001:db8:1::5/64", "2001:db8:2::1", false},
      {"2001:db8:1::5/63", "2001:db8:1:1::1", true},
      {"fe80::2f0:cbff:fe00:99/64", "fe80::1%eth0", true},  // the zone is not part of the address
      {"2001:db8::/128", "2001:db8::", true},
  };
  // Host bits in the base are masked off. In the /9 cases, nine bits cover the first octet and the
  // top bit of the second: a second octet of 127 (0111 1111) shares that top bit with the base's
  // 1, while 128 (1000 0000) does not.
  for (const auto& c : cases) {
    auto net = parseIPNetwork(c.network);
    auto addr = parseIPAddr(c.addr);
    // Every text in this table is a valid input, so a parse failure is a test failure, not a case
    // result.
    ASSERT_TRUE(net && addr) << c.network << " " << c.addr;
    EXPECT_EQ(networkContains(*net, *addr), c.inside) << c.network << " " << c.addr;
  }
}

TEST(IPNetwork, Refused) {
  // Refused are: no prefix, a keyword, a length beyond the family width (33 for IPv4, 129 for
  // IPv6), a length with a leading zero, a sign or a letter, an empty length or address, a zone, a
  // trailing blank, and a host name.
  for (const char* text :
       {"192.0.2.1", "dhcp", "dhcpv6", "192.0.2.1/33", "2001:db8::/129", "192.0.2.1/024", "192.0.2.1/+24",
        "192.0.2.1/-1", "192.0.2.1/", "/24", "fe80::1%eth0/64", "192.0.2.1/24 ", "192.0.2.1/2a", "host/24"}) {
    EXPECT_EQ(parseIPNetwork(text), std::nullopt) << text;
  }
  // A length of zero is accepted even when the address has host bits set.
  auto n = parseIPNetwork("192.0.2.1/0");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->bits, 0);
  // The mapped form with a prefix keeps its IPv6 family and its length as written, 104, rather
  // than being shortened to an IPv4 length.
  auto m = parseIPNetwork("::ffff:192.0.2.0/104");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->base.v4);
  EXPECT_EQ(m->bits, 104);
  auto v6 = parseIPNetwork("::ffff:0:0/95");  // shorter than the mapped prefix: an IPv6 network
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->base.v4);
}

}  // namespace
}  // namespace qb::views
