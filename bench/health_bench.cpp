// Cost of GET /health inside the process: the route table alone and the
// whole middleware chain around it (no network). The end-to-end figures
// (requests per second and p99 against a Go server and nginx on the same
// cores) come from bench/compare.sh.
#include <benchmark/benchmark.h>

#include "core/http/http.hpp"
#include "core/base/log.hpp"
#include "agent/routes.hpp"
#include "core/http/security.hpp"
#include "support/route_deps.hpp"

namespace {

qb::http::Request healthRequest() {
  qb::http::Request r;
  r.method = "GET";
  r.target = r.path = r.rawPath = "/health";
  r.remoteAddr = "127.0.0.1:40000";
  return r;
}

void quietLogs() {
  static bool done = [] {
    qb::log::setCurrent(std::make_shared<qb::log::Logger>(qb::log::Level::Warn));
    return true;
  }();
  (void)done;
}

void BM_HealthRouteTable(benchmark::State& state) {
  quietLogs();
  // Health never reaches the router: a client of a port where nothing listens.
  auto h = qb::routes({}, qbtest::offlineRouteDeps());
  for (auto _ : state) {
    auto r = healthRequest();
    qb::http::RecordingWriter w;
    h(w, r);
    benchmark::DoNotOptimize(w.body);
  }
}
BENCHMARK(BM_HealthRouteTable);

void BM_HealthFullChain(benchmark::State& state) {
  quietLogs();
  auto h = qb::recoverPanics(qb::securityHeaders(qb::observe(qb::routes({}, qbtest::offlineRouteDeps()))));
  for (auto _ : state) {
    auto r = healthRequest();
    qb::http::RecordingWriter w;
    h(w, r);
    benchmark::DoNotOptimize(w.body);
  }
}
BENCHMARK(BM_HealthFullChain)->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
