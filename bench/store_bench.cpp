// Cost of one audit Record (a whole-file rewrite with its syncs) as the
// retained log grows. Run by hand: build with -DQB_BUILD_BENCH=ON, then
//   ./build/store_bench [--benchmark_filter=...]
// Set QB_BENCH_DIR to measure on another file system than the temporary one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/state/store.hpp"

namespace {

qb::AuditEntry sample() {
  qb::AuditEntry e;
  e.actor = "alice";
  e.role = "operator";
  e.remoteIP = "127.0.0.1";
  e.operation = "commit";
  e.commands = {"set interfaces ethernet eth0 description 'uplink'",
                "set firewall ipv4 name WAN_IN rule 10 action 'accept'"};
  e.success = true;
  return e;
}

void recordWithRetention(benchmark::State& state) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("QB_BENCH_DIR");
  std::string tmpl = ((base ? fs::path(base) : fs::temp_directory_path()) / "qb-bench-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  {
    auto store = qb::OpenStore(dir);
    const auto retention = state.range(0);
    (void)store->Write([&](qb::State& st) {
      st.settings.auditRetention = retention;
      for (int64_t i = 0; i < retention; ++i) st.audit.push_back(sample());
    });
    for (auto _ : state) store->Record(sample());
    state.SetItemsProcessed(state.iterations());
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(store->path()));
  }
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(recordWithRetention)->Arg(100)->Arg(500)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
