// The diff engine against hand-made router trees, the value words, the file
// rules of the preview, and the reconcile routes through the real server
// against the router double.
#include "config/reconcile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/vyos/staging.hpp"
#include "core/vyos/client.hpp"
#include "router_double/router_double.hpp"
#include "support/agent_router.hpp"

namespace qb {
namespace {

// Returns a sorted copy, taken by value, so that two lists of command lines can be compared as
// multisets where the engine's order is free; duplicates are kept, so a line expected twice must
// still appear twice.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The command lines of a JSON list of operations.
std::vector<std::string> opLines(const json& ops) {
  // Renders each operation's "op" word and "path" array through renderOp, one command line per
  // operation, in the order of the JSON list.
  std::vector<std::string> lines;
  for (const auto& o : ops)
    lines.push_back(renderOp(o["op"].get<std::string>(), o["path"].get<std::vector<std::string>>()));
  return lines;
}

// Either err is set and lines and warnings stay empty, or err is empty and the other two hold the
// engine's output.
struct DiffOut {
  std::optional<std::string> err;
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
};

// The desired text goes through decodeJSONTree, and the router's tree through plain json::parse. A
// failed decode records a failure but still runs the diff on a null tree, so a bad row shows both
// problems instead of stopping.
DiffOut diff(const std::string& desired, const std::string& current, bool full) {
  DiffOut out;
  Result<json> d = decodeJSONTree(desired);
  EXPECT_TRUE(d.ok()) << desired;
  // The third argument is passed empty; full picks between merge mode (false) and full mode
  // (true).
  Result<ReconcileResult> diff = reconcile(d.ok() ? *d : json(), json::parse(current), {}, full);
  // A failed diff returns only its error text, so the callers can tell an error from an empty
  // plan.
  if (!diff.ok()) {
    out.err = diff.error();
    return out;
  }
  out.lines = renderOps(diff->ops);
  out.warnings = diff->warnings;
  return out;
}

// Every row of the engine's table, in merge and in full mode. Where the
// order of the operations is free they are compared as multisets; where it
// is fixed the case says so.
TEST(ReconcileDiff, TableOfCases) {
  // merge and full hold the expected lines for each mode, ordered makes the comparison exact, and
  // warnings is the expected list in both modes.
  struct Case {
    std::string name, desired, current;
    std::vector<std::string> merge, full;  // command lines
    bool ordered = false;
    std::vector<std::string> warnings = {};
  };
  // Appended to the dotted path of each node planned as a set without a value; for example
  // {"a":{"b":{"c":null}}} against {} warns with "a.b.c" plus this text.
  const std::string bare = ": planned as a bare set (a node with no value)";
  // Merge mode only sets what the router lacks or holds differently; full mode also deletes router
  // keys the desired tree leaves out. For example, "map against map recurses" sets host-name in
  // both modes, and only full mode adds "delete system domain-name".
  const std::vector<Case> cases = {
      {"map against map recurses",
       R"({"system":{"host-name":"edge"}})",
       R"({"system":{"host-name":"old","domain-name":"x"}})",
       {"set system host-name edge"},
       {"set system host-name edge", "delete system domain-name"},
       true},
      {"switch against a router node",
       R"({"service":{"ssh":null}})",
       R"({"service":{"ssh":{"port":"22"}}})",
       {},
       {"delete service ssh port"}},
      {"switch against an empty router node", R"({"service":{"ssh":{}}})", R"({"service":{"ssh":{}}})", {}, {}},
      {"map against a router leaf",
       R"({"a":{"b":"1"}})",
       R"({"a":"x"})",
       {"set a b 1"},
       {"delete a", "set a b 1"},
       true},
      {"map against a router null",
       R"({"a":{"b":"1"}})",
       R"({"a":null})",
       {"set a b 1"},
       {"delete a", "set a b 1"},
       true},
      {"switch against a router null",
       R"({"a":null})",
       R"({"a":null})",
       {"set a"},
       {"delete a", "set a"},
       true,
       {"a" + bare}},
      {"map the router lacks",
       R"({"a":{"b":{"c":null},"d":["x","y"],"e":2}})",
       R"({})",
       {"set a b c", "set a d x", "set a d y", "set a e 2"},
       {"set a b c", "set a d x", "set a d y", "set a e 2"},
       false,
       {"a.b.c" + bare}},
      {"switch the router lacks",
       R"({"a":{"b":null}})",
       R"({"a":{}})",
       {"set a b"},
       {"set a b"},
       false,
       {"a.b" + bare}},
      {"same text", R"({"mtu":"1500"})", R"({"mtu":"1500"})", {}, {}},
      {"number against the router's text", R"({"mtu":1500})", R"({"mtu":"1500"})", {}, {}},
      {"changed single value", R"({"mtu":"1500"})", R"({"mtu":"1400"})", {"set mtu 1500"}, {"set mtu 1500"}},
      {"single value the router lacks", R"({"mtu":true})", R"({})", {"set mtu true"}, {"set mtu true"}},
      {"list against list",
       R"({"address":["a","b"]})",
       R"({"address":["b","c"]})",
       {"set address a"},
       {"set address a", "delete address c"},
       true},
      {"list against a single value",
       R"({"address":["a","b"]})",
       R"({"address":"b"})",
       {"set address a"},
       {"set address a"}},
      {"single value against a router list",
       R"({"address":"a"})",
       R"({"address":["a","c"]})",
       {},
       {"delete address c"}},
      {"list the router lacks, a word twice",
       R"({"address":["a","a"]})",
       R"({})",
       {"set address a", "set address a"},
       {"set address a", "set address a"}},
      {"list against a tag node's keys",
       R"({"name-server":["1.1.1.1","9.9.9.9"]})",
       R"({"name-server":{"1.1.1.1":{},"8.8.8.8":{}}})",
       {"set name-server 9.9.9.9"},
       {"set name-server 9.9.9.9", "delete name-server 8.8.8.8"},
       true},
      {"single value against a tag node's keys",
       R"({"name-server":"1.1.1.1"})",
       R"({"name-server":{"1.1.1.1":{}}})",
       {},
       {}},
      {"undeclared router keys at every level",
       R"({"system":{}})",
       R"({"system":{"a":"1"},"service":{"ssh":{}}})",
       {},
       {"delete system a", "delete service"}},
      {"full mode warns before cutting the agent off",
       R"({"interfaces":{}})",
       R"({"interfaces":{},"service":{"https":{"api":{}}},"system":{"login":{"user":{}}}})",
       {},
       {"delete service", "delete system"},
       false,
       {}},
  };
  // Each row runs twice against the same expectations, merge first and then full.
  for (const auto& c : cases) {
    for (bool full : {false, true}) {
      DiffOut got = diff(c.desired, c.current, full);
      // ASSERT stops the whole test at the first row that errors, since every row here is expected
      // to diff cleanly.
      ASSERT_FALSE(got.err) << c.name << ": " << *got.err;
      const auto& want = full ? c.full : c.merge;
      if (c.ordered) {
        EXPECT_EQ(got.lines, want) << c.name << (full ? " (full)" : " (merge)");
      } else {
        EXPECT_EQ(sorted(got.lines), sorted(want)) << c.name << (full ? " (full)" : " (merge)");
      }
      // This row is checked by prefix, not against c.warnings. Full mode must give exactly two
      // warnings, service https first and then system login, and merge mode must give none.
      if (c.name.starts_with("full mode warns")) {
        EXPECT_EQ(got.warnings.size(), full ? 2u : 0u) << c.name;
        if (full) {
          EXPECT_TRUE(got.warnings[0].starts_with("full mode deletes service https")) << got.warnings[0];
          EXPECT_TRUE(got.warnings[1].starts_with("full mode deletes system login")) << got.warnings[1];
        }
      } else {
        EXPECT_EQ(got.warnings, c.warnings) << c.name << (full ? " (full)" : " (merge)");
      }
    }
  }
}

// Fixed orders: a node's operations stand together, the delete of a node
// comes before the sets under it, sets of a list before its deletes, and the
// deletes of undeclared keys after the declared keys' operations.
TEST(ReconcileDiff, OrderThatIsFixed) {
  // Traced in full mode: a is a leaf on the router but a map in the file, giving "delete a" and
  // then "set a x 1". For b, q is missing and r is extra, so the set comes before the delete. c is
  // missing and gets a set. d is undeclared and is deleted last.
  DiffOut got = diff(R"({"a":{"x":"1"},"b":["p","q"],"c":"z"})", R"({"a":"leaf","b":["r","p"],"d":{}})", true);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{"delete a", "set a x 1", "set b q", "delete b r", "set c z", "delete d"}));
}

TEST(ReconcileDiff, ErrorsStopTheWholeDiff) {
  // The shared text for blank values, used so the expected errors follow it instead of repeating
  // it.
  const std::string blank = std::string(kBlankValueText);
  struct Case {
    std::string desired, current, error;
  };
  // Each desired tree carries one fault, and the error names its dotted path. In the first row,
  // "a":"1" alone would plan a set, yet the null at z.mtu against the router's "1500" fails the
  // diff as a whole.
  const std::vector<Case> cases = {
      {R"({"a":"1","z":{"mtu":null}})", R"({"z":{"mtu":"1500"}})",
       "z.mtu: the router holds \"1500\" here but the file gives it no value — give it a value, or drop the key "
       "(full mode deletes it)"},
      {R"({"z":{"address":{}}})", R"({"z":{"address":["a","b"]}})",
       "z.address: the router holds \"[\\\"a\\\",\\\"b\\\"]\" here but the file gives it no value — give it a "
       "value, or drop the key (full mode deletes it)"},
      {R"({"a":{"d":"  "}})", R"({"a":{}})", "a.d: " + blank},
      {R"({"a":{"d":" "}})", R"({})", "a.d: " + blank},
      {R"({"a":["x",null]})", R"({})", "a: one of its entries is empty — " + blank},
      {R"({"a":{"b":["x",""]}})", R"({})", "a.b: one of its entries is empty — " + blank},
      {R"({"a":["x",{"k":"v"}]})", R"({"a":["x"]})",
       "a: one of its entries is a list or a map, which VyOS cannot take as a value"},
      {R"({"a":{" ":"v"}})", R"({})",
       "a: holds a key that is empty or only blanks — VyOS has no node without a name; name it, or drop it"},
      {R"({"a":{"b":"x\ny"}})", R"({})",
       "a.b: holds a control character (a line break or a tab, for instance), which a VyOS command cannot carry"},
  };
  // Both modes must give the same error text.
  for (const auto& c : cases) {
    for (bool full : {false, true}) {
      DiffOut got = diff(c.desired, c.current, full);
      ASSERT_TRUE(got.err) << c.desired;
      EXPECT_EQ(*got.err, c.error) << c.desired;
    }
  }
}

// leaf is what leafValue gives and canonical what canonicalLeaf gives; they differ here only for
// null ("null" against ""). Whole doubles print without a fraction (1500.0 gives "1500"). Small
// and large ones switch to exponent form (0.00001 gives "1e-05", 1234567.5 gives "1.2345675e+06"),
// while 0.0001 and 123456.5 stay plain.
TEST(ReconcileValues, LeafWords) {
  struct Case {
    json value;
    std::string leaf, canonical;
  };
  const std::vector<Case> cases = {
      {"eth0", "eth0", "eth0"},
      {true, "true", "true"},
      {1500.0, "1500", "1500"},
      {-3.0, "-3", "-3"},
      {1.5, "1.5", "1.5"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {123456.5, "123456.5", "123456.5"},
      {1234567.5, "1.2345675e+06", "1.2345675e+06"},
      {1e20, "1e+20", "1e+20"},
      {1e300, "1e+300", "1e+300"},
      {json(7), "7", "7"},
      {nullptr, "null", ""},
      {json::array({"a", "b"}), "[\"a\",\"b\"]", "[\"a\",\"b\"]"},
      {json::object({{"k", "v"}}), "{\"k\":\"v\"}", "{\"k\":\"v\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leafValue(c.value), c.leaf) << c.value.dump();
    EXPECT_EQ(canonicalLeaf(c.value), c.canonical) << c.value.dump();
  }
  // sameLeaf matches the text "1500" with 1500.0 and the integer 1500 with 1500.0. It does not
  // match the text "1500.0" with "1500".
  EXPECT_TRUE(sameLeaf(json("1500"), json(1500.0)));
  EXPECT_TRUE(sameLeaf(json(1500), json(1500.0)));
  EXPECT_FALSE(sameLeaf(json("1500"), json("1500.0")));
  // leafValues gives nothing for null and one word per array entry in order. emptyInList flags
  // null entries and entries of only blanks, but not the number zero.
  EXPECT_EQ(leafValues(nullptr), std::vector<std::string>{});
  EXPECT_EQ(leafValues(json::array({"a", true, 2.0})), (std::vector<std::string>{"a", "true", "2"}));
  EXPECT_TRUE(emptyInList(json::array({"a", nullptr})));
  EXPECT_TRUE(emptyInList(json::array({"a", " \t"})));
  EXPECT_FALSE(emptyInList(json::array({"a", 0.0})));
}

// No file is created here, so each expected path follows from dd and the name alone.
TEST(ReconcileFile, NamesResolveInsideTheDataDir) {
  const std::string dd = "/var/lib/qb";
  const std::string inside = "file must be a name inside the agent's data dir (/var/lib/qb)";
  const std::string outside = "the desired-state file must live in the agent's data dir (/var/lib/qb)";
  struct Case {
    std::string name, path, error;
  };
  // The rows show the rules. Surrounding whitespace is trimmed, including no-break, ideographic,
  // line-separator and next-line spaces, but a zero-width space stays part of the name. A bare
  // name is joined to dd. A relative name with a directory part is refused even when it points
  // below dd, yet "a/../b.yaml" collapses to dd/b.yaml. Absolute paths are normalized and must lie
  // strictly below dd, so dd itself and the sibling /var/lib/qbx are refused.
  const std::vector<Case> cases = {
      {"agent.yaml", "/var/lib/qb/agent.yaml", ""},
      {"  agent.json ", "/var/lib/qb/agent.json", ""},
      {"\u00a0agent.yaml\u3000", "/var/lib/qb/agent.yaml", ""},
      {"\u2028/var/lib/qb/sub/x.yaml\u0085", "/var/lib/qb/sub/x.yaml", ""},
      {"\u200bagent.yaml", "/var/lib/qb/\u200bagent.yaml", ""},  // zero-width space: part of the name
      {"/var/lib/qb/sub/x.yaml", "/var/lib/qb/sub/x.yaml", ""},
      {"/var/lib/qb//sub/./x.yaml", "/var/lib/qb/sub/x.yaml", ""},
      {"a/../b.yaml", "/var/lib/qb/b.yaml", ""},
      {"../x.yaml", "", inside},
      {"sub/x.yaml", "", inside},
      {"..", "", inside},
      {".", "", inside},
      {"/etc/x.yaml", "", outside},
      {"/var/lib/qb", "", outside},
      {"/var/lib/qb/../qbx/x.yaml", "", outside},
      {"/var/lib/qbx/x.yaml", "", outside},
      {std::string("agent.key\0.json", 15), "", inside},
      {"agent\n.yaml", "", inside},
  };
  for (const auto& c : cases) {
    Result<std::string> path = resolveDesiredFile(dd, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(path.ok()) << c.name << ": " << path.error();
      EXPECT_EQ(*path, c.path) << c.name;
    } else {
      ASSERT_FALSE(path.ok()) << c.name << " -> " << *path;
      EXPECT_EQ(path.error(), c.error) << c.name;
    }
  }
  // Names ending in .yaml, .yml or .json pass in any letter case, even inside a directory named
  // state.d.
  for (std::string ok : {"/d/agent.yaml", "/d/A.YML", "/d/x.Json", "/d/state.d/x.yaml"})
    EXPECT_TRUE(allowedDesiredName(ok)) << ok;
  // state.json is refused in either letter case although its extension passes. A bare "yaml", a
  // trailing .bak, and key or certificate files are refused too.
  for (std::string no : {"/d/state.json", "/d/State.yaml", "/d/agent.crt", "/d/agent.key", "/d/yaml", "/d/x.yaml.bak"})
    EXPECT_FALSE(allowedDesiredName(no)) << no;
}

// ---- the routes through the real server ---------------------------------------

class ReconcileRoutes : public testing::RouterAgentFixture {
 protected:
  // ops_ holds the operator role, used for calls that may stage. viewer_ holds the viewer role,
  // used to read the staging area and to check refusals (403).
  void SetUp() override {
    RouterAgentFixture::SetUp();
    ops_ = addToken("ops", RoleOperator);
    viewer_ = addToken("viewer", RoleViewer);
  }

  // The command lines of the table's staging area, as GET /api/staged shows them.
  std::vector<std::string> staged() {
    // Reads through the viewer token, so each check of the staging area also shows that a viewer
    // may read it.
    auto rep = call("GET", "/api/staged", "", viewer_);
    EXPECT_EQ(rep.status, 200) << rep.body;
    return rep.value()["commands"].get<std::vector<std::string>>();
  }

  testing::Creds ops_, viewer_;
};

TEST_F(ReconcileRoutes, PreviewThenApplyStagesOnce) {
  router_->setConfig(json::parse(R"({"system":{"host-name":"old","name-server":{"1.1.1.1":{}}},
                                     "service":{"https":{"api":{}}}})"));
  const std::string body = R"({"desired_state":{"system":{"host-name":"edge","name-server":["1.1.1.1","9.9.9.9"],
                                 "ntp":null}}, "full": true})";
  auto rep = call("POST", "/api/reconcile", body, ops_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  json v = rep.value();
  EXPECT_EQ(v["count"], 4);
  EXPECT_EQ(sorted(opLines(v["ops"])), sorted({"set system host-name edge", "set system name-server 9.9.9.9",
                                               "set system ntp", "delete service"}));
  ASSERT_EQ(v["warnings"].size(), 2u) << rep.body;
  EXPECT_EQ(v["warnings"][0], "system.ntp: planned as a bare set (a node with no value)");
  EXPECT_TRUE(v["warnings"][1].get<std::string>().starts_with("full mode deletes service https")) << rep.body;
  // A request without "apply" is a preview: it stages nothing, and a viewer is refused.
  EXPECT_EQ(staged().size(), 0u) << "a preview stages nothing";
  EXPECT_EQ(call("POST", "/api/reconcile", body, viewer_).status, 403);

  // Merge mode, since "full" is absent, so service is left alone. host-name and the empty ntp node
  // give two staged lines, and the answer carries only the hint and the count.
  const std::string apply = R"({"desired_state":{"system":{"host-name":"edge","ntp":{}}}, "apply": true})";
  rep = call("POST", "/api/reconcile", apply, ops_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.value(), json::parse(R"({"hint":"POST /api/commit to apply","staged":2})"));
  // Repeating the same apply reports 0 staged, and the staging area still holds each of the two
  // lines once.
  rep = call("POST", "/api/reconcile", apply, ops_);
  EXPECT_EQ(rep.value()["staged"], 0) << "the same difference is staged once";
  rep = call("GET", "/api/staged", "", viewer_);
  EXPECT_EQ(rep.value()["commands"], json({"set system host-name edge", "set system ntp"}));
  // The only audit entry is the viewer's refused call; the previews and applies record none.
  EXPECT_TRUE(audit().size() == 1 && audit()[0].operation == "denied POST /api/reconcile") << "no audit of its own";

  // Committed, the router matches: the preview form, nothing staged.
  ASSERT_EQ(call("POST", "/api/commit", "", ops_).status, 200);
  // After the commit the router matches, so an apply with nothing to do answers in the preview
  // form. The exact body pins count before ops, an empty array, and the trailing newline; it also
  // stages nothing and logs once.
  rep = call("POST", "/api/reconcile", R"({"desired_state":{"system":{"host-name":"edge"}}, "apply": true})", ops_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.body, "{\"count\":0,\"ops\":[]}\n");
  EXPECT_EQ(staged().size(), 0u);
  EXPECT_EQ(logs_.withMessage("reconcile: no changes needed").size(), 1u);
}

TEST_F(ReconcileRoutes, RefusalsStageNothing) {
  // A staged "set keep" placed first lets the final check show that no refused request added or
  // removed staged lines.
  ASSERT_EQ(call("POST", "/api/stage", R"([{"op":"set","path":["keep"]}])", ops_).status, 200);
  struct Case {
    std::string body;
    int status;
    std::string error;  // a prefix when it ends in ": "
  };
  // Bodies that are not an object with an object desired_state give "invalid JSON: " plus a
  // detail. "null" and a missing desired_state count as having no keys. Value faults come back
  // with the same texts as the diff engine's errors.
  const std::vector<Case> cases = {
      {"", 400, "invalid JSON: "},
      {"[]", 400, "invalid JSON: "},
      {R"({"desired_state": "x"})", 400, "invalid JSON: "},
      {R"({"desired_state": {}, "apply": true})", 400, "desired_state has no keys"},
      {R"({"apply": true})", 400, "desired_state has no keys"},
      {"null", 400, "desired_state has no keys"},
      {R"({"desired_state": {"system": {"host-name": " "}}, "apply": true})", 400,
       "system.host-name: " + std::string(kBlankValueText)},
      {R"({"desired_state": {"system": {"name-server": ["1.1.1.1", ""]}}, "apply": true})", 400,
       "system.name-server: one of its entries is empty — " + std::string(kBlankValueText)},
      {R"({"desired_state": {"system": {"": "x"}}, "apply": true})", 400,
       "system: holds a key that is empty or only blanks — VyOS has no node without a name; name it, or drop it"},
  };
  for (const auto& c : cases) {
    auto rep = call("POST", "/api/reconcile", c.body, ops_);
    EXPECT_EQ(rep.status, c.status) << c.body << " -> " << rep.body;
    // For the "invalid JSON: " rows only the start is pinned, and some detail must follow it;
    // every other error must match whole.
    if (c.error.ends_with(": ") && c.error.starts_with("invalid")) {
      EXPECT_TRUE(rep.error().starts_with(c.error) && rep.error().size() > c.error.size()) << rep.body;
    } else {
      EXPECT_EQ(rep.error(), c.error) << c.body;
    }
  }
  EXPECT_EQ(staged(), std::vector<std::string>{"set keep"});

  // The desired tree {"a":"b"} is valid, so the 502 can only come from the router's /retrieve
  // answering 500.
  router_->addFault(qbtest::Fault::http500("/retrieve"));
  auto rep = call("POST", "/api/reconcile", R"({"desired_state": {"a": "b"}})", ops_);
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(rep.error().starts_with("vyos config fetch failed: ")) << rep.body;
}

TEST_F(ReconcileRoutes, FilePreviewReadsOnlyDesiredDocumentsOfTheDataDir) {
  // The router and agent.yaml agree on host-name edge, so previewing agent.yaml plans nothing.
  // agent.key holds text only to show it is never served.
  router_->setConfig(json::parse(R"({"system":{"host-name":"edge"}})"));
  std::filesystem::create_directories(dir().file("sub"));
  dir().write("agent.yaml", "system:\n  host-name: edge\n");
  dir().write("sub/x.yaml", "system:\n  host-name: core\n  ntp:\n");
  dir().write("blank.yaml", "system:\n  host-name: ''\n");
  dir().write("agent.key", "secret");
  struct Case {
    std::string query;
    int status;
    std::string body;  // whole answer, or the error when it does not start with "{"
  };
  const std::string blank = "blank.yaml: system.host-name: " + std::string(kBlankValueText);
  // An empty query, or one that trims to blank such as an ideographic space, previews agent.yaml.
  // File-preview bodies put ops before count and give null ops when there is nothing to do. The
  // extension rule refuses agent.key before any read, and a missing file reports the open path
  // with the system's message.
  const std::vector<Case> cases = {
      {"", 200, R"({"ops":null,"count":0})"},
      {"?file=agent.yaml", 200, R"({"ops":null,"count":0})"},
      {"?file=%C2%A0agent.yaml%C2%A0", 200, R"({"ops":null,"count":0})"},  // no-break spaces trimmed
      {"?file=%E3%80%80", 200, R"({"ops":null,"count":0})"},               // blank: agent.yaml
      {"?file=" + dir().path() + "/sub/x.yaml", 200,
       R"({"ops":[{"op":"set","path":["system","host-name","core"]},{"op":"set","path":["system","ntp"]}],"count":2,)"
       R"x("warnings":["system.ntp: planned as a bare set (a node with no value)"]})x"},
      {"?file=sub/x.yaml", 400, "file must be a name inside the agent's data dir (" + dir().path() + ")"},
      {"?file=../x.yaml", 400, "file must be a name inside the agent's data dir (" + dir().path() + ")"},
      {"?file=/etc/x.yaml", 400, "the desired-state file must live in the agent's data dir (" + dir().path() + ")"},
      {"?file=agent.key%00.json", 400, "file must be a name inside the agent's data dir (" + dir().path() + ")"},
      {"?file=state.json", 400, "file must be a .yaml, .yml or .json desired-state document"},
      {"?file=agent.key", 400, "file must be a .yaml, .yml or .json desired-state document"},
      {"?file=none.yaml", 400, "cannot read none.yaml: open " + dir().path() + "/none.yaml: No such file or directory"},
      {"?file=blank.yaml", 400, blank},
  };
  for (const auto& c : cases) {
    auto rep = call("GET", "/api/reconcile/file" + c.query, "", ops_);
    EXPECT_EQ(rep.status, c.status) << c.query << " -> " << rep.body;
    if (c.body.starts_with("{")) {
      EXPECT_EQ(rep.body, c.body + "\n") << c.query;
    } else {
      EXPECT_EQ(rep.error(), c.body) << c.query;
    }
  }
  // Neither the file preview nor any of its refusals staged anything, and a viewer may not call it
  // at all.
  EXPECT_EQ(staged().size(), 0u) << "the file preview never stages";
  EXPECT_EQ(call("GET", "/api/reconcile/file", "", viewer_).status, 403);
}

// A name that passes the name rule but stands for a symbolic link below the
// data directory is refused, naming the link and nothing of its target,
// whether the target lies inside the data directory or outside it.
TEST_F(ReconcileRoutes, FilePreviewFollowsNoSymbolicLink) {
  namespace fs = std::filesystem;
  router_->setConfig(json::parse(R"({"system":{"host-name":"edge"}})"));
  const std::string dd = dir().path();
  fs::create_directories(dd + "/sub");
  dir().write("agent.yaml", "system:\n  host-name: edge\n");
  dir().write("sub/x.yaml", "system:\n  host-name: edge\n");
  // The state file exists (the store wrote it).
  ASSERT_TRUE(fs::exists(dd + "/state.json"));
  // The cases cover a relative link to the state file and a link leaving the directory. They also
  // include a link to a readable document, a dangling link, directory links inside and outside,
  // and a named pipe that passes the name rule but is not a regular file.
  fs::create_symlink("state.json", dd + "/st.yaml");
  fs::create_symlink("/etc/passwd", dd + "/pw.yaml");
  fs::create_symlink(dd + "/agent.yaml", dd + "/inside.yaml");
  fs::create_symlink("/nonexistent-target.yaml", dd + "/dangling.yaml");
  fs::create_directory_symlink("sub", dd + "/subl");
  fs::create_directory_symlink("/etc", dd + "/etcl");
  ASSERT_EQ(::mkfifo((dd + "/fifo.yaml").c_str(), 0600), 0);
  const std::string link = std::string(kDesiredLinkText);
  struct Case {
    std::string file;   // the "file" query value
    std::string error;  // the whole error text
  };
  // Each error names the first link met in the path: the file itself for a file link, or "subl" or
  // "etcl" for a link in the middle, followed by kDesiredLinkText. The pipe is refused as not a
  // regular file.
  const std::vector<Case> cases = {
      {"st.yaml", "cannot read st.yaml: open " + dd + "/st.yaml: st.yaml " + link},
      {"pw.yaml", "cannot read pw.yaml: open " + dd + "/pw.yaml: pw.yaml " + link},
      {"inside.yaml", "cannot read inside.yaml: open " + dd + "/inside.yaml: inside.yaml " + link},
      {"dangling.yaml", "cannot read dangling.yaml: open " + dd + "/dangling.yaml: dangling.yaml " + link},
      {dd + "/subl/x.yaml", "cannot read " + dd + "/subl/x.yaml: open " + dd + "/subl/x.yaml: subl " + link},
      {dd + "/etcl/passwd.yaml",
       "cannot read " + dd + "/etcl/passwd.yaml: open " + dd + "/etcl/passwd.yaml: etcl " + link},
      {"fifo.yaml", "cannot read fifo.yaml: open " + dd + "/fifo.yaml: not a regular file"},
  };
  for (const auto& c : cases) {
    auto rep = call("GET", "/api/reconcile/file?file=" + http::queryEscape(c.file), "", ops_);
    EXPECT_EQ(rep.status, 400) << c.file << " -> " << rep.body;
    EXPECT_EQ(rep.error(), c.error) << c.file;
    // None of these target names or content words may appear anywhere in the body of a refusal.
    for (const char* leak : {"state.json", "/etc/passwd", "root:", "nonexistent-target", "users", "sessions"})
      EXPECT_EQ(rep.body.find(leak), std::string::npos) << c.file << " shows " << leak << ": " << rep.body;
  }
  // The same files reached without a link are read.
  for (std::string ok : {std::string("agent.yaml"), dd + "/sub/x.yaml"}) {
    // The same two documents reached directly give 200, so the refusals above come from the links
    // alone, not from the content.
    auto rep = call("GET", "/api/reconcile/file?file=" + http::queryEscape(ok), "", ops_);
    EXPECT_EQ(rep.status, 200) << ok << " -> " << rep.body;
  }
}

}  // namespace
}  // namespace qb
