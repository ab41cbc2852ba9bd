// Reading desired-state documents: what a YAML or JSON text becomes, and the
// exact refusals, limits included.
#include "config/desired.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_support.hpp"
#include "support/status_text.hpp"

namespace qb {
namespace {

std::string blankRefusal(const std::string& dotted) { return dotted + ": " + std::string(kBlankValueText); }

TEST(DesiredDoc, TextsBecomeTrees) {
  struct Case {
    std::string text;
    std::string tree;  // JSON of the expected tree
  };
  const std::vector<Case> cases = {
      // YAML scalars stay texts exactly as written; JSON numbers are floats.
      {"interfaces:\n  ethernet:\n    eth0:\n      mtu: 1500\n      enabled: yes\n      x: 0x10\n",
       R"({"interfaces":{"ethernet":{"eth0":{"enabled":"yes","mtu":"1500","x":"0x10"}}}})"},
      {R"({"mtu": 1500, "on": true, "ratio": 0.5})", R"({"mtu":1500.0,"on":true,"ratio":0.5})"},
      // Switches: nothing after the colon, ~, null in its three spellings,
      // an explicit !!null; a quoted null is a text.
      {"a:\nb: ~\nc: null\nd: Null\ne: NULL\nf: !!null x\ng: \"null\"\nh: 'null'\ni: nULL\n",
       R"({"a":null,"b":null,"c":null,"d":null,"e":null,"f":null,"g":"null","h":"null","i":"nULL"})"},
      {"ns:\n  - 1.1.1.1\n  - 9.9.9.9\n", R"({"ns":["1.1.1.1","9.9.9.9"]})"},
      // Block scalars are folded by the reader.
      {"d: >\n  folded\n  text\n", R"({"d":"folded text"})"},
      // The later of two equal keys wins, in both roads.
      {"a: 1\na: 2\n", R"({"a":"2"})"},
      {R"({"a": 1, "a": "two"})", R"({"a":"two"})"},
      // Only the first document counts, even when a later one is broken.
      {"a: 1\n---\nb: 2\n", R"({"a":"1"})"},
      {"a: 1\n---\n[unclosed\n", R"({"a":"1"})"},
      // "<<" is a key like any other; the alias is copied, nothing merged.
      {"base: &b {mtu: '9000'}\neth0:\n  <<: *b\n  speed: auto\n",
       R"({"base":{"mtu":"9000"},"eth0":{"<<":{"mtu":"9000"},"speed":"auto"}})"},
      {"a: &x [p, q]\nb: *x\n", R"({"a":["p","q"],"b":["p","q"]})"},
      // A text starting with a quote takes the YAML road.
      {"\"k\": v", R"({"k":"v"})"},
      {"  \n# comment\nk: v # trailing\n", R"({"k":"v"})"},
  };
  for (const auto& c : cases) {
    Result<json> tree = parseDesiredDoc(c.text);
    ASSERT_TRUE(tree.ok()) << c.text << " -> " << tree.error();
    EXPECT_EQ(*tree, json::parse(c.tree)) << c.text;
    // JSON numbers are always floats.
    if (c.text.starts_with("{") && tree->contains("mtu")) {
      EXPECT_TRUE((*tree)["mtu"].is_number_float());
    }
  }
}

TEST(DesiredDoc, Refusals) {
  struct Case {
    std::string text;
    std::string error;  // exact, or a prefix when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"", "desired-state document is empty"},
      {" \n\t ", "desired-state document is empty"},
      {"{}", "desired-state document has no keys"},
      {"~", "desired-state document has no keys"},
      {"---", "desired-state document has no keys"},
      {"---\n...\n", "desired-state document has no keys"},
      {"# only a comment\n", "not valid YAML or JSON: line 0: unsupported YAML node"},
      {"- a\n- b\n", "not valid YAML or JSON: the document must be a mapping of config nodes at the top level"},
      {"plain", "not valid YAML or JSON: the document must be a mapping of config nodes at the top level"},
      {"[1, 2]", "not valid JSON: expected an object of config nodes at the top level, found a list"},
      {"{\"a\": }", "not valid JSON: …"},
      {"a: [b\n", "not valid YAML or JSON: line …"},
      {"a: 1\n[x, y]: 2\n", "not valid YAML or JSON: line 2: a mapping key must be a plain scalar"},
      {"a:\n  {k: v}: 2\n", "not valid YAML or JSON: line 2: a mapping key must be a plain scalar"},
      {"a: &k x\n*k : 2\n", "not valid YAML or JSON: line 2: a mapping key must be a plain scalar"},
      {"a: 1\nb: *nowhere\n", "not valid YAML or JSON: line 2: unresolved alias"},
      {"a: &x\n  - *x\n", "not valid YAML or JSON: line 2: an alias refers to a node that contains it"},
      // Blank values: a text, a list entry; a blank under a list of maps.
      {"interfaces:\n  ethernet:\n    eth0:\n      description: '  '\n",
       blankRefusal("interfaces.ethernet.eth0.description")},
      {R"({"system": {"name-server": ["1.1.1.1", " "]}})", blankRefusal("system.name-server")},
      {"a:\n  - k: ''\n", blankRefusal("a.k")},
      // Blank keys and control characters, with the line on the YAML road.
      {"system:\n  '  ': x\n",
       "line 2: system: holds a key that is empty or only blanks — VyOS has no node without a name; name it, or "
       "drop it"},
      {"system:\n  host-name: \"a\\nb\"\n",
       "line 2: system.host-name: holds a control character (a line break or a tab, for instance), which a VyOS "
       "command cannot carry"},
      {"d: |\n  two\n  lines\n", "line 1: d: holds a control character …"},
      {R"({"": {"x": "y"}})", "the top level: holds a key that is empty or only blanks …"},
      {R"({"a": {"b\u0000c": "y"}})", "a.\"b\\x00c\": holds a control character …"},
  };
  for (const auto& c : cases) {
    Result<json> tree = parseDesiredDoc(c.text);
    ASSERT_FALSE(tree.ok()) << c.text;
    const std::string& err = tree.error();
    if (c.error.ends_with("…")) {
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(err.starts_with(prefix) && err.size() > prefix.size()) << c.text << " -> " << err;
    } else {
      EXPECT_EQ(err, c.error) << c.text;
    }
  }
}

// A kilobyte of nested aliases that would expand to a billion nodes is
// refused before it grows; so are documents nested past the cap.
TEST(DesiredDoc, LimitsHoldForHostileDocuments) {
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev +
            ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
  }
  ASSERT_LT(bomb.size(), 1024u);
  std::string err = qbtest::errorText(parseDesiredDoc(bomb));
  EXPECT_TRUE(err.starts_with("not valid YAML or JSON: line ")) << err;
  EXPECT_NE(err.find("aliases expand to more than 100000 nodes"), std::string::npos) << err;

  std::string deepYAML, deepJSON;
  for (int i = 0; i <= kDesiredMaxDepth; ++i) {
    deepYAML += "[";
    deepJSON += "{\"k\":";
  }
  err = qbtest::errorText(parseDesiredDoc("a: " + deepYAML));
  EXPECT_NE(err.find("nested deeper than 64 levels"), std::string::npos) << err;
  err = qbtest::errorText(parseDesiredDoc(deepJSON));
  EXPECT_TRUE(err.starts_with("not valid JSON: values nested deeper than 64 levels")) << err;

  std::string huge(kDesiredMaxBytes + 1, ' ');
  EXPECT_EQ(qbtest::errorText(parseDesiredDoc(huge)), "desired-state document is larger than 16 MiB");
}

TEST(DesiredDoc, LoadNamesTheFile) {
  qbtest::ScratchDir dir;
  std::string good = dir.file("agent.yaml"), bad = dir.file("bad.yaml");
  qbtest::spit(good, "system:\n  host-name: edge\n");
  qbtest::spit(bad, "system:\n  host-name: ''\n");
  Result<desiredSpec> document = loadDesiredFile(good);
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ(document->Path, good);
  EXPECT_FALSE(document->Full);
  EXPECT_EQ(document->Root, json::parse(R"({"system":{"host-name":"edge"}})"));
  EXPECT_EQ(qbtest::errorText(loadDesiredFile(bad)), bad + ": " + blankRefusal("system.host-name"));
  EXPECT_EQ(qbtest::errorText(loadDesiredFile(dir.file("none.yaml"))),
            "open " + dir.file("none.yaml") + ": No such file or directory");
}

// The data directory itself may be reached through a link (the operator's
// choice); below it nothing is followed, and nothing outside it is opened.
TEST(DesiredDoc, ReadBelowTheDataDir) {
  namespace fs = std::filesystem;
  qbtest::ScratchDir dir;
  fs::create_directories(dir.file("real/sub"));
  qbtest::spit(dir.file("real/sub/x.yaml"), "a: b\n");
  qbtest::spit(dir.file("outside.yaml"), "a: b\n");
  fs::create_directory_symlink("real", dir.file("dd"));
  struct Case {
    std::string root, path, error;  // error "" reads the file
  };
  const std::vector<Case> cases = {
      {dir.file("dd"), dir.file("dd/sub/x.yaml"), ""},
      {dir.file("dd") + "/", dir.file("dd/sub/x.yaml"), ""},
      {dir.file("real"), dir.file("real/sub/x.yaml"), ""},
      {dir.file("dd"), dir.file("outside.yaml"),
       "open " + dir.file("outside.yaml") + ": not a file below " + dir.file("dd")},
      {dir.file("dd"), dir.file("dd"), "open " + dir.file("dd") + ": not a file below " + dir.file("dd")},
      {dir.file("dd"), dir.file("dd/sub"), "open " + dir.file("dd/sub") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    Result<std::string> text = readDesiredFileBelow(c.root, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(text.ok()) << c.root << " " << c.path << ": " << text.error();
      EXPECT_EQ(*text, "a: b\n") << c.path;
    } else {
      EXPECT_EQ(qbtest::errorText(text), c.error) << c.root << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace qb
