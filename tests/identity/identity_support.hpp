// Helpers for the identity tests: a store in a temporary data directory with
// accounts, sessions and tokens of each role.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/store.hpp"
#include "identity/auth.hpp"

namespace qb::testing {

struct TempDataDir {
  std::string path;
  TempDataDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-identity-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDataDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& name, const std::string& data) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << data;
  }
};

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
