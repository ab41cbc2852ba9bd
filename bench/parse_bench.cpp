// parseRoutes over a route table of one million routes, against `wc -l` of
// the same text in the same run. Built with -DQB_BUILD_BENCH=ON, run by hand:
//
//   build/parse_bench
//
// Both report lines per second (items_per_second). BM_ParseRoutes/0 is the
// whole table; BM_ParseRoutes/10000 its first 10000 lines.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "views/parse.hpp"

namespace {

constexpr int routeCount = 1'000'000;

std::string table;
size_t lineCount = 0;
std::filesystem::path tableFile;

// A listing in the layout of "show ip route": the codes legend, then routes
// of every common kind, some with a second next hop on an indented line.
void generate() {
  table =
      "Codes: K - kernel route, C - connected, L - local, S - static,\n"
      "       R - RIP, O - OSPF, I - IS-IS, B - BGP, E - EIGRP, N - NHRP,\n"
      "       T - Table, v - VNC, V - VNC-Direct, A - Babel, F - PBR,\n"
      "       f - OpenFabric, t - Table-Direct,\n"
      "       > - selected route, * - FIB route, q - queued, r - rejected, b - backup\n"
      "       t - trapped, o - offload failure\n"
      "\n";
  table.reserve(size_t(routeCount) * 70);
  for (int i = 0; i < routeCount; ++i) {
    int a = (i >> 16) & 0xff, b = (i >> 8) & 0xff, c = i & 0xff;
    switch (i % 8) {
      case 0:
        table += fmt::format("C>* 10.{}.{}.0/24 is directly connected, eth{}, 01:02:{:02}\n", a, b, c % 8, c % 60);
        break;
      case 1:
        table += fmt::format("S>* 172.{}.{}.0/24 [1/0] via 10.0.{}.1, eth0, weight 1, 2d03h{:02}m\n", a, b, c, c % 60);
        break;
      case 2:
        table += fmt::format("B>* 100.{}.{}.0/22 [20/0] via 192.0.2.{}, eth1, weight 1, 1w2d03h\n", a, b, c);
        break;
      case 3:
        table += fmt::format("O>* 10.{}.{}.{}/32 [110/20] via 10.255.0.1, eth2, weight 1, 00:{:02}:10\n", a, b, c,
                             c % 60);
        table += "  *                      via 10.255.0.2, eth3, weight 1, 00:10:10\n";
        break;
      case 4:
        table += fmt::format("B   198.{}.{}.0/24 [200/0] via 203.0.113.{} (recursive), weight 1, 3d01h\n", a, b, c);
        break;
      case 5:
        table += fmt::format("K>* 0.{}.{}.0/24 [0/0] via 10.0.0.1, eth4 onlink, 00:00:{:02}\n", a, b, c % 60);
        break;
      case 6:
        table += fmt::format("L>* 10.{}.{}.1/32 is directly connected, eth5, 05:06:07\n", a, b);
        break;
      default:
        table += fmt::format("O   10.{}.{}.0/24 [110/10] is directly connected, eth6 inactive, weight 1, 1d00h\n", a,
                             b);
        break;
    }
  }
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
  generate();
  std::fprintf(stderr, "route table: %zu lines, %zu bytes, %d routes\n", lineCount, table.size(), routeCount);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(tableFile);
  return 0;
}
