// A commit-confirm window outlives a restart of the agent: its deadline is
// kept in the state file, and the agent that starts over it drops its cached
// configuration when the window runs out, as the agent that opened it would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/handlers.hpp"
#include "core/base/json.hpp"
#include "core/file_support.hpp"
#include "core/state/store.hpp"
#include "core/vyos/client.hpp"
#include "core/vyos/staging.hpp"
#include "router_double/router_double.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/router.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEnded = "a commit-confirm window begun before the start has ended unconfirmed";

// The host name as the client's configuration read gives it (through the
// cache).
std::string hostName(VyOSClient& client) {
  RouterReply<vyosResponse> r = client.ShowConfig({"system", "host-name"});
  return r.ok() ? toJSON(r->Data) : "(no answer: " + r.failureText() + ")";
}

ordered_json setHostName(const std::string& name) {
  return ordered_json::array({ordered_json(StagedOp{"set", {"system", "host-name", name}})});
}

TEST(ConfirmWindow, AWindowBegunBeforeARestartDropsTheCacheAtItsDeadline) {
  enum class Before { Pending, PastWhileStopped, Confirmed };
  struct Case {
    const char* name;
    Before before;
    bool pendingAfterStart;  // the restarted agent sees a window
    bool endedLogged;        // the log says the earlier window ended unconfirmed
  };
  const std::vector<Case> cases = {
      {"still pending at the start", Before::Pending, true, true},
      {"run out while the agent was stopped", Before::PastWhileStopped, false, true},
      {"confirmed before the stop", Before::Confirmed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qbtest::RouterDoubleOptions o;
    o.confirmMinute = 2s;  // the router's window runs out soon after the restart
    auto router = qbtest::startRouterDouble(o);
    qbtest::ScratchDir dir;
    std::string before;

    // The first run commits with a one-minute window, then is killed (its
    // store and client go without any shutdown).
    {
      std::shared_ptr<Store> store = OpenStore(dir.path());
      auto client = qbtest::clientOf(*router);
      keepConfirmWindow(*client, store);
      before = hostName(*client);
      ASSERT_TRUE(client->ConfigureConfirm(setHostName("in-window"), 1).ok());
      RecordTime kept = store->Read([](const State& s) { return s.confirmUntil; });
      ASSERT_FALSE(kept.isZero());
      EXPECT_NEAR(static_cast<double>(kept.unixSeconds() - RecordTime::now().unixSeconds()), 60.0, 5.0);
      if (c.before == Before::Confirmed) {
        ASSERT_TRUE(client->Confirm().ok());
        EXPECT_TRUE(store->Read([](const State& s) { return s.confirmUntil; }).isZero());
      }
      if (c.before == Before::PastWhileStopped) {
        ASSERT_TRUE(store->Write([](State& s) { s.confirmUntil = RecordTime::now().add(-10s); }).ok());
      }
    }

    // The second run starts over the same data directory, with a clock the
    // test moves.
    testing::LogCapture logs;
    std::atomic<int64_t> aheadMs{0};
    VyOSClientSettings settings;
    settings.now = [&aheadMs] { return readCache::Clock::now() + std::chrono::milliseconds(aheadMs.load()); };
    std::shared_ptr<Store> store = OpenStore(dir.path());
    auto client = qbtest::clientOf(*router, settings);
    keepConfirmWindow(*client, store);
    EXPECT_EQ(client->confirmWindowOpen(), c.pendingAfterStart);

    std::string cached = hostName(*client);
    if (c.before == Before::Pending) {
      EXPECT_EQ(cached, toJSON(json{{"host-name", "in-window"}}));
      // The router rolls back at the end of its window; the cache still
      // holds the change until the agent's record of the window runs out.
      ASSERT_TRUE(qbtest::eventually([&] { return !router->pendingConfirm(); }));
      EXPECT_EQ(hostName(*client), cached);
      EXPECT_TRUE(logs.withMessage(kEnded).empty());
    }
    if (c.before != Before::Confirmed) {
      // Past the agent's deadline (and the second look a minute later,
      // which catches a roll-back still running at the first).
      ASSERT_TRUE(qbtest::eventually([&] { return !router->pendingConfirm(); }));
      aheadMs = 61000;
      (void)hostName(*client);
      aheadMs = 122000;
    }
    EXPECT_EQ(hostName(*client), c.before == Before::Confirmed ? toJSON(json{{"host-name", "in-window"}}) : before);
    EXPECT_FALSE(client->confirmWindowOpen());
    EXPECT_EQ(logs.withMessage(kEnded).size(), c.endedLogged ? 1u : 0u) << logs.text();
    EXPECT_TRUE(store->Read([](const State& s) { return s.confirmUntil; }).isZero());
    EXPECT_EQ(dir.read("state.json").find("confirm_until"), std::string::npos) << dir.read("state.json");
    router->stop();
  }
}

TEST(ConfirmWindow, TheStateFileKeepsTheDeadlineOnlyWhileOneIsSet) {
  State s;
  EXPECT_FALSE(ordered_json(s).contains("confirm_until"));
  EXPECT_EQ(encodeStateIndented(s).find("confirm_until"), std::string::npos);
  s.confirmUntil = *RecordTime::parse("2026-03-01T09:30:00Z");
  ordered_json j = s;
  EXPECT_EQ(j["confirm_until"], "2026-03-01T09:30:00Z");
  EXPECT_EQ(encodeStateIndented(s), toJSONIndent(j));
  State back;
  from_json(j, back);
  EXPECT_EQ(back.confirmUntil, s.confirmUntil);
  // An older file has no such member; a wrong one is named.
  ordered_json bad = j;
  bad["confirm_until"] = "soon";
  State ignored;
  try {
    from_json(bad, ignored);
    ADD_FAILURE() << "accepted " << toJSON(bad["confirm_until"]);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "confirm_until: \"soon\" is not an RFC 3339 time");
  }
}

}  // namespace
}  // namespace qb
