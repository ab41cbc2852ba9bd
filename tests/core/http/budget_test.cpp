#include "core/http/budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/frame_support.hpp"
#include "core/http/http1_head.hpp"

namespace qb::http {
namespace {

// The drain hook runs when the bytes held fall back to zero after they
// reached the trim mark, once per such burst, and never after small ones.
TEST(RequestBudget, RunsTheDrainHookOnlyAfterALargeBurst) {
  struct Case {
    const char* name;
    std::vector<size_t> leases;  // held at once, then all released
    int drains;
  } cases[] = {
      {"small requests", {10, 20, 30}, 0},
      {"one at the mark", {100}, 1},
      {"together past the mark", {60, 50}, 1},
      {"refused bytes count for nothing", {90, 2000}, 0},
  };
  for (const auto& c : cases) {
    RequestBudget budget(1000, 100);
    int drains = 0;
    budget.onDrained = [&] { ++drains; };
    for (int round = 0; round < 2; ++round) {
      std::vector<RequestBudget::Lease> held;
      for (size_t n : c.leases) {
        held.push_back(budget.lease());
        held.back().grow(n);
      }
    }
    EXPECT_EQ(drains, 2 * c.drains) << c.name;
    EXPECT_EQ(budget.used(), 0u) << c.name;
  }
}

// A body is charged by the storage it takes: a declared length is reserved
// once, exactly; a body of unknown length doubles, never past its limit; a
// growth the budget has no room for leaves body and lease as they were.
TEST(RequestBudget, ChargesABodyByItsStorage) {
  struct Case {
    const char* name;
    size_t budget;
    size_t declared;             // reserved first; 0: none
    std::vector<size_t> pieces;  // then appended with roomInBody
    size_t limit;
    bool ok;
    size_t capacity;  // after the last step that succeeded; 0: any, as long as it holds the body
  } cases[] = {
      {"a declared length", 1 << 20, 100000, {60000, 40000}, 1 << 20, true, 100000},
      {"unknown length, doubling", 1 << 20, 0, {3000, 3000, 3000, 3000}, 1 << 20, true, 0},
      {"doubling stops at the limit", 1 << 20, 0, {600, 300}, 1000, true, 1000},
      {"a declared length over the budget", 1000, 5000, {}, 1 << 20, false, 0},
      {"a growth over the budget", 1000, 0, {600, 600}, 1 << 20, false, 0},
  };
  for (const auto& c : cases) {
    RequestBudget budget(c.budget);
    auto lease = budget.lease();
    std::string body;
    bool ok = true;
    if (c.declared) ok = reserveBody(body, lease, c.declared);
    for (size_t n : c.pieces) {
      if (!ok) break;
      const size_t capacity = body.capacity();
      const size_t held = lease.bytes();
      ok = roomInBody(body, lease, n, c.limit);
      if (!ok) {
        EXPECT_EQ(body.capacity(), capacity) << c.name;
        EXPECT_EQ(lease.bytes(), held) << c.name;
        break;
      }
      const size_t before = body.capacity();
      body.append(n, 'b');
      EXPECT_EQ(body.capacity(), before) << c.name << ": the room made was not enough";
    }
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.capacity) {
      EXPECT_EQ(body.capacity(), c.capacity) << c.name;
    }
    if (body.capacity() > std::string().capacity()) {
      EXPECT_EQ(lease.bytes(), body.capacity()) << c.name;
    }
    EXPECT_EQ(budget.used(), lease.bytes()) << c.name;
  }
}

// While it refuses, the budget says so: one warning with its limit and the
// refusals counted, not one per refusal.
TEST(RequestBudget, WarnsOnceWhileRefusing) {
  qb::testing::LogCapture logs;
  RequestBudget budget(100);
  auto held = budget.lease();
  ASSERT_TRUE(held.grow(90));
  for (int i = 0; i < 3; ++i) {
    auto lease = budget.lease();
    EXPECT_FALSE(lease.grow(20));
  }
  auto lines = logs.withMessage("http: request budget exhausted; refusing requests");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("limit=100 refused=1"), std::string::npos) << lines[0];
  EXPECT_EQ(budget.used(), 90u);
}

// Each refusal runs the refusal hook (the server trims its heap from
// there while a burst is refused); a grant does not.
TEST(RequestBudget, RunsTheRefusalHookAtEachRefusal) {
  RequestBudget budget(100);
  int refusals = 0;
  budget.onRefused = [&] { ++refusals; };
  auto held = budget.lease();
  ASSERT_TRUE(held.grow(90));
  EXPECT_EQ(refusals, 0);
  for (size_t n : {size_t{20}, size_t{200}}) {
    auto lease = budget.lease();
    EXPECT_FALSE(lease.grow(n)) << n;
  }
  EXPECT_EQ(refusals, 2);
}

// The HTTP/1 reader takes a body of declared length into storage reserved
// once for exactly that length; a chunked one ends no larger than twice it.
TEST(RequestBudget, TheHttp1ReaderReservesADeclaredBodyOnce) {
  const std::string body(100000, 'b');
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 10000) chunked += "2710\r\n" + body.substr(at, 10000) + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool exact;
  } cases[] = {
      {"Content-Length",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, true},
      {"chunked", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, false},
  };
  for (const auto& c : cases) {
    auto got = detail::readHttp1Head(c.request, 1 << 20);
    ASSERT_TRUE(got.done) << c.name;
    EXPECT_EQ(got.body, body) << c.name;
    if (c.exact) {
      EXPECT_EQ(got.body.capacity(), body.size()) << c.name;
    } else {
      EXPECT_LE(got.body.capacity(), 2 * body.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qb::http
