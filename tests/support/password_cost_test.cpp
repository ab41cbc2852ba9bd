// Every test in this binary hashes passwords at a cheap Argon2id cost. The
// agent's own (3 passes over 64 MiB, about a quarter second a hash) would
// make each account, login and password change in a test that slow; tests
// that are about the cost itself set their own with PasswordCostOverride.
#include <gtest/gtest.h>

#include "identity/passwords.hpp"

namespace {

const qb::PasswordCostOverride kCheapPasswordCost(qb::Argon2Params{1, 16, 2, 32});

TEST(TestSupport, PasswordsHashAtACheapCost) {
  const auto params = qb::passwordHashParams();
  EXPECT_EQ(params.passes, 1u);
  EXPECT_EQ(params.memoryKiB, 16u);
}

}  // namespace
