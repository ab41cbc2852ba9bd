// Helpers for the HTTP frame tests: requests from a target text and saved
// option values (the log capture of support/ comes along).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http/http.hpp"
#include "core/base/log.hpp"
#include "core/options.hpp"
#include "support/log_capture.hpp"

namespace qb::testing {

inline http::Request makeRequest(std::string method, std::string target, std::string remote = "127.0.0.1:40000") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  r.path = http::pathUnescape(r.rawPath).value_or(r.rawPath);
  r.remoteAddr = std::move(remote);
  return r;
}

// Restores every option value at the end of the scope.
class OptionsGuard {
 public:
  OptionsGuard() : saved_(opts()) {}
  ~OptionsGuard() { opts() = saved_; }
  OptionsGuard(const OptionsGuard&) = delete;
  OptionsGuard& operator=(const OptionsGuard&) = delete;

 private:
  Options saved_;
};

}  // namespace qb::testing
