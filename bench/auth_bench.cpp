// Password check cost, and the memory that a burst of logins takes.
// Run by hand: build with -DQB_BUILD_BENCH=ON, then ./build/auth_bench
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "identity/lookups.hpp"
#include "identity/passwords.hpp"
#include "core/state/records.hpp"

namespace {

// Starts a new peak: VmHWM drops to the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int64_t statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// The agent's own hasher: the figures are those of its fixed cost.
const qb::PasswordHasher kAgentHasher;

qb::User account() {
  qb::User u;
  u.name = "bench";
  u.SetPassword(kAgentHasher, "a benchmark password");
  return u;
}

void BM_CheckPassword(benchmark::State& state) {
  auto u = account();
  for (auto _ : state) benchmark::DoNotOptimize(u.CheckPassword(kAgentHasher, "a benchmark password"));
}
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight logins arrive at once; the hash limit lets two run at a time.
void BM_EightConcurrentLogins(benchmark::State& state) {
  auto u = account();
  resetPeak();
  int64_t rssBefore = statusKiB("VmRSS");
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] { benchmark::DoNotOptimize(u.CheckPassword(kAgentHasher, "a benchmark password")); });
    for (auto& t : threads) t.join();
  }
  state.counters["rss_before_MiB"] = static_cast<double>(rssBefore) / 1024;
  state.counters["peak_VmHWM_MiB"] = static_cast<double>(statusKiB("VmHWM")) / 1024;
}
BENCHMARK(BM_EightConcurrentLogins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
