#include "core/http/budget.hpp"

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace qb::http
