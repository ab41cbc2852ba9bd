// The password hasher of the tests: Argon2id at a cheap cost (one pass over
// 16 KiB). The agent's own cost (3 passes over 64 MiB, about a quarter
// second a hash) would make each account, login and password change in a
// test that slow; every test that hashes takes this hasher (testRouteDeps
// gives it to the route table), and tests about the cost itself make their
// own. The hasher is immutable; call from any thread.
#pragma once

#include <memory>

#include "identity/passwords.hpp"

namespace qbtest {

inline constexpr qb::Argon2Params kCheapPasswordCost{1, 16, 2, 32};

// One hasher for the whole test binary, for the route table's parts.
inline const std::shared_ptr<const qb::PasswordHasher>& sharedCheapHasher() {
  static const auto hasher = std::make_shared<const qb::PasswordHasher>(kCheapPasswordCost);
  return hasher;
}

// The same hasher, for the record methods and the functions that take one.
inline const qb::PasswordHasher& cheapHasher() { return *sharedCheapHasher(); }

}  // namespace qbtest
