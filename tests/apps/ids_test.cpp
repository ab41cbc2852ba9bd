// The Suricata views and the prevention plan against the router double, with
// alert logs in Suricata's fast.log format under a scratch host root.
#include "apps/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_support.hpp"
#include "apps_support.hpp"

namespace qb::apps {
namespace {

using testing::Answer;

// Lines as Suricata writes them to fast.log.
const std::string kFull =
    "10/05/10-10:08:59.667372  [**] [1:2009187:4] ET WEB_CLIENT ACTIVEX iDefense COMRaider ActiveX Control "
    "Arbitrary File Deletion [**] [Classification: Web Application Attack] [Priority: 3] {TCP} "
    "203.0.113.144:80 -> 192.168.1.4:56068";
const std::string kBare =
    "12/15/2026-13:58:04.120034  [**] [1:2100498:7] GPL ATTACK_RESPONSE id check returned root [**] 198.51.100.7";

TEST(SuricataFast, ParsesTheLineFormat) {
  // The input mixes in a leading blank line, a CRLF ending, a line that is not an alert, and
  // padding spaces. Getting exactly two alerts back, with "raw" equal to the untrimmed constants,
  // shows that non-matching lines are skipped and that each kept line is trimmed of spaces and the
  // carriage return.
  auto alerts = parseSuricataFast("\n" + kFull + "\r\nnot an alert line\n  " + kBare + "  \n");
  ASSERT_EQ(alerts.size(), 2u);
  ordered_json full = alerts[0];
  EXPECT_EQ(full, ordered_json::parse(R"({"timestamp": "10/05/10-10:08:59.667372", "sid": "1:2009187:4",
      "message": "ET WEB_CLIENT ACTIVEX iDefense COMRaider ActiveX Control Arbitrary File Deletion",
      "classification": "Web Application Attack", "priority": "3", "protocol": "TCP",
      "source": "203.0.113.144:80", "destination": "192.168.1.4:56068", "raw": ")" +
                                      kFull + "\"}"));
  // The bare line has no classification, priority, protocol or arrow, so those keys are left out
  // rather than set empty, and the trailing address becomes "source".
  ordered_json bare = alerts[1];
  EXPECT_EQ(bare, ordered_json::parse(R"({"timestamp": "12/15/2026-13:58:04.120034", "sid": "1:2100498:7",
      "message": "GPL ATTACK_RESPONSE id check returned root", "source": "198.51.100.7", "raw": ")" +
                                      kBare + "\"}"));
  // Empty input gives an empty list, not a failure.
  EXPECT_EQ(parseSuricataFast("").size(), 0u);
}

TEST(SuricataFast, ReadTailDropsOnlyAPartialFirstLine) {
  qbtest::ScratchDir dir;
  // The file is 29 bytes: "first line\n" is 11, "second line\n" is 12, and "third\n" is 6.
  qbtest::spit(dir.file("log"), "first line\nsecond line\nthird\n");
  Result<std::string> out = readTail(dir.file("log"), 1000);
  ASSERT_TRUE(out.ok());
  // A limit larger than the file reads from offset 0, so the first line is whole and is kept.
  EXPECT_EQ(*out, "first line\nsecond line\nthird\n");
  // The last 15 bytes begin at offset 14, giving "ond line\n" (9 bytes) plus "third\n" (6 bytes);
  // the cut-off "ond line\n" is the part dropped.
  out = readTail(dir.file("log"), 15);  // starts inside "second line"
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "third\n");
  // This text is 9 bytes and has no trailing newline; the last 3 bytes are "fgh".
  qbtest::spit(dir.file("log"), "abc\ndefgh");
  out = readTail(dir.file("log"), 3);  // no newline in what was read: kept whole
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "fgh");
  // A missing file is an error, not an empty tail.
  EXPECT_FALSE(readTail(dir.file("missing"), 10).ok());
}

class IDS : public testing::RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    // Pointing the host root at the scratch directory makes the handlers look for the absolute log
    // paths under it, which is where writeLog puts them.
    env_.hostRoot = root_.path();
  }
  void writeLog(const std::string& path, const std::string& text) {
    // The absolute log path is appended to the scratch root, and its directories are made first
    // because spit only writes the file.
    std::filesystem::create_directories(std::filesystem::path(root_.path() + path).parent_path());
    qbtest::spit(root_.path() + path, text);
  }
  // Replaces the whole ipv4 firewall subtree on the router double. It then drops the client's
  // cached reads so the next handler call sees the change.
  void setFirewall(const json& ipv4) {
    json cfg = router_->config();
    cfg["firewall"]["ipv4"] = ipv4;
    router_->setConfig(cfg);
    client_->cache().invalidate("");
  }
  // Declares the suricata-ips container with kIPSImage and host networking. The tests below treat
  // that as the prevention engine being declared: the engine's log is merged in, and the plan
  // stops emitting container commands.
  void declareEngine() {
    json cfg = router_->config();
    cfg["container"]["name"]["suricata-ips"] = {{"image", std::string(kIPSImage)},
                                                {"allow-host-networks", json::object()}};
    router_->setConfig(cfg);
    client_->cache().invalidate("");
  }
  Answer plan(const json& body) { return call(handleIPSPlan, "POST", "/api/ids/ips/plan", body.dump()); }

  qbtest::ScratchDir root_;
};

TEST_F(IDS, AlertsOnTheRouterNewestTwoHundred) {
  env_.onRouter = true;
  Answer none = call(handleIDS, "GET", "/api/ids", "", RoleViewer);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.doc["alerts"], json::array());
  EXPECT_TRUE(none.doc["alerts_note"].get<std::string>().starts_with("No alert log yet"));
  EXPECT_EQ(none.doc["configured"], false);
  EXPECT_TRUE(none.doc["config"].is_null());
  EXPECT_EQ(none.doc["running"], false);

  std::string log;
  // This makes 250 alerts, oldest first. For i = 57 the line gets time 13:58:15.000007, sid
  // 1:1057:1 and message "Alert 57".
  for (int i = 0; i < 250; ++i)
    log += "12/15/2026-13:58:" + std::to_string(10 + i / 10) + ".00000" + std::to_string(i % 10) +
           "  [**] [1:" + std::to_string(1000 + i) + ":1] Alert " + std::to_string(i) +
           " [**] [Priority: 2] {UDP} 10.0.0.1:53 -> 10.0.0.2:5353\n";
  writeLog(std::string(kSuricataLog), log);
  Answer a = call(handleIDS, "GET", "/api/ids", "", RoleViewer);
  // Only the newest 200 are kept: 250 − 200 = 50 oldest are dropped, so the answer runs from Alert
  // 50 to Alert 249.
  ASSERT_EQ(a.doc["alerts"].size(), 200u) << a.body.substr(0, 300);
  EXPECT_EQ(a.doc["alerts"][0]["message"], "Alert 50");
  EXPECT_EQ(a.doc["alerts"][199]["message"], "Alert 249");
  EXPECT_FALSE(a.doc.contains("alerts_note"));
  // Each alert keeps its declared key order inside the answer, whose own
  // keys come in ascending order.
  auto keysOf = [](const ordered_json& o) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    return keys;
  };
  // The body is reparsed as ordered_json so the key order is the order written, not a sorted one.
  const ordered_json written = ordered_json::parse(a.body);
  // The generated lines carry no classification, so that key is absent from this list.
  EXPECT_EQ(keysOf(written["alerts"][0]), (std::vector<std::string>{"timestamp", "sid", "message", "priority",
                                                                    "protocol", "source", "destination", "raw"}));
  const auto top = keysOf(written);
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end())) << a.body.substr(0, 300);

  // The prevention engine's own log joins once the engine is configured.
  writeLog(std::string(kIPSLogDir) + "/fast.log", kBare + "\n");
  // Before the engine is declared, its fast.log is ignored, even though it exists.
  EXPECT_EQ(call(handleIDS, "GET", "/api/ids", "", RoleViewer).doc["alerts"].back()["message"], "Alert 249");
  declareEngine();
  Answer both = call(handleIDS, "GET", "/api/ids", "", RoleViewer);
  // Once the engine is declared, its alert comes after the IDS log's alerts.
  EXPECT_EQ(both.doc["alerts"].back()["sid"], "1:2100498:7");
  EXPECT_EQ(both.doc["ips"]["engine_declared"], true);
  std::filesystem::remove(root_.path() + std::string(kSuricataLog));
  Answer engineOnly = call(handleIDS, "GET", "/api/ids", "", RoleViewer);
  // With the IDS log gone, the engine's single alert is all that remains. No "No alert log yet"
  // note is added because one log was read.
  EXPECT_EQ(engineOnly.doc["alerts"].size(), 1u);
  EXPECT_FALSE(engineOnly.doc.contains("alerts_note"));
}

TEST_F(IDS, OffTheRouterTheLogIsNotRead) {
  env_.onRouter = false;
  writeLog(std::string(kSuricataLog), kFull + "\n");
  Answer a = call(handleIDS, "GET", "/api/ids", "", RoleViewer);
  EXPECT_FALSE(a.doc.contains("alerts"));
  // Off the router, the handler neither reads the file nor returns an "alerts" key; it only tells
  // where the alerts are kept.
  EXPECT_TRUE(a.doc["alerts_note"].get<std::string>().starts_with("Alerts live in /var/log/suricata/fast.log"));
}

// "configured" follows the service suricata node. "running" needs a suricata process in the
// process list: suricata-update does not count, but /usr/bin/suricata with arguments does.
TEST_F(IDS, EngineStateAndQueueRules) {
  json cfg = router_->config();
  cfg["service"]["suricata"] = {{"interface", "eth0"}};
  router_->setConfig(cfg);
  router_->setShow({"system", "processes"},
                   "    PID TTY      STAT   TIME COMMAND\n      1 ?        Ss     0:09 /sbin/init\n"
                   "   2001 ?        S      0:00 /usr/bin/suricata-update\n");
  Answer a = call(handleIDS, "GET", "/api/ids", "", RoleViewer);
  EXPECT_EQ(a.doc["configured"], true);
  EXPECT_EQ(a.doc["running"], false);
  router_->setShow(
      {"system", "processes"},
      "    PID TTY      STAT   TIME COMMAND\n   2002 ?        Ssl    1:00 /usr/bin/suricata -c /etc/suricata.yaml\n");
  // The process list is cached like other show output, so the cache is dropped before the second
  // look.
  client_->cache().invalidate("");
  EXPECT_EQ(call(handleIDS, "GET", "/api/ids", "", RoleViewer).doc["running"], true);

  // Bypass is recognised in three shapes: a plain string, a list, and a key with an empty value.
  // Rule 40 has no options and reports "false". Rule 50 is accept, not queue, so it does not
  // appear among the queue rules.
  setFirewall({{"forward",
                {{"filter",
                  {{"rule",
                    {{"10", {{"action", "queue"}, {"queue-options", "bypass"}}},
                     {"20", {{"action", "queue"}, {"queue-options", {"fanout", "bypass"}}}},
                     {"30", {{"action", "queue"}, {"queue-options", {{"bypass", json::object()}}}}},
                     {"40", {{"action", "queue"}}},
                     {"50", {{"action", "accept"}}}}}}}}}});
  declareEngine();
  // The container listing shows suricata-ips as Up, which is what turns engine_running true.
  router_->setShow({"container"},
                   "CONTAINER ID  IMAGE   COMMAND  CREATED  STATUS      PORTS  NAMES\n"
                   "aaaaaaaaaaaa  x                1 h ago  Up 5 min           suricata-ips\n");
  json st = ipsStatus(env_);
  EXPECT_EQ(st["engine_declared"], true);
  EXPECT_EQ(st["engine_running"], true);
  EXPECT_EQ(st["in_path"], true);
  EXPECT_EQ(st["container"], "suricata-ips");
  EXPECT_EQ(st["image"], kIPSImage);
  std::map<std::string, std::string> bypass;
  // The bypass values are compared as the strings "true" and "false", not as booleans.
  for (const auto& q : st["queue_rules"]) bypass[q["rule"].get<std::string>()] = q["bypass"].get<std::string>();
  EXPECT_EQ(bypass,
            (std::map<std::string, std::string>{{"10", "true"}, {"20", "true"}, {"30", "true"}, {"40", "false"}}));
}

TEST_F(IDS, PlanTable) {
  // Rule 105 is the highest forward rule by number, although it sorts before "30" as text. The
  // input chain has no rules.
  setFirewall({{"forward",
                {{"filter",
                  {{"rule",
                    {{"20", {{"action", "accept"}}},
                     {"105", {{"action", "accept"}}},
                     {"30", {{"action", "drop"}}},
                     {"40", {{"action", "reject"}}}}}}}}},
               {"input", {{"filter", {{"default-action", "drop"}}}}}});
  const std::string fw = "set firewall ipv4 forward filter rule ";
  struct Case {
    json body;
    std::vector<std::string> firewall;  // the firewall commands after the container's
    size_t warnings;
  };
  // Case one queues the existing rule 20 on queue 3 without adding an interface match. A new
  // forward rule is numbered 105 + 10 = 115, and a new input rule starts at 10. An empty body or
  // non-JSON text plans only the container.
  const std::vector<Case> cases{
      {{{"rule", "20"}, {"interface", "eth1"}, {"queue", 3}},
       {fw + "20 action queue", fw + "20 queue 3", fw + "20 queue-options bypass"},
       2},
      {{{"interface", "eth1"}},
       {fw + "115 action queue", fw + "115 queue 0", fw + "115 queue-options bypass",
        fw + "115 inbound-interface name eth1"},
       3},
      {{{"interface", "eth2"}, {"chain", "input"}},
       {"set firewall ipv4 input filter rule 10 action queue", "set firewall ipv4 input filter rule 10 queue 0",
        "set firewall ipv4 input filter rule 10 queue-options bypass",
        "set firewall ipv4 input filter rule 10 inbound-interface name eth2"},
       3},
      {json::object(), {}, 2},
      {"not even json", {}, 2},
  };
  for (const auto& c : cases) {
    Answer a = c.body.is_string() ? call(handleIPSPlan, "POST", "/api/ids/ips/plan", c.body.get<std::string>())
                                  : plan(c.body);
    ASSERT_EQ(a.status, 200) << c.body.dump() << " -> " << a.body;
    std::vector<std::string> cmds;
    for (const auto& x : a.doc["commands"]) cmds.push_back(x.get<std::string>());
    // The first seven commands always set up the container; the firewall commands follow them.
    ASSERT_EQ(cmds.size(), 7 + c.firewall.size()) << a.body;
    EXPECT_EQ(cmds[0], "set container name suricata-ips image " + std::string(kIPSImage));
    // The engine's command line takes the requested queue number, and 0 when none is given.
    EXPECT_EQ(cmds[4],
              "set container name suricata-ips command '-q " +
                  std::to_string(c.body.is_object() && c.body.contains("queue") ? c.body["queue"].get<int>() : 0) +
                  " --set nfq.mode=accept --set nfq.fail-open=true'");
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + 7, cmds.end()), c.firewall) << c.body.dump();
    EXPECT_EQ(a.doc["warnings"].size(), c.warnings) << a.body;
    EXPECT_TRUE(a.doc["warnings"].back().get<std::string>().starts_with("Fail-open by design"));
    EXPECT_EQ(a.doc["log_dir"], "/config/apps/suricata-ips/log");
    // The router double has no image of the engine, so "image_present" stays false in every case.
    EXPECT_EQ(a.doc["image_present"], false);
  }

  struct Refusal {
    json body;
    std::string error;
  };
  // A rule must already exist in the chosen chain with action accept, and must be a plain number
  // from 1 to 999999. That refuses text such as "20 action drop", which would add words to the
  // command. Queue numbers must fit in 0 to 65535.
  const std::vector<Refusal> refusals{
      {{{"rule", "99"}},
       "rule 99 does not exist in the forward chain — only an existing accept rule can be routed through the engine"},
      {{{"rule", "30"}},
       "rule 30 in the forward chain has action drop — only an accept rule can be routed through the engine"},
      {{{"rule", "40"}},
       "rule 40 in the forward chain has action reject — only an accept rule can be routed through the engine"},
      {{{"rule", "20"}, {"chain", "name"}}, "chain \"name\": must be forward, input or output"},
      {{{"rule", "0"}}, "rule \"0\": must be a number from 1 to 999999"},
      {{{"rule", "1000000"}}, "rule \"1000000\": must be a number from 1 to 999999"},
      {{{"rule", "20 action drop"}}, "rule \"20 action drop\": must be a number from 1 to 999999"},
      {{{"queue", 65536}}, "queue 65536: must be from 0 to 65535"},
      {{{"queue", -1}}, "queue -1: must be from 0 to 65535"},
  };
  for (const auto& c : refusals) {
    Answer a = plan(c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.error(), c.error) << c.body.dump();
  }

  // With the engine configured only firewall operations remain, or none.
  declareEngine();
  // With the container declared, the seven container commands drop out and only the three firewall
  // commands for rule 105 remain.
  Answer only = plan({{"rule", "105"}});
  ASSERT_EQ(only.status, 200) << only.body;
  EXPECT_EQ(only.doc["commands"], json({fw + "105 action queue", fw + "105 queue 0", fw + "105 queue-options bypass"}));
  Answer nothing = plan(json::object());
  EXPECT_EQ(nothing.doc["ops"], json::array());
  EXPECT_EQ(nothing.doc["commands"], json::array());
  // Planning only describes the commands: no request reached /configure at any point in this test.
  EXPECT_TRUE(requests("/configure").empty());
}

}  // namespace
}  // namespace qb::apps
