// Helpers for the HTTP frame tests: requests from a target text and saved
// option values (the log capture of support/ comes along).
#pragma once

#include <atomic>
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

// The frame facts of a test: the frame reads the two values set here until
// the end of the scope, when the agent's readers of the options come back.
// One scope at a time.
class FrameFactsScope {
 public:
  explicit FrameFactsScope(bool trustProxy = false, bool servesTLS = false) {
    set(trustProxy, servesTLS);
    setFrameFacts({[] { return trust_.load(); }, [] { return tls_.load(); }});
  }
  ~FrameFactsScope() { setFrameFacts(optionFrameFacts()); }
  FrameFactsScope(const FrameFactsScope&) = delete;
  FrameFactsScope& operator=(const FrameFactsScope&) = delete;

  void set(bool trustProxy, bool servesTLS) {
    trust_ = trustProxy;
    tls_ = servesTLS;
  }

 private:
  static inline std::atomic<bool> trust_{false};
  static inline std::atomic<bool> tls_{false};
};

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
