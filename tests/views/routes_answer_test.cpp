// The writer of the routes answer against the one it replaces (escaping the
// whole text and every record field by field on each request): the same
// bytes, whole and in pieces of any size, on generated, odd, random and
// stored router texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "views/opmode.hpp"
#include "views/parse.hpp"
#include "views/reference_routes_answer.hpp"
#include "views/route_table_support.hpp"

namespace qb::views {
namespace {

struct Table {
  std::string name;
  std::string text;
};

// Where two answers first differ, with some bytes around it.
std::string firstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const size_t from = i < 40 ? 0 : i - 40;
  return "at byte " + std::to_string(i) + " of " + std::to_string(got.size()) + " (want " +
         std::to_string(want.size()) + ")\n got: " + got.substr(from, 100) + "\nwant: " + want.substr(from, 100);
}

void expectSameAnswer(const Table& t, const json& staticConfig) {
  const RouteListing listing(t.text);
  const std::string want = qbtest::referenceRoutesAnswer(t.text, listing.routes(), staticConfig);
  const std::string whole = routesAnswer(listing, staticConfig);
  size_t escapedBytes = 0;
  if (listing.escapedRuns()) {
    for (const TextRun& run : *listing.escapedRuns()) escapedBytes += run.length;
  }
  const bool mostlyPlain = listing.escapedRuns() && escapedBytes * 8 < t.text.size();
  EXPECT_TRUE(whole == want) << t.name << ": " << firstDifference(whole, want);
  for (size_t pieceSize : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
    if (pieceSize < 64 && t.text.size() > 200'000) continue;  // a piece a byte: too slow to be worth it
    std::string joined;
    size_t pieces = 0;
    EXPECT_TRUE(routesAnswerPieces(listing, staticConfig, pieceSize, [&](std::string&& p) {
      joined += p;
      ++pieces;
      return true;
    }));
    EXPECT_TRUE(joined == want) << t.name << " in pieces of " << pieceSize << ": " << firstDifference(joined, want);
    // A text that is mostly plain comes in pieces of about pieceSize, each
    // record at most in one more (an escaped stretch, or a line of a text
    // escaped throughout, may make one larger).
    if (mostlyPlain && t.text.size() > 4 * pieceSize) {
      EXPECT_GE(pieces, t.text.size() / pieceSize / 2) << t.name << " in pieces of " << pieceSize;
    }
  }
}

// Route lines with everything a JSON string escapes or a reader trips on.
std::string oddTable() {
  return "Codes: K - kernel route, C - connected, \"quoted\" \\ <b> & \x01\t\r\n"
         "C>* 10.0.0.0/24 is directly connected, e\"t\\h<1>&\xe2\x80\xa8\x01, 00:10:00\n"
         "S>* 10.1.0.0/24 [1/0] via 10.0.0.1, eth\xff\xfe, weight 1, 00:10:00\n"
         "B   10.2.0.0/16 [20/0] via 10.9.9.9 (recursive), weight 1, 1d02h03m\n"
         "C>* 10.3.0.0/24 is directly connected, \xc3\xa9th0, 00:10:00\n"
         "C>* 10.4.0.0/24 is directly connected, \xe4\xb8\xad\xe6\x96\x87, 00:10:00\xe2\x80\xa9\n"
         "K>* 10.5.0.0/24 [0/0] via 10.0.0.1, eth4 onlink\n"
         "S>* 10.6.0.0/24\n"
         "S   10.7.0.0/24 , , ,\n"
         "C>* 10.8.0.0/24 is directly connected, \xe2\x80, 00:10:00\n"
         "\n\n"
         "O>* 10.9.0.0/24 [110/20] via 10.255.0.1, eth2, weight 1, 00:01:10\t\n"
         "  *                      via 10.255.0.2, eth3, weight 1, 00:10:10\n"
         "C>* 10.10.0.0/24 is directly connected, eth\x7f, 00:10:00\n"
         "S>* 10.11.0.0/24 [1/0] via 10.0.0.1, eth0, weight 1, 00:10:00\xe2";  // a cut character, no line feed
}

// Random lines of route pieces and escaped bytes, some plain, most not.
std::string randomTable(unsigned seed, int lines) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::string> pieces = {"S>* ",     "C>* ",
                                           "B   ",     "10.0.0.0/24 ",
                                           "[1/0] ",   "via 10.0.0.1, ",
                                           "eth0, ",   "weight 1, ",
                                           "00:10:00", "\"",
                                           "\\",       "<",
                                           ">",        "&",
                                           "\x01",     "\t",
                                           "\r",       "\xff",
                                           "\xc3\xa9", "\xe2\x80\xa8",
                                           "\xe2",     " ",
                                           ",",        "\xf0\x9f\x98\x80"};
  const std::string one = qbtest::generatedRouteTable(1);
  const std::string plainRoute = one.substr(one.find("\n\n") + 2, one.size() - one.find("\n\n") - 3);
  std::string text;
  for (int i = 0; i < lines; ++i) {
    if (pick(3) == 0) {
      text += plainRoute;
    } else {
      for (size_t n = 3 + pick(10); n > 0; --n) text += pieces[pick(4) == 0 ? pick(pieces.size()) : pick(9)];
    }
    text += '\n';
  }
  return text;
}

std::string repeated(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

std::vector<Table> storedTables() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(QB_SAMPLES_DIR)) files.push_back(e.path());
  files.push_back(std::filesystem::path(QB_SOURCE_DIR) / "tests/router_double/fixture/show/ip-route.txt");
  std::vector<Table> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back({f.filename().string(), ss.str()});
  }
  return out;
}

TEST(RoutesAnswerAgrees, GeneratedOddRandomAndStoredTables) {
  std::vector<Table> tables = {
      {"empty", ""},
      {"one line feed", "\n"},
      {"legend only", "Codes: K - kernel route\n"},
      {"generated", qbtest::generatedRouteTable(20'000)},
      {"odd", oddTable()},
      {"random", randomTable(7, 3000)},
      {"random, mostly plain",
       qbtest::generatedRouteTable(3000) + randomTable(11, 40) + qbtest::generatedRouteTable(50)},
      {"long runs", std::string(2000, '<') + "\n" + randomTable(13, 200) + std::string(3000, '\xff')},
      // More escaped runs than the listing keeps: all of it escaped.
      {"escapes everywhere", repeated("S>* 10.0.0.0/8 [1/0] via 10.0.0.1, e\"h<, 1d\n", 2000)},
      {"only escapes", std::string(5000, '"')},
      // Records whose members are escaped bytes throughout (each grows
      // sixfold), among enough plain ones for the runs to be kept.
      {"members of escaped bytes", qbtest::generatedRouteTable(2000) + "C>* 10.0.0.0/24 is directly connected, " +
                                       std::string(300, '<') + ", 00:10:00\n" + "S>* 10.1.0.0/24 [1/0] via 10.0.0.1, " +
                                       std::string(200, '\x01') + ", weight 1, " + std::string(50, '&') + "\n" +
                                       qbtest::generatedRouteTable(2000)},
      // One record of several mebibytes, plain and not.
      {"huge plain line", "C>* 10.0.0.0/24 is directly connected, " + std::string(3 << 20, 'e') + ", 00:10:00\n" +
                              qbtest::generatedRouteTable(10)},
      {"huge odd line", "C>* 10.0.0.0/24 is directly connected, " + std::string(3 << 20, 'e') + "\"," +
                            std::string(1 << 20, '\\') + ", 00:10:00\n" + qbtest::generatedRouteTable(10)},
  };
  for (auto& t : storedTables()) tables.push_back(std::move(t));
  const json staticConfig = json::parse(
      R"({"route": {"10.9.0.0/16": {"description": "a \"<b>\" & c\u2028"}}, "b": ["x", "y"]})");
  for (const auto& t : tables) expectSameAnswer(t, staticConfig);
  // Both ways of writing the text were taken.
  auto text = [&](std::string_view name) {
    return std::find_if(tables.begin(), tables.end(), [&](const Table& t) { return t.name == name; })->text;
  };
  EXPECT_FALSE(RouteListing(text("odd")).escapedRuns()->empty());
  EXPECT_EQ(RouteListing(text("escapes everywhere")).escapedRuns(), nullptr);
  EXPECT_NE(RouteListing(text("members of escaped bytes")).escapedRuns(), nullptr);
  expectSameAnswer({"no static configuration", qbtest::generatedRouteTable(100)}, json(nullptr));
}

// A listing knows which bytes need escaping; a writer copies the rest.
TEST(JsonEscapedRuns, FindsEveryRunAndGivesUpWhenTooMany) {
  const struct {
    std::string text;
    std::optional<std::vector<TextRun>> runs;
  } cases[] = {
      {"", std::vector<TextRun>{}},
      {"plain ASCII\nand line feeds\n", std::vector<TextRun>{}},
      {"a\"b", std::vector<TextRun>{{1, 1}}},
      {"<>&\\\"", std::vector<TextRun>{{0, 5}}},
      {"x\t\r\x01\x7fy", std::vector<TextRun>{{1, 4}}},
      {"\xc3\xa9t\xe2\x80\xa8\n\xff", std::vector<TextRun>{{0, 2}, {3, 3}, {7, 1}}},
      {std::string(40, '"'), std::vector<TextRun>{{0, 40}}},
      {std::string(1000, 'a') + std::string(40, '\x7f'), std::vector<TextRun>{{1000, 40}}},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEscapedRuns(c.text), c.runs) << c.text;
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "ab\"";
  EXPECT_EQ(jsonEscapedRuns(many), std::nullopt);
  EXPECT_EQ(RouteListing(many).escapedRuns(), nullptr);
  EXPECT_NE(RouteListing("S>* 10.0.0.0/8 via 1.1.1.1\n").escapedRuns(), nullptr);
}

TEST(RoutesAnswerPieces, StopsWhenNobodyTakesMore) {
  const RouteListing listing(qbtest::generatedRouteTable(5000));
  int calls = 0;
  EXPECT_FALSE(routesAnswerPieces(listing, json(nullptr), 4096, [&](std::string&&) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace qb::views
