// Helpers for the identity tests: a store in a temporary data directory with
// accounts, sessions and tokens of each role.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/file_support.hpp"
#include "core/state/store.hpp"
#include "identity/lookups.hpp"
#include "identity/passwords.hpp"
#include "core/state/records.hpp"

namespace qb::testing {

inline Session makeSession(std::string user, Role role, Duration life) {
  Session s;
  s.id = randomHex(32);
  s.csrf = randomHex(24);
  s.user = std::move(user);
  s.role = std::move(role);
  s.createdAt = RecordTime::now();
  s.expiresAt = s.createdAt.add(life);
  s.provider = "password";
  return s;
}

// A token record and its secret.
struct TokenFixture {
  APIToken record;
  std::string secret;
};

inline TokenFixture makeToken(std::string label, Role role, RecordTime expires = {}) {
  TokenFixture t;
  t.secret = "qb_" + randomHex(24);
  t.record.id = randomHex(6);
  t.record.label = std::move(label);
  t.record.hash = tokenFingerprint(t.secret);
  t.record.role = std::move(role);
  t.record.createdAt = RecordTime::now();
  t.record.createdBy = "admin";
  t.record.expiresAt = expires;
  return t;
}

}  // namespace qb::testing
