// The Prometheus scrape, run by hand (build with -DQB_BUILD_BENCH=ON):
//
//   metrics_bench   the time of one scrape with every route of the table
//                   counted under three statuses and 50 interfaces of
//                   history; and the number of lines of a scrape before and
//                   after 100,000 requests to random unknown paths with
//                   random methods through the route table and the
//                   observation layer (the counters "lines_before" and
//                   "lines_after" must be equal).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "agent/exposition.hpp"
#include "core/base/log.hpp"
#include "agent/routes.hpp"
#include "core/http/security.hpp"
#include "core/state/store.hpp"
#include "identity/authhttp.hpp"
#include "support/route_deps.hpp"

namespace {

const char* const kRoutes[] = {"/health",
                               "/metrics",
                               "/ui",
                               "/api/{unknown}",
                               "/api/auth/status",
                               "/api/auth/login",
                               "/api/auth/me",
                               "/api/version",
                               "/api/config",
                               "/api/config/commands",
                               "/api/interfaces",
                               "/api/interfaces/detail",
                               "/api/interfaces/history",
                               "/api/stream",
                               "/api/routes",
                               "/api/neighbors",
                               "/api/dhcp/leases",
                               "/api/firewall/rules",
                               "/api/firewall/stats",
                               "/api/nat/rules",
                               "/api/staged",
                               "/api/stage",
                               "/api/commit",
                               "/api/admin/users",
                               "/api/admin/users/{id}",
                               "/api/admin/tokens",
                               "/api/fleet/{id}/config",
                               "/api/audit",
                               "/api/wan",
                               "/api/apps",
                               "/api/apps/installed",
                               "/api/apps/hints/{id}",
                               "/api/drift",
                               "/api/log"};

struct Seeded {
  qb::Metrics metrics;
  std::map<std::string, qb::InterfaceRate> rates;
  qb::MetricsSources sources() {
    return {metrics, [] { return size_t{3}; },
            [] {
              return std::optional<qb::DesiredGauges>({true, 3});
            },
            [] {
              return qb::AccountCounts{5, 12, 4};
            },
            [this] { return rates; }};
  }
};

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

void BM_Scrape(benchmark::State& state) {
  Seeded s;
  for (const char* route : kRoutes)
    for (int status : {200, 401, 502})
      for (int i = 0; i < 20; ++i) s.metrics.observe("GET", route, status, std::chrono::milliseconds(i * 37));
  for (int i = 0; i < 50; ++i) s.rates[fmt::format("eth{}", i)] = {1e6 * i, 2e5 * i};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = qb::renderMetrics(s.sources());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

void BM_UnknownPathsKeepTheScrapeBounded(benchmark::State& state) {
  qb::log::setCurrent(std::make_shared<qb::log::Logger>(qb::log::Level::Error));
  // The real table with its role gate, over a scratch store.
  char dir[] = "/tmp/qb-metrics-bench-XXXXXX";
  if (!::mkdtemp(dir)) state.SkipWithError("mkdtemp");
  auto store = qb::OpenStore(dir);
  Seeded s;
  // Unknown paths never reach the router: a client of a port where nothing
  // listens.
  // The table observes into the process's counters; the outer observation
  // feeds the seeded ones that the scrape reads.
  qb::http::Handler h = qb::observe(
      qb::routeTable(qbtest::testRouteDeps({.gate = qb::roleGate(store), .store = store})).handler, s.metrics);
  auto call = [&](std::string method, std::string path) {
    qb::http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.rawPath = path;
    r.target = path;
    r.remoteAddr = "127.0.0.1:1";
    qb::http::RecordingWriter w;
    h(w, r);
  };
  const char* const methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "BREW", "get", "X-Y"};
  // One request of each method to each kind of path first, so that every
  // fixed label exists.
  for (const char* m : methods) {
    call(m, "/api/nothing");
    call(m, "/nothing");
  }
  size_t before = lines(qb::renderMetrics(s.sources()));
  std::mt19937 rng(7);
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      const char* head = i % 3 == 0 ? "api" : i % 3 == 1 ? "api/config" : "x";
      std::string path = fmt::format("/{}/{:x}/{:x}", head, rng(), rng());
      call(methods[rng() % std::size(methods)], path);
    }
  }
  size_t after = lines(qb::renderMetrics(s.sources()));
  state.counters["lines_before"] = static_cast<double>(before);
  state.counters["lines_after"] = static_cast<double>(after);
  h = nullptr;  // the table holds the store
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UnknownPathsKeepTheScrapeBounded)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
