// The hand-written route matchers against the regular expressions they
// replace: same records, same order, on generated tables, mutated and random
// lines and every stored router output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "views/parse.hpp"
#include "views/reference_route_parser.hpp"
#include "views/route_table_support.hpp"

namespace qb::views {
namespace {

// Both parsers over one text; on a difference, the first record that differs.
void expectSameRoutes(std::string_view text, const std::string& what) {
  auto want = qbtest::referenceRouteParser().parse(text);
  auto got = parseRoutes(text);
  if (got == want) return;
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  ADD_FAILURE() << what << ": " << got.size() << " routes, want " << want.size() << "; first difference at record " << i
                << "\n got: " << (i < got.size() ? toJSON(ordered_json(got[i])) : "none")
                << "\nwant: " << (i < want.size() ? toJSON(ordered_json(want[i])) : "none");
}

bool viewsInto(std::string_view part, std::string_view text) {
  return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

TEST(ParseRoutesAgrees, GeneratedTable) {
  // Large enough for every kind of line many times over, small enough for
  // the regular expressions to get through quickly; the benchmark parses
  // a million routes.
  const std::string table = qbtest::generatedRouteTable(100'000);
  expectSameRoutes(table, "generated table");

  auto routes = parseRoutes(table);
  ASSERT_EQ(routes.size(), 100'000u);
  for (const Route& r : routes) {
    for (std::string_view part : {r.prefix(), r.via(), r.interface(), r.distance(), r.uptime(), r.raw()}) {
      ASSERT_TRUE(viewsInto(part, table)) << r.raw();  // sliced, not copied
    }
  }
}

TEST(ParseRoutesAgrees, StoredRouterOutputs) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(QB_SAMPLES_DIR)) files.push_back(e.path());
  files.push_back(std::filesystem::path(QB_SOURCE_DIR) / "tests/router_double/fixture/show/ip-route.txt");
  ASSERT_GT(files.size(), 10u);
  size_t routes = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    ASSERT_TRUE(in) << f;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    expectSameRoutes(text, f.filename().string());
    routes += parseRoutes(text).size();
  }
  EXPECT_GT(routes, 2u);  // the route listings among them did yield routes
}

// Lines built from the pieces route lines are made of, then changed byte by
// byte: the corners of the code, prefix, next-hop, distance and uptime
// readers, white space of every kind and text that is not UTF-8.
TEST(ParseRoutesAgrees, MutatedAndRandomLines) {
  const std::vector<std::string> seeds = {
      "C>* 10.0.0.0/24 is directly connected, eth1, 00:10:00",
      "S>* 0.0.0.0/0 [1/0] via 10.0.0.1, eth0, weight 1, 00:10:00",
      "B   10.2.0.0/16 [20/0] via 10.9.9.9 (recursive), weight 1, 1d02h03m",
      "K * 10.3.0.0/16 [0/0] via 10.0.0.1, eth2 onlink, 2w1d  ",
      "O   10.4.0.0/24 [110/20] via 10.0.0.2, eth3 inactive, weight 1, 00:00:10",
      "t>* 10.5.0.0/24 is directly connected, lo",
      "S>* 2001:db8::/32 [1/0] via fe80::1, eth0.201, weight 1, 00:00:08",
      "  *                      via 10.255.0.2, eth3, weight 1, 00:10:10",
      "Codes: K - kernel route, C - connected, L - local, S - static,",
      "Bq  10.6.0.0/24 [200/0] via 203.0.113.9, eth1, weight 1, 3d01h",
      "Kro 10.7.0.0/24 [0/0] via 10.0.0.1 via 10.0.0.2, [1/2], eth5, 1w",
  };
  // Pieces that matter to one reader or another, and some that do not:
  // white space of every kind (Unicode's in UTF-8, and alone as invalid
  // bytes), flags, digits, address characters, unit letters and words.
  std::vector<std::string> pieces = {
      "\xc2\xa0",  "\xe2\x80\x83", "\xe3\x80\x80",          "\xc2\x85", "\xff",     "via ", "weight ", " onlink",
      " inactive", "(recursive)",  "is directly connected", ", ",       "10.0.0.1", "/24",  "[20/0]",  "1d02h"};
  for (char c : std::string(" \t\f\r\v>*qrbto/0123456789[],.:()aAfFgGzZdhmwsvi;-\xc2\xa0\xe2\x80\x83\x85")) {
    pieces.emplace_back(1, c);
  }
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto piece = [&]() -> const std::string& {
    // Single characters most of the time.
    return pieces[pick(3) == 0 ? pick(16) : 16 + pick(pieces.size() - 16)];
  };
  auto letter = [&] { return "KCLSROIBENTvVAFftX"[pick(18)]; };

  std::string text;
  for (int i = 0; i < 60'000; ++i) {
    std::string line;
    if (i % 5 == 4) {
      // A random line that starts like a route.
      line += letter();
      for (size_t n = pick(24); n > 0; --n) line += piece();
    } else {
      line = seeds[pick(seeds.size())];
      for (size_t edits = 1 + pick(4); edits > 0 && !line.empty(); --edits) {
        size_t at = pick(line.size());
        switch (pick(4)) {
          case 0: line.replace(at, 1, piece()); break;
          case 1: line.insert(at, piece()); break;
          case 2: line.erase(at, 1 + pick(3)); break;
          default: line.insert(at, line.substr(pick(line.size()), 1 + pick(8))); break;
        }
      }
    }
    text += line;
    text += i % 7 == 0 ? "\r\n" : "\n";
  }
  expectSameRoutes(text, "mutated lines");

  // Each line alone too, without its newline: the last line of a text.
  size_t from = 0, compared = 0;
  while (from < text.size() && compared < 5000) {
    size_t nl = text.find('\n', from);
    std::string_view line(text.data() + from, nl - from);
    expectSameRoutes(line, std::string(line));
    from = nl + 1;
    ++compared;
  }
  EXPECT_GT(parseRoutes(text).size(), 10'000u);  // the mutations left many routes standing
}

// The streamed record is what the tree gives, byte for byte, escapes and
// invalid UTF-8 included.
TEST(ParseRoutes, StreamedRecordMatchesTree) {
  const std::string text = qbtest::generatedRouteTable(64) +
                           "C>* 10.0.0.0/24 is directly connected, e\"t\\h<1>&\xe2\x80\xa8\x01, 00:10:00\n"
                           "S>* 10.1.0.0/24 [1/0] via 10.0.0.1, eth\xff\xfe, weight 1, 00:10:00\n"
                           "B   10.2.0.0/16 [20/0] via 10.9.9.9 (recursive), weight 1, 1d02h03m\n";
  auto routes = parseRoutes(text);
  ASSERT_EQ(routes.size(), 67u);
  for (const Route& r : routes) {
    std::string streamed;
    appendRouteJSON(streamed, r);
    EXPECT_EQ(streamed, toJSON(ordered_json(r)));
  }
}

TEST(RouteListing, RoutesStayValidAcrossCopiesAndMoves) {
  // A short text: a moved std::string would carry its characters along.
  RouteListing a("C 1/8 e, x\n");
  ASSERT_EQ(a.routes().size(), 1u);
  RouteListing b = a;
  RouteListing c = std::move(a);
  a = RouteListing("S>* 2.0.0.0/8 via 9.9.9.9\n");
  for (const RouteListing* l : {&b, &c}) {
    ASSERT_EQ(l->routes().size(), 1u);
    EXPECT_EQ(l->routes()[0].raw(), "C 1/8 e, x");
    EXPECT_EQ(l->routes()[0].interface(), "e");
    EXPECT_TRUE(viewsInto(l->routes()[0].raw(), l->text()));
  }
  EXPECT_EQ(a.routes()[0].via(), "9.9.9.9");
  EXPECT_TRUE(RouteListing().routes().empty());
  EXPECT_EQ(RouteListing().text(), "");
}

}  // namespace
}  // namespace qb::views
