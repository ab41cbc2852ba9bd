// GET /api/fleet over 50 fleet routers of which some never answer: 40 ids
// spread over four router doubles, and the rest on a loopback socket that
// accepts connections and never says a word. The probes run with the
// default settings (5 s per probe, 16 at once).
//
// Run by hand: build with -DQB_BUILD_BENCH=ON, then ./build/fleet_bench
//   BM_FleetStatus/<silent>/0   a new fleet each time (every cache empty)
//   BM_FleetStatus/<silent>/1   the same fleet polled again (answers cached)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/fleet.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "router_double/router_double.hpp"

namespace {

constexpr int kRouters = 50;

// A loopback listener that is never accepted from: connections complete in
// the kernel's backlog and then wait forever for an answer.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0)
      throw std::runtime_error("silent listener");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Routers {
  std::vector<std::unique_ptr<qbtest::RouterDouble>> doubles;
  SilentListener silent;

  Routers() {
    for (int i = 0; i < 4; ++i) {
      qbtest::RouterDoubleOptions o;
      o.key = "bench";
      doubles.push_back(std::make_unique<qbtest::RouterDouble>(o));
      doubles.back()->setShow({"version"}, "Version:          VyOS 1.4.0\nRelease train:    sagitta\n");
      doubles.back()->start();
    }
  }

  std::vector<qb::FleetRouter> fleet(int silentCount) const {
    std::vector<qb::FleetRouter> out;
    for (int i = 0; i < kRouters; ++i) {
      std::string url = i < silentCount ? fmt::format("http://127.0.0.1:{}", silent.port())
                                        : doubles[static_cast<size_t>(i) % doubles.size()]->url();
      out.push_back({fmt::format("r{}", i), fmt::format("router {}", i), url, "bench"});
    }
    return out;
  }
};

Routers& routers() {
  static Routers r;
  return r;
}

qb::FleetSettings settings() {
  qb::FleetSettings s;
  s.client = qb::VyOSClientSettings{};
  return s;
}

void BM_FleetStatus(benchmark::State& state) {
  qb::log::setCurrent(std::make_shared<qb::log::Logger>(qb::log::Level::Error));
  const int silent = static_cast<int>(state.range(0));
  const bool reuse = state.range(1) != 0;
  auto fleet = std::make_shared<qb::Fleet>(routers().fleet(silent), settings());
  if (reuse) fleet->StatusAll();  // the first, cold poll is not measured
  int online = 0;
  for (auto _ : state) {
    if (!reuse) {
      state.PauseTiming();
      fleet = std::make_shared<qb::Fleet>(routers().fleet(silent), settings());
      state.ResumeTiming();
    }
    qb::http::Request r;
    r.method = "GET";
    qb::http::RecordingWriter w;
    qb::handleFleet(fleet.get(), w, r);
    state.PauseTiming();
    online = 0;
    const qb::json doc = qb::json::parse(w.body);
    for (const auto& e : doc["routers"]) online += e["online"].get<bool>() ? 1 : 0;
    state.ResumeTiming();
  }
  state.counters["online"] = online;
}

BENCHMARK(BM_FleetStatus)->ArgsProduct({{0, 10}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
