// GET /api/interfaces/detail with 20 interfaces from a warm read cache, and
// the masking of a whole configuration.
//
// Run by hand: build with -DQB_BUILD_BENCH=ON, then
//   ./build/views_bench                 in-process figures
//   ./build/views_bench --serve [secs]  serves the route table behind the role
//                                       gate on a loopback port and prints a
//                                       wrk command line (default 60 s)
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
#include "views/secrets.hpp"

namespace {

// Count of Ethernet interfaces eth0 to eth19 put into the router double; warm checks for "eth19",
// the last of them.
constexpr int kInterfaces = 20;

// Op-mode detail text for ethN: {0} is i, and {1} and {2} are the RX and TX byte counts offset by
// i. For i = 19, {0:02x} prints "13", so the MAC ends 01:13 and RX bytes read 1398127674.
std::string detailText(int i) {
  return fmt::format(
      "eth{0}: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 1000\n"
      "    link/ether 00:f0:cb:00:01:{0:02x} brd ff:ff:ff:ff:ff:ff\n"
      "    altname enp{0}s0\n"
      "    inet 10.{0}.0.1/24 brd 10.{0}.0.255 scope global eth{0}\n"
      "       valid_lft forever preferred_lft forever\n"
      "    inet6 fe80::2f0:cbff:fe00:1{0:02x}/64 scope link\n"
      "       valid_lft forever preferred_lft forever\n"
      "    Description: port {0}\n"
      "\n"
      "    RX:  bytes    packets     errors    dropped    overrun      mcast\n"
      "    {1}    4102231          0          0          0      55120\n"
      "    TX:  bytes    packets     errors    dropped    carrier collisions\n"
      "    {2}    7911420          0          0          0          0\n",
      i, 1398127655ull + static_cast<unsigned long long>(i), 9601234771ull + static_cast<unsigned long long>(i));
}

// A router double with 20 Ethernet interfaces and their op-mode texts, and
// the agent's client of it.
struct Bench {
  // Built from the options of emptyRouter; declared before client, so the client is destroyed
  // first.
  qbtest::RouterDouble router{emptyRouter()};
  std::shared_ptr<qb::VyOSClient> client;

  // Default options with fixtureDir cleared, so the double starts with no fixture directory and
  // the constructor adds the interfaces itself.
  static qbtest::RouterDoubleOptions emptyRouter() {
    qbtest::RouterDoubleOptions o;
    o.fixtureDir.clear();
    return o;
  }

  // The double is started before its configuration is read and before url() is asked for. Each
  // interface gets an address and a description in the configuration, and its detail text under
  // show interfaces ethernet ethN; the configuration is set once, after the loop.
  Bench() {
    router.start();
    nlohmann::json cfg = router.config();
    for (int i = 0; i < kInterfaces; ++i) {
      std::string name = "eth" + std::to_string(i);
      cfg["interfaces"]["ethernet"][name] = {{"address", fmt::format("10.{}.0.1/24", i)},
                                             {"description", fmt::format("port {}", i)}};
      router.setShow({"interfaces", "ethernet", name}, detailText(i));
    }
    router.setConfig(cfg);
    client = qb::newVyosClient(router.url(), router.options().key, qb::VyOSClientSettings{});
  }
};

// A function-local static is built once, on first use, even when benchmark threads call it
// together; it is shared by every benchmark and by serve.
Bench& bench() {
  static Bench b;
  return b;
}

// One request before timing, so the client's read cache already holds the router's answers. A
// wrong status or a body without eth19 is only reported on stderr; the run goes on.
void warm() {
  qb::http::Request req;
  req.method = "GET";
  req.path = "/api/interfaces/detail";
  qb::http::RecordingWriter w;
  qb::views::handleInterfacesDetail(*bench().client, w, req);
  if (w.status != 200 || w.body.find("eth19") == std::string::npos) std::fprintf(stderr, "unexpected answer\n");
}

// Each iteration builds its own request and writer, as a real call would; bytes keeps the size of
// the last answer.
void BM_InterfacesDetailHandler(benchmark::State& state) {
  qb::VyOSClient& client = *bench().client;
  warm();
  size_t bytes = 0;
  for (auto _ : state) {
    qb::http::Request req;
    req.method = "GET";
    req.path = "/api/interfaces/detail";
    qb::http::RecordingWriter w;
    qb::views::handleInterfacesDetail(client, w, req);
    bytes = w.body.size();
    benchmark::DoNotOptimize(w.body.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  // kIsRate divides the iteration count by the elapsed time, giving requests per second.
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterfacesDetailHandler)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same answer from 4 threads at once, sharing the client and its cache.
BENCHMARK(BM_InterfacesDetailHandler)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(4);

// The whole configuration of the fixture masked for a viewer.
void BM_MaskWholeConfiguration(benchmark::State& state) {
  // Never started: only its configuration is read, once, outside the timed loop.
  qbtest::RouterDouble router;  // the realistic fixture
  nlohmann::json cfg = router.config();
  for (auto _ : state) benchmark::DoNotOptimize(qb::views::maskConfigTree(cfg, {}));
}
BENCHMARK(BM_MaskWholeConfiguration)->Unit(benchmark::kMicrosecond);

void BM_MaskSetCommands(benchmark::State& state) {
  qbtest::RouterDouble router;
  std::string text = qbtest::renderSetCommands(router.config());
  for (auto _ : state) benchmark::DoNotOptimize(qb::views::maskSetCommands(text));
  // Reports throughput in bytes of input text: 1000 iterations over a 50000-byte text count as 50
  // MB processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskSetCommands)->Unit(benchmark::kMicrosecond);

// Serves the route table (role gate, middleware) for wrk.
int serve(int seconds) {
  // A logger at Error level whose sink drops every line, so logging does not weigh on the wrk
  // figures.
  qb::log::setCurrent(std::make_shared<qb::log::Logger>(qb::log::Level::Error, [](std::string_view) {}));
  Bench& b = bench();
  qbtest::ScratchDir dir;
  auto store = qb::OpenStore(dir.path());
  // A viewer token is stored so the role gate accepts its secret as a Bearer credential; if the
  // write fails, serve returns 1.
  auto token = qb::testing::makeToken("bench", qb::RoleViewer);
  if (!store->Write([&](qb::State& s) { s.tokens.push_back(token.record); }).ok()) return 1;
  qb::http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  qb::http::Server server(
      cfg,
      qb::routeTable(qbtest::testRouteDeps({.gate = qb::roleGate(store), .client = b.client, .store = store})).handler);
  server.listen();
  std::thread serving([&] { server.serve(); });
  // Warmed after the server is up, so wrk's first requests find the cache filled.
  warm();
  std::printf("wrk -t2 -c16 -d20s -H 'Authorization: Bearer %s' http://127.0.0.1:%u/api/interfaces/detail\n",
              token.secret.c_str(), server.port());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stops with a five-second deadline, then joins the serving thread before store and dir go out
  // of scope.
  server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qb::curlGlobalInit();
  // --serve is handled before benchmark::Initialize. A seconds argument that is not a number reads
  // as 0 through atoi.
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return serve(argc >= 3 ? std::atoi(argv[2]) : 60);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
