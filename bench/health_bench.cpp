// Cost of GET /health inside the process: the router and handler alone, and
// the agent's route table with its whole middleware chain (no network). The
// end-to-end figures (requests per second and p99 against a Go server and
// nginx on the same cores) come from bench/compare.sh.
#include <benchmark/benchmark.h>

#include "core/http/http.hpp"
#include "core/base/log.hpp"
#include "agent/routes.hpp"
#include "core/http/mux.hpp"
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

// The route table is built inside its middleware; this measures the same
// handler on a router of its own without it.
void BM_HealthRouterAlone(benchmark::State& state) {
  quietLogs();
  qb::http::ServeMux mux;
  mux.handle("GET /health", qb::handleHealth, qb::http::Placement::Inline);
  for (auto _ : state) {
    auto r = healthRequest();
    qb::http::RecordingWriter w;
    mux.serve(w, r);
    benchmark::DoNotOptimize(w.body);
  }
}
BENCHMARK(BM_HealthRouterAlone);

void BM_HealthFullChain(benchmark::State& state) {
  quietLogs();
  // Health never reaches the router: the test parts' client is of a port
  // where nothing listens.
  auto h = qb::routeTable(qbtest::testRouteDeps()).handler;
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
