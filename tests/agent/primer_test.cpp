#include "agent/primer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/agent_process.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "router_double/router_double.hpp"
#include "support/eventually.hpp"
#include "support/latch.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

std::string words(const nlohmann::json& path) {
  std::string out;
  for (const auto& w : path) {
    if (!out.empty()) out += ' ';
    out += w.get<std::string>();
  }
  return out;
}

// The reads a pass sent, as "cfg <path>", "show <path>".
std::vector<std::string> reads(const qbtest::RouterDouble& d) {
  std::vector<std::string> out;
  for (const auto& r : d.requests()) {
    std::string path = words(r.payload.value("path", nlohmann::json::array()));
    out.push_back((r.path == "/retrieve" ? "cfg " : "show ") + path);
  }
  return out;
}

class PrimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.start();
    VyOSClientSettings s;
    s.now = [] { return readCache::Clock::time_point{}; };  // entries never age
    client_ = newVyosClient(router_.url(), "test-key", s);
  }
  void TearDown() override { client_->cache().waitForRefreshes(); }

  PrimerDeps deps(std::function<void()> installed = {}) {
    return PrimerDeps{*client_, client_->configChanged(), [] {}, std::move(installed), 10s};
  }

  qbtest::RouterDouble router_;
  std::shared_ptr<VyOSClient> client_;
};

TEST_F(PrimerTest, APassReadsTheFixedPathsInOrderAndWarmsTheCache) {
  int interfaces = 0, installed = 0;
  PrimerDeps d{*client_, client_->configChanged(), [&] { ++interfaces; }, [&] { ++installed; }, 10s};
  primeOnce(d);
  std::vector<std::string> want;
  for (const auto& p : primedConfigPaths()) want.push_back("cfg " + join(p, " "));
  want.push_back("show configuration commands");
  for (const auto& p : primedShowPaths()) want.push_back("show " + join(p, " "));
  EXPECT_EQ(reads(router_), want);
  EXPECT_EQ(primedConfigPaths().size(), 24u);
  EXPECT_EQ(primedShowPaths().size(), 24u);  // 23 op-mode paths and the wireguard overview
  EXPECT_EQ(interfaces, 1);
  EXPECT_EQ(installed, 1);
  EXPECT_TRUE(client_->cache().contains(cacheKey(kKindConfig, {})));
  EXPECT_TRUE(client_->cache().contains(cacheKey(kKindCommands, {})));
  EXPECT_TRUE(client_->cache().contains(cacheKey(kKindShow, {"system", "uptime"})));
}

TEST_F(PrimerTest, AConfigurationWriteWakesAPass) {
  std::atomic<int> passes{0};
  std::stop_source stop;
  std::thread task([&] { runPrimer(deps([&] { ++passes; }), stop.get_token()); });
  ASSERT_TRUE(router_.waitForRequests(49, 10s));
  ASSERT_TRUE(qbtest::eventually([&] { return passes >= 1; }));  // the first pass at once, before any tick
  router_.clearRequests();

  client_->Configure(ordered_json::array({{{"op", "set"}, {"path", {"system", "host-name", "lab"}}}})).IgnoreError();
  // Well before the 10 s tick, the pass reads the dropped configuration again.
  qbtest::eventually([&] { return passes >= 2; }, 5s);
  EXPECT_EQ(passes, 2);
  auto r = reads(router_);
  EXPECT_NE(std::find(r.begin(), r.end(), "cfg "), r.end());
  stop.request_stop();
  task.join();
}

TEST_F(PrimerTest, WakesDuringAPassLeaveOneFurtherPassAndStopWaitsForThePass) {
  std::atomic<int> passes{0};
  std::stop_source stop;
  qbtest::Latch release;
  auto installed = [&] {
    if (++passes == 1) {
      client_->configChanged().notify();
      client_->configChanged().notify();
    }
    if (passes == 2) {
      stop.request_stop();  // during the second pass
      release.wait();
    }
  };
  std::atomic<bool> ended{false};
  std::thread task([&] {
    runPrimer(deps(installed), stop.get_token());
    ended = true;
  });
  EXPECT_TRUE(qbtest::eventually([&] { return passes >= 2; }));
  std::this_thread::sleep_for(50ms);  // real time: a stop that ended the pass early would show meanwhile
  EXPECT_FALSE(ended);                // the pass under way finishes first
  release.open();
  task.join();
  EXPECT_EQ(passes, 2);
  EXPECT_FALSE(client_->configChanged().pending());  // both writes were one signal
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// Whether the agent's router double ever saw an op-mode read of "version",
// which only the primer makes, by the time the history's first pass is done.
bool primedVersion(bool demo) {
  qbtest::RouterDouble router;
  router.start();
  qbtest::ScratchDir dir;
  std::vector<std::string> args{"--api-url", router.url(), "--api-key", "test-key", "--data-dir", dir.path()};
  if (demo) args.push_back("--demo");
  std::string addr, what;
  auto agent = qbtest::startServing(args, {}, addr, what);
  EXPECT_TRUE(agent) << what;
  if (!agent) return false;
  auto seen = [&](const std::string& wanted) {
    for (const auto& r : router.requests())
      if (r.path == "/show" && words(r.payload.value("path", nlohmann::json::array())) == wanted) return true;
    return false;
  };
  EXPECT_TRUE(qbtest::eventually([&] { return seen("interfaces ethernet eth0"); }))
      << "the history sampler runs in both modes";
  // With --demo no read of the version is expected: nothing to wait for but
  // a short while.
  qbtest::eventually([&] { return seen("version"); }, demo ? 1s : 10s);
  agent->signal(SIGTERM);
  agent->wait();
  return seen("version");
}

TEST(PrimerAgent, TheDaemonPrimesButNotWithDemo) {
  EXPECT_TRUE(primedVersion(false));
  EXPECT_FALSE(primedVersion(true));
}

}  // namespace
}  // namespace qb
