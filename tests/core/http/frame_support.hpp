// Helpers for the HTTP frame tests: requests from a target text (the log
// capture of support/ comes along).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/daemon.hpp"
#include "core/http/http.hpp"
#include "core/http/httputil.hpp"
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

}  // namespace qb::testing
