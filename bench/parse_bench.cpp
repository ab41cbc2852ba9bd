// parseRoutes over a route table of one million routes, against `wc -l` of
// the same text in the same run. Built with -DQB_BUILD_BENCH=ON, run by hand:
//
//   build/parse_bench
//   build/parse_bench --write-table FILE   only writes the table (for
//                                          bench/routes_e2e.sh)
//
// All report lines per second (items_per_second). BM_ParseRoutes/0 is the
// whole table; BM_ParseRoutes/10000 its first 10000 lines;
// BM_ReferenceParseRoutes the regular-expression parser that parseRoutes
// replaced, for comparison. Before the timings it checks that both parsers
// give the same records for the whole table.
//
// BM_RoutesAnswer writes the GET /api/routes answer of the whole table from
// a listing in mebibyte pieces (the bytes per second are the answer's);
// BM_ReferenceRoutesAnswer is the writer it replaced, escaping every byte on
// each request; BM_RouteListing the parse with the escaped runs that the
// writer copies around. Before the timings it checks that both writers give
// the same bytes.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "views/opmode.hpp"
#include "views/parse.hpp"
#include "views/reference_route_parser.hpp"
#include "views/reference_routes_answer.hpp"
#include "views/route_table_support.hpp"

namespace {

constexpr int routeCount = 1'000'000;

std::string table;
size_t lineCount = 0;
std::filesystem::path tableFile;

// The generated listing, counted and written to a file for `wc -l`.
void generate() {
  table = qbtest::generatedRouteTable(routeCount);
  lineCount = 0;
  for (char ch : table) lineCount += ch == '\n';

  tableFile = std::filesystem::temp_directory_path() / fmt::format("qb-routes-{}.txt", getpid());
  std::ofstream(tableFile, std::ios::binary) << table;
}

// The whole table, or (for contrast: a table that stays in the caches) its
// first lines only.
void BM_ParseRoutes(benchmark::State& state) {
  std::string_view text = table;
  size_t lines = lineCount;
  if (state.range(0) > 0) {
    size_t at = 0;
    for (lines = 0; lines < size_t(state.range(0)); ++lines) at = text.find('\n', at) + 1;
    text = text.substr(0, at);
  }
  size_t routes = 0;
  for (auto _ : state) {
    auto r = qb::views::parseRoutes(text);
    routes = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["routes"] = double(routes);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lines));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseRoutes)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ParseRoutes)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_ReferenceParseRoutes(benchmark::State& state) {
  for (auto _ : state) {
    auto r = qbtest::referenceRouteParser().parse(table);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lineCount));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(table.size()));
}
BENCHMARK(BM_ReferenceParseRoutes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_RouteListing(benchmark::State& state) {
  for (auto _ : state) {
    qb::views::RouteListing listing(table);
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lineCount));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(table.size()));
}
BENCHMARK(BM_RouteListing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The answer's bytes, counted as the pieces come.
size_t answerPieces(bool reference, const qb::views::RouteListing& listing) {
  size_t bytes = 0;
  auto take = [&bytes](std::string&& piece) {
    bytes += piece.size();
    benchmark::DoNotOptimize(piece.data());
    return true;
  };
  if (reference) {
    qbtest::referenceRoutesAnswerPieces(listing.text(), listing.routes(), qb::json(nullptr), qb::views::kRoutesPiece,
                                        take);
  } else {
    qb::views::routesAnswerPieces(listing, qb::json(nullptr), qb::views::kRoutesPiece, take);
  }
  return bytes;
}

void BM_RoutesAnswer(benchmark::State& state) {
  const qb::views::RouteListing listing(table);
  size_t bytes = 0;
  for (auto _ : state) bytes = answerPieces(state.range(0) != 0, listing);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_RoutesAnswer)->Arg(0)->Name("BM_RoutesAnswer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RoutesAnswer)
    ->Arg(1)
    ->Name("BM_ReferenceRoutesAnswer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

void BM_WcLines(benchmark::State& state) {
  const std::string cmd = fmt::format("wc -l < '{}' > /dev/null", tableFile.string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("wc -l failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lineCount));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(table.size()));
}
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-table") {
    std::ofstream(argv[2], std::ios::binary) << qbtest::generatedRouteTable(routeCount);
    return 0;
  }
  generate();
  std::fprintf(stderr, "route table: %zu lines, %zu bytes, %d routes\n", lineCount, table.size(), routeCount);
  const bool same = qb::views::parseRoutes(table) == qbtest::referenceRouteParser().parse(table);
  std::fprintf(stderr, "against the reference parser: %s\n", same ? "the same records" : "DIFFERENT RECORDS");
  if (!same) return 1;
  {
    const qb::views::RouteListing listing(table);
    const bool sameAnswer = qb::views::routesAnswer(listing, qb::json(nullptr)) ==
                            qbtest::referenceRoutesAnswer(listing.text(), listing.routes(), qb::json(nullptr));
    std::fprintf(stderr, "against the reference answer writer: %s\n",
                 sameAnswer ? "the same bytes" : "DIFFERENT BYTES");
    if (!sameAnswer) return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(tableFile);
  return 0;
}
