// Cached configuration reads under many concurrent callers, and how many
// router requests they cause. Run by hand:
//   cmake -S . -B build -DQB_BUILD_BENCH=ON && cmake --build build --target cache_bench
//   ./build/cache_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "core/vyos/client.hpp"
#include "router_double/router_double.hpp"

namespace {

using namespace std::chrono_literals;

struct Setup {
  std::unique_ptr<qbtest::RouterDouble> router;
  std::atomic<int64_t> ns{0};
  std::shared_ptr<qb::VyOSClient> client;

  Setup() {
    qb::curlGlobalInit();
    qbtest::RouterDoubleOptions o;
    o.fixtureDir.clear();
    router = std::make_unique<qbtest::RouterDouble>(o);
    router->start();
    router->setConfig(
        {{"interfaces", {{"ethernet", {{"eth0", {{"address", "dhcp"}}}}}}}, {"system", {{"host-name", "r1"}}}});
    qb::VyOSClientSettings s;
    s.now = [this] { return qb::readCache::Clock::time_point(std::chrono::nanoseconds(ns.load())); };
    client = qb::newVyosClient(router->url(), o.key, s);
  }
  size_t retrieves() const {
    size_t n = 0;
    for (const auto& r : router->requests()) n += r.path == "/retrieve";
    return n;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// A fresh entry read by 64 callers at once: the cost of the cache alone.
void BM_CachedShowConfig(benchmark::State& state) {
  Setup& s = setup();
  if (state.thread_index() == 0) {
    s.client->ShowConfig({"interfaces"}).IgnoreError();  // warms the entry
    s.router->clearRequests();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.client->ShowConfig({"interfaces"}));
  }
  if (state.thread_index() == 0) state.counters["router_requests"] = static_cast<double>(s.retrieves());
}
BENCHMARK(BM_CachedShowConfig)->Threads(64)->UseRealTime();

// Each iteration lets the entry's lifetime run out, then 64 callers read it
// at once; counts the router requests per lifetime (one is the goal).
void BM_StaleShowConfigBurst(benchmark::State& state) {
  Setup& s = setup();
  s.client->ShowConfig({"system"}).IgnoreError();  // warms the entry
  s.router->clearRequests();
  constexpr int kCallers = 64;
  int64_t rounds = 0;
  for (auto _ : state) {
    s.ns += std::chrono::nanoseconds(2h).count();
    std::latch start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        benchmark::DoNotOptimize(s.client->ShowConfig({"system"}));
      });
    }
    for (auto& t : callers) t.join();
    s.client->cache().waitForRefreshes();
    ++rounds;
  }
  state.counters["router_requests_per_lifetime"] = static_cast<double>(s.retrieves()) / static_cast<double>(rounds);
}
BENCHMARK(BM_StaleShowConfigBurst)->UseRealTime()->Iterations(200);

// One uncached read: the cost of a router round trip to the local double.
void BM_UncachedShowConfig(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.client->ShowConfigUncached({"system"}));
}
BENCHMARK(BM_UncachedShowConfig)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
