#include "support/password_hasher.hpp"

#include <gtest/gtest.h>

#include "support/route_deps.hpp"

namespace qbtest {
namespace {

// The route tables of the tests hash at the cheap cost unless a test gives
// a hasher of its own.
TEST(TestSupport, RouteTablesHashAtTheCheapCostUnlessGivenAHasher) {
  const auto deps = testRouteDeps();
  ASSERT_TRUE(deps.hasher);
  EXPECT_EQ(deps.hasher.get(), &cheapHasher());
  EXPECT_EQ(deps.hasher->params().passes, 1u);
  EXPECT_EQ(deps.hasher->params().memoryKiB, 16u);

  auto own = std::make_shared<const qb::PasswordHasher>(qb::Argon2Params{2, 32, 1, 32});
  EXPECT_EQ(testRouteDeps({.hasher = own}).hasher, own);
}

}  // namespace
}  // namespace qbtest
