#include "views/secrets.hpp"

#include <gtest/gtest.h>

#include "core/base/text.hpp"

namespace qb::views {
namespace {

using Path = std::vector<std::string>;

Path words(std::string_view s) { return fields(s); }

struct LeafCase {
  const char* path;
  bool secret;
};

TEST(SecretLeaf, KnownSecretsAndTheirLookalikes) {
  const LeafCase cases[] = {
      {"service https api keys id quillbrace key", true},
      {"system login user vyos authentication encrypted-password", true},
      {"system login user vyos authentication plaintext-password", true},
      {"system login user vyos authentication otp key", true},
      {"interfaces wireguard wg0 private-key", true},
      {"interfaces wireguard wg0 peer phone preshared-key", true},
      {"vpn ipsec authentication psk office secret", true},
      {"vpn ipsec site-to-site peer 192.0.2.1 authentication pre-shared-secret", true},
      {"system login radius server 192.0.2.9 key", true},
      {"system login tacacs server 192.0.2.9 key", true},
      {"service pppoe-server authentication radius server 192.0.2.9 key", true},
      {"protocols bgp neighbor 192.0.2.1 password", true},
      {"pki certificate web private key", true},
      {"pki openvpn shared-secret site key", true},
      {"container name app environment DB_PASSWORD value", true},
      {"interfaces wireless wlan0 security wpa passphrase", true},
      // Not secrets: public keys, names, key ids, switches.
      {"interfaces wireguard wg0 peer phone public-key", false},
      {"system login user vyos authentication public-keys me key", false},
      {"system login user vyos authentication public-keys me type", false},
      {"service https api keys id quillbrace", false},
      {"service ssh disable-password-authentication", false},
      {"container name app environment TZ", false},
      {"container name app image", false},
      {"interfaces ethernet eth0 description", false},
      // SNMP communities are named by their secret; MACsec keys, the
      // commit-archive URL and monitoring tokens.
      {"service snmp community", true},
      {"service snmp trap-target 192.0.2.5 community", true},
      {"system config-management commit-archive location", true},
      {"interfaces macsec macsec0 security mka cak", true},
      {"interfaces macsec macsec0 security static key", true},
      {"interfaces macsec macsec0 security static peer r2 key", true},
      {"service monitoring telegraf influxdb authentication token", true},
      {"service monitoring telegraf splunk authentication token", true},
      {"service snmp community public authorization", false},
      {"interfaces macsec macsec0 security mka ckn", false},
      {"service monitoring telegraf influxdb authentication username", false},
      {"key", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSecretLeaf(words(c.path)), c.secret) << c.path;
}

const json kTree = json::parse(R"({
  "https": {"api": {"keys": {"id": {"quillbrace": {"key": "k-1"}, "ops": {"key": "k-2"}}}, "rest": {}}},
  "ssh": {"port": "22"},
  "radius": {"server": {"192.0.2.9": {"key": ["s1", "s2"]}}}
})");

TEST(MaskConfigTree, SecretsBelowTheBaseAreMaskedAndNothingElse) {
  json masked = maskConfigTree(kTree, {"service"});
  EXPECT_EQ(masked["https"]["api"]["keys"]["id"]["quillbrace"]["key"], "********");
  EXPECT_EQ(masked["https"]["api"]["keys"]["id"]["ops"]["key"], "********");
  EXPECT_EQ(masked["ssh"]["port"], "22");
  EXPECT_EQ(masked["https"]["api"]["rest"], json::object());
  // A multi-value keeps its length.
  EXPECT_EQ(masked["radius"]["server"]["192.0.2.9"]["key"], json::array({"********", "********"}));
  // Only the secret values differ.
  json back = masked;
  back["https"]["api"]["keys"] = kTree["https"]["api"]["keys"];
  back["radius"] = kTree["radius"];
  EXPECT_EQ(back, kTree);
}

TEST(MaskConfigTree, PathsCountFromTheRequestedSubtree) {
  // The same tree read at another base holds no secret.
  EXPECT_EQ(maskConfigTree(kTree["https"]["api"]["keys"], {"other"}), kTree["https"]["api"]["keys"]);
  // Read below "keys": the root is the "id" node.
  json atKeys = maskConfigTree(kTree["https"]["api"]["keys"], {"service", "https", "api", "keys"});
  EXPECT_EQ(atKeys["id"]["quillbrace"]["key"], "********");
}

TEST(MaskConfigTree, AnswersWrappedInTheLastPathWord) {
  struct Case {
    json tree;
    Path base;
    json want;
  };
  const Case cases[] = {
      // A tag node answered inside a member named after it.
      {json::parse(R"({"id": {"a": {"key": "x"}}})"),
       {"service", "https", "api", "keys", "id"},
       json::parse(R"({"id": {"a": {"key": "********"}}})")},
      // A leaf answered as {name: value}.
      {json::parse(R"({"key": "x"})"), words("service https api keys id a key"), json::parse(R"({"key": "********"})")},
      // A leaf answered as the bare value.
      {json("x"), words("service https api keys id a key"), json("********")},
      {json::parse(R"({"private-key": "x", "port": "51820"})"), words("interfaces wireguard wg0"),
       json::parse(R"({"private-key": "********", "port": "51820"})")},
      {nullptr, words("interfaces"), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(maskConfigTree(c.tree, c.base), c.want) << c.tree.dump();
}

TEST(MaskSetCommands, ReplacesOnlySecretValues) {
  const std::string text =
      "set service https api keys id admin key 'xyz'\n"
      "set service https api keys id admin\n"
      "set system login user vyos authentication encrypted-password '$6$abc'\r\n"
      "set system login user vyos authentication public-keys me key 'AAAAB3'\n"
      "set interfaces wireguard wg0 private-key 'it'\\''s secret'\n"
      "set container name app environment TZ value 'Europe/Berlin'\n"
      "set interfaces ethernet eth0 description 'key secret'\n"
      "delete service https api keys id admin key 'xyz'\n"
      "set vpn ipsec authentication psk a secret \"two words\"";
  const std::string want =
      "set service https api keys id admin key '********'\n"
      "set service https api keys id admin\n"
      "set system login user vyos authentication encrypted-password '********'\r\n"
      "set system login user vyos authentication public-keys me key 'AAAAB3'\n"
      "set interfaces wireguard wg0 private-key '********'\n"
      "set container name app environment TZ value '********'\n"
      "set interfaces ethernet eth0 description 'key secret'\n"
      "delete service https api keys id admin key '********'\n"
      "set vpn ipsec authentication psk a secret '********'";
  EXPECT_EQ(maskSetCommands(text), want);
  EXPECT_EQ(maskSetCommands(""), "");
}

TEST(MaskSetCommands, AValueWithALineFeedFailsClosedLineByLine) {
  // The router prints the line feed as it is: neither half reads as a
  // complete command, so both are masked whole.
  EXPECT_EQ(maskSetCommands("set pki certificate c private key 'line1\nline2'\nset system host-name r1\n"),
            "********\n********\nset system host-name r1\n");
}

TEST(MaskSetCommands, AnApostropheInsideAValueLeavesNoQuoteOpen) {
  // The router does not escape a quote inside a quoted value.
  const std::string text =
      "set interfaces ethernet eth0 description 'Bob's uplink'\n"
      "set interfaces wireguard wg0 private-key 'cHJpdmF0ZQ=='\n"
      "set service https api keys id ui key 'k-1'\n"
      "set system login user vyos authentication encrypted-password '$6$abc'\n"
      "set system host-name 'r1'";
  const std::string want =
      "set interfaces ethernet eth0 description 'Bob's uplink'\n"
      "set interfaces wireguard wg0 private-key '********'\n"
      "set service https api keys id ui key '********'\n"
      "set system login user vyos authentication encrypted-password '********'\n"
      "set system host-name 'r1'";
  EXPECT_EQ(maskSetCommands(text), want);
}

TEST(MaskSetCommands, LinesThatAreNotCompleteCommandsAreMaskedWhole) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"set system host-name 'r1", "********"},          // a quote left open
      {"uplink' set x password 'y'", "********"},        // the rest of a value
      {"set system o'brien level 'admin'", "********"},  // a quote inside a bare word
      {"show interfaces", "********"},
      {"set service ssh disable-password-authentication", "set service ssh disable-password-authentication"},
      {"set x password ''", "set x password '********'"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSetCommands(c.line), c.want) << c.line;
}

TEST(MaskConfigText, NestedBlocksTagNodesAndWrappedRoots) {
  const std::string text =
      "/* a comment { key x } */\n"
      "interfaces {\n"
      "    wireguard wg0 {\n"
      "        address 10.100.0.1/24\n"
      "        peer \"my phone\" {\n"
      "            preshared-key \"psk value\"\n"
      "            public-key AAAA\n"
      "        }\n"
      "        private-key cHJpdmF0ZQ==\n"
      "    }\n"
      "}\n"
      "service {\n"
      "    https {\n"
      "        api {\n"
      "            keys {\n"
      "                id quillbrace {\n"
      "                    key change-me\n"
      "                }\n"
      "            }\n"
      "        }\n"
      "    }\n"
      "}\n"
      "system { login { user vyos { authentication { encrypted-password $6$x } } } }\n"
      "// vyos-config-version: \"a@1\"\n";
  const std::string want =
      "/* a comment { key x } */\n"
      "interfaces {\n"
      "    wireguard wg0 {\n"
      "        address 10.100.0.1/24\n"
      "        peer \"my phone\" {\n"
      "            preshared-key \"********\"\n"
      "            public-key AAAA\n"
      "        }\n"
      "        private-key ********\n"
      "    }\n"
      "}\n"
      "service {\n"
      "    https {\n"
      "        api {\n"
      "            keys {\n"
      "                id quillbrace {\n"
      "                    key ********\n"
      "                }\n"
      "            }\n"
      "        }\n"
      "    }\n"
      "}\n"
      "system { login { user vyos { authentication { encrypted-password ******** } } } }\n"
      "// vyos-config-version: \"a@1\"\n";
  EXPECT_EQ(maskConfigText(text, {}), want);

  struct Case {
    const char* text;
    Path base;
    const char* want;
  };
  const Case cases[] = {
      // Read below "keys".
      {"id quillbrace {\n    key abc\n}\n", words("service https api keys"), "id quillbrace {\n    key ********\n}\n"},
      // A tag node wrapped in its own name.
      {"id quillbrace {\n    key abc\n}\n", words("service https api keys id"),
       "id quillbrace {\n    key ********\n}\n"},
      // A leaf read on its own.
      {"key abc\n", words("service https api keys id quillbrace key"), "key ********\n"},
      {"key abc\n", words("service https api keys id quillbrace"), "key ********\n"},
      // The same text elsewhere is not secret.
      {"id quillbrace {\n    key abc\n}\n", words("system"), "id quillbrace {\n    key abc\n}\n"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskConfigText(c.text, c.base), c.want) << c.text;
}

TEST(MaskSecrets, SNMPCommunityNamesInEveryForm) {
  json tree = json::parse(R"({"community": {"public": {"authorization": "ro"}, "s3cret": {"authorization": "rw"}},
                              "trap-target": {"192.0.2.5": {"community": "t0p"}}, "location": "r1"})");
  json masked = maskConfigTree(tree, words("service snmp"));
  EXPECT_EQ(masked, json::parse(R"({"community": {"********-1": {"authorization": "ro"},
                                                  "********-2": {"authorization": "rw"}},
                                    "trap-target": {"192.0.2.5": {"community": "********"}}, "location": "r1"})"));
  // One community, asked for by its node.
  EXPECT_EQ(maskConfigTree(json::parse(R"({"public": {"authorization": "ro"}})"), words("service snmp community")),
            json::parse(R"({"********": {"authorization": "ro"}})"));

  EXPECT_EQ(maskSetCommands("set service snmp community public authorization 'ro'\n"
                            "set service snmp community 'public'\n"
                            "set service snmp trap-target 192.0.2.5 community 't0p'"),
            "set service snmp community ******** authorization 'ro'\n"
            "set service snmp community '********'\n"
            "set service snmp trap-target 192.0.2.5 community '********'");

  EXPECT_EQ(maskConfigText("service {\n    snmp {\n        community public {\n            authorization ro\n"
                           "        }\n    }\n}\n",
                           {}),
            "service {\n    snmp {\n        community ******** {\n            authorization ro\n"
            "        }\n    }\n}\n");
}

TEST(MaskSecrets, TheCommitArchiveURLLosesOnlyItsPassword) {
  EXPECT_EQ(maskSetCommands("set system config-management commit-archive location 'sftp://bk:pa55@192.0.2.7/r1'"),
            "set system config-management commit-archive location 'sftp://bk:********@192.0.2.7/r1'");
  json masked = maskConfigTree(json::parse(R"({"location": ["scp://u:p@h/x", "tftp://h/x"]})"),
                               words("system config-management commit-archive"));
  EXPECT_EQ(masked, json::parse(R"({"location": ["scp://u:********@h/x", "tftp://h/x"]})"));
}

TEST(MaskConfigText, AQuoteLeftOpenMasksTheRestOfItsLine) {
  EXPECT_EQ(maskConfigText("interfaces {\n    ethernet eth0 {\n        description Bob's\n    }\n"
                           "    wireguard wg0 {\n        private-key abc\n    }\n}\n",
                           {}),
            "interfaces {\n    ethernet eth0 {\n        ********\n    }\n"
            "    wireguard wg0 {\n        private-key ********\n    }\n}\n");
}

TEST(MaskCommandLine, TheAgentsOwnRenderingOfOperations) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"set service https api keys id x key k-1", "set service https api keys id x key '********'"},
      {"set interfaces wireguard wg0 private-key 'it'\\''s'", "set interfaces wireguard wg0 private-key '********'"},
      {"set interfaces ethernet eth0 description 'it'\\''s'", "set interfaces ethernet eth0 description 'it'\\''s'"},
      {"delete service snmp community public", "delete service snmp community '********'"},
      {"set x password 'open", "********"},
      {"set system host-name r1", "set system host-name r1"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskCommandLine(c.line), c.want) << c.line;

  EXPECT_EQ(maskPathWords(words("service https api keys id x key k-1")),
            words("service https api keys id x key ********"));
  EXPECT_EQ(maskPathWords(words("service snmp community public authorization ro")),
            words("service snmp community ******** authorization ro"));
  EXPECT_EQ(maskPathWords(words("system host-name r1")), words("system host-name r1"));
}

}  // namespace
}  // namespace qb::views
