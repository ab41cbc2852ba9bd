// GET /api/wan for a router with 8 uplinks (4 in failover, 4 balanced, each
// with its own policy table and source NAT rule) and 200 policy rules, from a
// warm read cache.
//
// Run by hand: build with -DQB_BUILD_BENCH=ON, then
//   ./build/wan_bench                 in-process figures (the handler, and the
//                                     build alone)
//   ./build/wan_bench --serve [secs]  serves the route table behind the role
//                                     gate on a loopback port and prints a wrk
//                                     command line (default 60 s)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/http/http.hpp"
#include "core/base/log.hpp"
#include "core/vyos/reads.hpp"
#include "agent/routes.hpp"
#include "core/http/security.hpp"
#include "core/http/server.hpp"
#include "core/state/store.hpp"
#include "core/vyos/client.hpp"
#include "identity/authhttp.hpp"
#include "core/file_support.hpp"
#include "identity/identity_support.hpp"
#include "router_double/router_double.hpp"
#include "support/route_deps.hpp"
#include "views/opmode.hpp"
#include "views/wan_view.hpp"

namespace {

// Uplinks are eth0 to eth7: the first half (eth0 to eth3) go into failover, the rest (eth4 to
// eth7) into load balancing.
constexpr int kUplinks = 8;
// Policy rules in PBR-LAN, numbered 5 to 1000 in steps of 5.
constexpr int kPolicyRules = 200;

// Detail text for ethN with the given address; index 8 is used for the LAN port.
std::string detailText(int i, const std::string& cidr) {
  return fmt::format(
      "eth{0}: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 1000\n"
      "    link/ether 00:f0:cb:00:02:{0:02x} brd ff:ff:ff:ff:ff:ff\n"
      "    inet {1} brd 0.0.0.0 scope global eth{0}\n"
      "       valid_lft forever preferred_lft forever\n"
      "    inet6 fe80::2f0:cbff:fe00:2{0:02x}/64 scope link\n"
      "\n"
      "    RX:  bytes    packets     errors    dropped    overrun      mcast\n"
      "    1398127655    4102231          0          0          0      55120\n"
      "    TX:  bytes    packets     errors    dropped    carrier collisions\n"
      "    9601234771    7911420          0          0          0          0\n",
      i, cidr);
}

nlohmann::json benchConfig() {
  using nlohmann::json;
  // Built from an empty object; eth, failover and wan are references into nodes that operator[]
  // creates on first use.
  json cfg = json::object();
  json& eth = cfg["interfaces"]["ethernet"];
  json& failover = cfg["protocols"]["failover"]["route"]["0.0.0.0/0"]["next-hop"];
  json& wan = cfg["load-balancing"]["wan"];
  for (int i = 0; i < kUplinks; ++i) {
    std::string name = fmt::format("eth{}", i);
    std::string gw = fmt::format("100.64.{}.1", i);
    eth[name] = {{"address", fmt::format("100.64.{}.2/24", i)}, {"description", fmt::format("uplink {}", i)}};
    // Failover uplinks get a default-route next hop at their gateway 100.64.i.1, with two check
    // targets and metric 10*(i+1): eth0 gets 10, eth3 gets 40.
    if (i < kUplinks / 2) {
      failover[gw] = {{"check",
                       {{"target", {{"1.1.1.1", json::object()}, {"9.9.9.9", json::object()}}}, {"timeout", "5"}}},
                      {"interface", name},
                      {"metric", std::to_string(10 * (i + 1))}};
    } else {
      // Balanced uplinks get a health entry with their gateway and a ping test, and a weight in
      // rule 10 equal to i, so eth4 to eth7 weigh 4 to 7.
      wan["interface-health"][name] = {{"failure-count", "3"},
                                       {"nexthop", gw},
                                       {"test", {{"10", {{"target", "1.1.1.1"}, {"type", "ping"}}}}}};
      wan["rule"]["10"]["interface"][name] = {{"weight", std::to_string(i)}};
    }
    // Every uplink gets its own table 100+i, with a default route via its gateway, and a
    // masquerade source NAT rule 100+10*i: eth7 has table 107 and rule 170.
    cfg["protocols"]["static"]["table"][std::to_string(100 + i)]["route"]["0.0.0.0/0"]["next-hop"][gw] = json::object();
    cfg["nat"]["source"]["rule"][std::to_string(100 + 10 * i)] = {{"outbound-interface", {{"name", name}}},
                                                                  {"translation", {{"address", "masquerade"}}}};
  }
  // eth8 is the LAN side: it is the inbound interface of rule 10, has a vif 10, and is the
  // interface the policy applies to.
  wan["rule"]["10"]["inbound-interface"] = "eth8";
  eth["eth8"] = {{"address", "192.168.10.1/24"}, {"vif", {{"10", {{"address", "192.168.11.1/24"}}}}}};
  cfg["interfaces"]["loopback"]["lo"] = json::object();
  json& rules = cfg["policy"]["route"]["PBR-LAN"]["rule"];
  cfg["policy"]["route"]["PBR-LAN"]["interface"] = "eth8";
  // Rule r matches source 192.168.10.r and sets table 100 + r % 8. For r = 200 that is rule 1000
  // with table 100, described "host 200 via uplink 0", the text warm looks for.
  for (int r = 1; r <= kPolicyRules; ++r) {
    rules[std::to_string(r * 5)] = {{"description", fmt::format("host {} via uplink {}", r, r % kUplinks)},
                                    {"set", {{"table", std::to_string(100 + r % kUplinks)}}},
                                    {"source", {{"address", fmt::format("192.168.10.{}", r)}}}};
  }
  return cfg;
}

// Route listing: a kernel default route per uplink with metric 10*(i+1), only eth0's marked
// selected (>*), then connected and local routes per uplink and the LAN's connected route.
std::string routeText() {
  std::string out =
      "Codes: K - kernel route, C - connected, L - local, S - static,\n"
      "       > - selected route, * - FIB route, q - queued, r - rejected, b - backup\n\n";
  for (int i = 0; i < kUplinks; ++i) {
    out += fmt::format("K{} 0.0.0.0/0 [0/{}] via 100.64.{}.1, eth{}, 1d02h03m\n", i == 0 ? ">*" : " *", 10 * (i + 1), i,
                       i);
  }
  for (int i = 0; i < kUplinks; ++i) {
    out += fmt::format("C>* 100.64.{0}.0/24 is directly connected, eth{0}, 1d02h03m\n", i);
    out += fmt::format("L>* 100.64.{0}.2/32 is directly connected, eth{0}, 1d02h03m\n", i);
  }
  out += "C>* 192.168.10.0/24 is directly connected, eth8, 1d02h03m\n";
  return out;
}

// Balancing status only for the balanced uplinks eth4 to eth7, each active with one ping test.
std::string balanceText() {
  std::string out;
  for (int i = kUplinks / 2; i < kUplinks; ++i) {
    out += fmt::format(
        "Interface:  eth{}\n  Status:  active\n  Last Status Change:  Sun Dec 13 11:42:07 2026\n"
        "  +Test:  ping  Target: 1.1.1.1\n    Last Interface Success:  1s\n    Last Interface Failure:  n/a\n"
        "    Interface Failures:  0\n\n",
        i);
  }
  return out;
}

// The router double with that configuration, and the agent's client of it,
// whose cache clock stands still: every read after the first is a cache hit.
struct Bench {
  qbtest::RouterDouble router{emptyRouter()};
  std::shared_ptr<qb::VyOSClient> client;

  static qbtest::RouterDoubleOptions emptyRouter() {
    qbtest::RouterDoubleOptions o;
    o.fixtureDir.clear();
    return o;
  }

  Bench() {
    router.start();
    router.setConfig(benchConfig());
    // Show texts are set for each uplink, for the LAN port eth8, for the route listing and for the
    // balancing status.
    for (int i = 0; i < kUplinks; ++i) {
      router.setShow({"interfaces", "ethernet", fmt::format("eth{}", i)},
                     detailText(i, fmt::format("100.64.{}.2/24", i)));
    }
    router.setShow({"interfaces", "ethernet", "eth8"}, detailText(8, "192.168.10.1/24"));
    router.setShow({"ip", "route"}, routeText());
    router.setShow({"wan-load-balance"}, balanceText());
    qb::VyOSClientSettings settings;
    // The time is taken once and captured by value, so settings.now returns the same instant on
    // every call.
    const auto frozen = qb::readCache::Clock::now();
    settings.now = [frozen] { return frozen; };
    client = qb::newVyosClient(router.url(), router.options().key, settings);
  }
};

// Built once on first use, even when threads call it together, and shared by every benchmark and
// by serve.
Bench& bench() {
  static Bench b;
  return b;
}

// One GET /api/wan through the handler directly, with no server or role gate; the writer is
// returned so its status and body can be read.
qb::http::RecordingWriter getWAN() {
  qb::http::Request req;
  req.method = "GET";
  req.path = "/api/wan";
  qb::http::RecordingWriter w;
  qb::views::handleWAN(*bench().client, w, req);
  return w;
}

// Checks that the last uplink and the last policy rule made it into the answer; a mismatch prints
// the status and the first 300 bytes but does not stop the run.
void warm() {
  auto w = getWAN();
  if (w.status != 200 || w.body.find("\"eth7\"") == std::string::npos ||
      w.body.find("host 200 via uplink 0") == std::string::npos) {
    std::fprintf(stderr, "unexpected answer: %d %s\n", w.status, w.body.substr(0, 300).c_str());
  }
}

void BM_WANHandler(benchmark::State& state) {
  // Construction and the first reads happen here, outside the timed loop.
  bench();
  warm();
  size_t bytes = 0;
  for (auto _ : state) {
    auto w = getWAN();
    bytes = w.body.size();
    benchmark::DoNotOptimize(w.body.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WANHandler)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Four threads at once, sharing the client and its cache.
BENCHMARK(BM_WANHandler)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(4);

// The build and its serialisation alone, from inputs already gathered.
void BM_BuildWANView(benchmark::State& state) {
  bench();
  warm();
  qb::VyOSClient& c = *bench().client;
  qb::views::wanInputs in;
  // The inputs are read once through the client, after warm, so these reads come from its cache
  // and only the build and its serialisation are timed.
  in.interfaces = qb::configOf(c, {"interfaces"});
  in.protocols = qb::configOf(c, {"protocols"});
  in.loadBalancing = qb::configOf(c, {"load-balancing"});
  in.policy = qb::configOf(c, {"policy"});
  in.nat = qb::configOf(c, {"nat"});
  in.routes = qb::views::RouteListing(qb::showText(c, {"ip", "route"}).value());
  in.details = qb::views::collectInterfaces(c, true).interfaces;
  in.balancingStatusText = qb::showText(c, {"wan-load-balance"}).value();
  for (auto _ : state) {
    std::string body = qb::toJSON(qb::ordered_json(qb::views::buildWANView(in)));
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_BuildWANView)->Unit(benchmark::kMicrosecond);

// Serves the route table (role gate, middleware) for wrk.
int serve(int seconds) {
  // An Error-level logger with a sink that drops every line, so logging does not weigh on the wrk
  // figures.
  qb::log::setCurrent(std::make_shared<qb::log::Logger>(qb::log::Level::Error, [](std::string_view) {}));
  Bench& b = bench();
  qbtest::ScratchDir dir;
  auto store = qb::OpenStore(dir.path());
  auto token = qb::testing::makeToken("bench", qb::RoleViewer);
  // The viewer token is stored so the role gate accepts its secret; if the write fails, serve
  // returns 1.
  if (!store->Write([&](qb::State& s) { s.tokens.push_back(token.record); }).ok()) return 1;
  qb::http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  qb::http::Server server(
      cfg,
      qb::routeTable(qbtest::testRouteDeps({.gate = qb::roleGate(store), .client = b.client, .store = store})).handler);
  server.listen();
  std::thread serving([&] { server.serve(); });
  // Warmed once the server is up, so wrk's first requests find the cache filled.
  warm();
  std::printf("wrk -t2 -c16 -d20s -H 'Authorization: Bearer %s' http://127.0.0.1:%u/api/wan\n", token.secret.c_str(),
              server.port());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Five-second deadline for shutdown; the serving thread is joined before store and dir are
  // destroyed.
  server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qb::curlGlobalInit();
  // --serve is checked before benchmark::Initialize; a seconds argument that is not a number reads
  // as 0 through atoi.
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return serve(argc >= 3 ? std::atoi(argv[2]) : 60);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
