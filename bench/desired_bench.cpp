// The diff engine over a router configuration of 20,000 set-command lines
// against a document that changes 1% of them, and the reading of a 10 MB
// YAML document with the peak memory it takes. Built with
// -DQB_BUILD_BENCH=ON, run by hand:
//
//   build/desired_bench --benchmark_filter=Diff
//   build/desired_bench --benchmark_filter=ReadYAML   (alone: the peak RSS
//                                                      counter is the process's)
//
// BM_Diff reports the time of one merge-mode and one full-mode diff;
// BM_ReadYAML reports the document size and the peak resident set size
// (peak_rss_mb) and its growth over the process before the first read
// (rss_growth_mb).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/desired.hpp"
#include "config/reconcile.hpp"

namespace {

// 1,000 firewall rules of 20 leaves each: 20,000 lines of "set" commands.
qb::json routerTree() {
  qb::json rules = qb::json::object();
  for (int i = 1; i <= 1000; ++i) {
    qb::json r = qb::json::object();
    r["action"] = "accept";
    r["description"] = fmt::format("rule {} of the edge policy", i);
    r["protocol"] = "tcp";
    r["state"] = qb::json::array({"established", "related"});
    r["log"] = "disable";
    for (int k = 0; k < 15; ++k) r[fmt::format("option-{:02}", k)] = fmt::format("value-{}-{}", i, k);
    rules[std::to_string(i)] = r;
  }
  qb::json tree = qb::json::object();
  tree["firewall"]["ipv4"]["name"]["EDGE"]["rule"] = rules;
  return tree;
}

// The same tree as a desired document with about one leaf in a hundred
// changed (every 97th, so that the changes spread over all the leaf names).
qb::json desiredTree(const qb::json& router) {
  qb::json d = router;
  auto& rules = d["firewall"]["ipv4"]["name"]["EDGE"]["rule"];
  int n = 0;
  for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
    for (auto leaf = rule->begin(); leaf != rule->end(); ++leaf) {
      if (++n % 97 == 0 && leaf->is_string()) *leaf = leaf->get<std::string>() + "-changed";
    }
  }
  return d;
}

void BM_Diff(benchmark::State& state) {
  qb::json router = routerTree();
  qb::json desired = desiredTree(router);
  bool full = state.range(0) != 0;
  size_t ops = 0;
  for (auto _ : state) {
    qb::Result<qb::ReconcileResult> out = qb::reconcile(desired, router, {}, full);
    if (!out.ok()) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    ops = out->ops.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["ops"] = static_cast<double>(ops);
  state.SetLabel(full ? "full" : "merge");
}
BENCHMARK(BM_Diff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

double maxRSSMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// About 10 MB of YAML: interfaces with addresses, descriptions and nested
// nodes, the shape a large desired-state file has.
std::string bigYAML() {
  std::string text = "interfaces:\n  ethernet:\n";
  for (int i = 0; text.size() < 10u << 20; ++i) {
    text += fmt::format(
        "    eth{}:\n      description: 'uplink {} towards the distribution layer'\n      mtu: 1500\n"
        "      address:\n        - 10.{}.{}.1/24\n        - 2001:db8:{:x}::1/64\n      offload:\n        gro:\n"
        "        gso:\n",
        i, i, (i / 256) % 256, i % 256, i);
  }
  return text;
}

void BM_ReadYAML(benchmark::State& state) {
  std::string text = bigYAML();
  double before = maxRSSMegabytes();
  for (auto _ : state) {
    qb::Result<qb::json> tree = qb::parseDesiredDoc(text);
    if (!tree.ok()) state.SkipWithError(tree.error().c_str());
    benchmark::DoNotOptimize(tree);
  }
  state.counters["doc_mb"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_rss_mb"] = maxRSSMegabytes();
  state.counters["rss_growth_mb"] = maxRSSMegabytes() - before;
}
BENCHMARK(BM_ReadYAML)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
