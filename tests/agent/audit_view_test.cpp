#include "core/file_support.hpp"
#include "agent/audit_view.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "agent/routes.hpp"
#include "core/state/store.hpp"
#include "core/http/frame_support.hpp"
#include "support/route_deps.hpp"

using namespace qb;
using qb::testing::makeRequest;
namespace fs = std::filesystem;

TEST(AuditLimit, ReadsANumberFromTheStart) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 300},
           {"", 300},
           {"abc", 300},
           {"5", 5},
           {"10abc", 10},
           {"  7", 7},
           {"+4", 4},
           {"0", 0},
           {"-1", -1},
           {"-", 300},
           {"- 5", 300},
           {"x5", 300},
           {"99999999999999999999", INT64_MAX},
       }) {
    auto v = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(parseAuditLimit(v), c.want) << c.value.value_or("(absent)");
  }
}

namespace {

// A state store of its own in a scratch directory, handed to the handler
// and the route table.
class AuditStore : public ::testing::Test {
 protected:
  void SetUp() override {
    scratchDir_ = std::make_unique<qbtest::ScratchDir>("qb-audit");
    dir = scratchDir_->path();
    st = OpenStore(dir.string());
  }
  void TearDown() override {
    st.reset();
    scratchDir_.reset();
  }

  void fill(int n) {
    ASSERT_TRUE(st->Write([n](State& s) {
                    for (int i = 1; i <= n; ++i) {
                      AuditEntry e;
                      e.timestamp = "2025-03-01T09:30:00Z";
                      e.actor = "user" + std::to_string(i);
                      e.operation = "commit";
                      e.success = true;
                      s.audit.push_back(e);
                    }
                  }).ok());
  }

  ordered_json get(const std::string& target) {
    auto r = makeRequest("GET", target);
    http::RecordingWriter w;
    handleAudit(*st, w, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.sentHeaders.get("Content-Type"), "application/json");
    return ordered_json::parse(w.body);
  }

  fs::path dir;
  std::unique_ptr<qbtest::ScratchDir> scratchDir_;
  std::shared_ptr<Store> st;
};

}  // namespace

TEST_F(AuditStore, EmptyLogIsAnEmptyList) {
  auto r = makeRequest("GET", "/api/audit");
  http::RecordingWriter w;
  handleAudit(*st, w, r);
  EXPECT_EQ(w.body, "[]\n");
}

TEST_F(AuditStore, NewestFirstUpToTheLimit) {
  fill(310);
  struct Case {
    std::string query;
    size_t count;
  };
  for (const auto& c : std::vector<Case>{
           {"?limit=5", 5},
           {"?limit=0", 310},
           {"?limit=-1", 310},
           {"?limit=1000", 310},
           {"?limit=abc", 300},
           {"?limit=", 300},
           {"", 300},
           {"?limit=10abc", 10},
           {"?limit=2&limit=7", 2},
       }) {
    auto list = get("/api/audit" + c.query);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), c.count) << c.query;
    EXPECT_EQ(list.front()["actor"], "user310") << c.query;
    EXPECT_EQ(list.back()["actor"], "user" + std::to_string(310 - c.count + 1)) << c.query;
  }
  auto one = get("/api/audit?limit=1");
  EXPECT_EQ(toJSON(one[0]),
            R"({"timestamp":"2025-03-01T09:30:00Z","actor":"user310","operation":"commit","success":true})");
}

TEST_F(AuditStore, RegisteredOnlyBehindAGate) {
  fill(1);
  {
    auto h = routeTable(qbtest::testRouteDeps({.store = st})).handler;
    auto r = makeRequest("GET", "/api/audit");
    http::RecordingWriter w;
    h(w, r);
    EXPECT_EQ(w.status, 404) << "no gate yet: the route stays out";
  }
  std::vector<Level> levels;
  GateFactory recordLevels = [&levels](Level level, http::Handler next) -> http::Handler {
    levels.push_back(level);
    return [next](http::ResponseWriter& w, http::Request& r) {
      w.header().set("X-Gate", "passed");
      next(w, r);
    };
  };
  auto h = routeTable(qbtest::testRouteDeps({.gate = recordLevels, .store = st})).handler;
  // Other viewer routes share the level; the audit view is one of them.
  EXPECT_GE(std::count(levels.begin(), levels.end(), Level::Viewer), 1);
  EXPECT_EQ(std::count(levels.begin(), levels.end(), Level::Public), 0) << "public routes get no gate";
  auto r = makeRequest("GET", "/api/audit");
  http::RecordingWriter w;
  h(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeaders.get("X-Gate"), "passed");
  auto health = makeRequest("GET", "/health");
  http::RecordingWriter hw;
  h(hw, health);
  EXPECT_EQ(hw.sentHeaders.get("X-Gate"), "");
}
