/*
 * Tests how staged configuration ops become router command lines and how StagingArea holds them.
 * cliWord quotes one path word, and renderOp joins an op word with the quoted words of its path.
 * StagingArea keeps ops in the order they were added. It renders them as CLI lines, builds the
 * configure payload from them, and removes only the ops that were already sent. The last test
 * checks that adds from several threads are all kept.
 */
#include "core/vyos/staging.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace qb;

TEST(CliWord, QuotesOnlyWhatTheCommandLineNeeds) {
  struct Case {
    std::string word, want;
  };
  // A word made only of letters, digits and marks like those in the last case stays bare; a space,
  // tab, quote or shell metacharacter quotes the whole word in single quotes, and a newline alone
  // does not.
  for (const auto& c : std::vector<Case>{
           {"eth0", "eth0"},
           {"", "''"},
           {"WAN uplink", "'WAN uplink'"},
           {"say \"hi\"", "'say \"hi\"'"},
           {"it's", "'it'\\''s'"},
           {"a\tb", "'a\tb'"},
           {"line\nfeed", "line\nfeed"},
           // The router's command line is a shell: its metacharacters quote.
           {"$(reboot)", "'$(reboot)'"},
           {"`id`", "'`id`'"},
           {"a;b", "'a;b'"},
           {"a|b&c", "'a|b&c'"},
           {"<in>out", "'<in>out'"},
           {"{x}", "'{x}'"},
           {"*.log?", "'*.log?'"},
           {"[0]", "'[0]'"},
           {"!1", "'!1'"},
           {"#c", "'#c'"},
           {"~root", "'~root'"},
           {"C:\\dir", "'C:\\dir'"},
           {"it's $HOME", "'it'\\''s $HOME'"},
           {"192.0.2.1/24", "192.0.2.1/24"},
           {"00:53:dd:44:3b:0f", "00:53:dd:44:3b:0f"},
           {"a-b_c.d,e=f@g%h+i", "a-b_c.d,e=f@g%h+i"},
       }) {
    EXPECT_EQ(cliWord(c.word), c.want) << c.word;
  }
  // 'it'\''s' is the opening quote, it, the four characters that close, escape and reopen the
  // quote, s and the closing quote: 1 + 2 + 4 + 1 + 1 = 9.
  EXPECT_EQ(cliWord("it's").size(), 9u);
}

TEST(RenderOp, OpWordsAndPaths) {
  EXPECT_EQ(renderOp("set", {"interfaces", "ethernet", "eth0", "description", "WAN uplink"}),
            "set interfaces ethernet eth0 description 'WAN uplink'");
  // merge renders as set, and an empty path still leaves the space after the op word.
  EXPECT_EQ(renderOp("merge", {"x"}), "set x");
  EXPECT_EQ(renderOp("delete", {}), "delete ");
  EXPECT_EQ(renderOp("set", {"a b"}), "set 'a b'");
  EXPECT_EQ(renderOp("set", {"a", "b"}), "set a b");
}

TEST(StagingArea, AddKeepsOrderAndDuplicatesAndSkipsOtherOps) {
  StagingArea s;
  // Only the lowercase set and delete ops are kept; show and SET are dropped, and the repeated
  // "set a" stays.
  s.Add({{"set", {"a"}}, {"show", {"b"}}, {"delete", {"c"}}, {"SET", {"d"}}, {"set", {"a"}}});
  EXPECT_EQ(s.RenderCLI(), (std::vector<std::string>{"set a", "delete c", "set a"}));
}

TEST(StagingArea, AddIfAbsentComparesCommandLines) {
  StagingArea s;
  EXPECT_EQ(s.AddIfAbsent({{"set", {"x"}}, {"set", {"x"}}}), 1u);
  EXPECT_EQ(s.AddIfAbsent({{"set", {"x"}}}), 0u);
  // Lines are compared once rendered: "set 'a b'" and "set a b" differ, so the three calls add 1 +
  // 0 + 2 = 3 ops.
  EXPECT_EQ(s.AddIfAbsent({{"set", {"a b"}}, {"set", {"a", "b"}}}), 2u);
  EXPECT_EQ(s.Count(), 3u);
}

TEST(StagingArea, RemoveAtBoundsAndOrder) {
  StagingArea s;
  s.Add({{"set", {"1"}}, {"set", {"2"}}, {"set", {"3"}}});
  // The index is signed: -1 and Count() are both out of range, so they return false and change
  // nothing.
  EXPECT_FALSE(s.RemoveAt(-1));
  EXPECT_FALSE(s.RemoveAt(3));
  EXPECT_TRUE(s.RemoveAt(0));
  EXPECT_EQ(s.RenderCLI(), (std::vector<std::string>{"set 2", "set 3"}));
  s.Clear();
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_TRUE(s.Get().empty());
  EXPECT_TRUE(s.ToConfigurePayload().empty());
}

TEST(StagingArea, PayloadAndRemoveSentKeepLaterOps) {
  StagingArea s;
  s.Add({{"set", {"a", "b"}}, {"delete", {"c"}}});
  auto payload = s.ToConfigurePayload();
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(toJSON(payload[0]), R"({"op":"set","path":["a","b"]})");
  // Get is a snapshot; RemoveSent removes only the ops in it, so an op added after the snapshot is
  // kept for the next send.
  auto sent = s.Get();
  s.Add({{"set", {"late"}}});
  s.RemoveSent(sent);
  EXPECT_EQ(s.RenderCLI(), (std::vector<std::string>{"set late"}));
}

TEST(StagingArea, ConcurrentAddsLoseNothing) {
  StagingArea s;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&s, t] {
      for (int i = 0; i < 500; ++i) s.Add({{"set", {std::to_string(t), std::to_string(i)}}});
    });
  for (auto& t : ts) t.join();
  // 8 threads of 500 adds each must leave 4000 ops.
  EXPECT_EQ(s.Count(), 4000u);
}
