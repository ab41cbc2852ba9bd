// Helpers for the HTTP frame tests: requests from a target text, captured
// log records and saved option values.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http/http.hpp"
#include "core/base/log.hpp"
#include "core/options.hpp"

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

// Installs a logger that keeps every record; the previous one comes back
// at the end of the scope.
class LogCapture {
 public:
  LogCapture() : prev_(log::current()) {
    log::setCurrent(std::make_shared<log::Logger>(log::Level::Debug, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }));
  }
  ~LogCapture() { log::setCurrent(prev_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records whose message is msg.
  std::vector<std::string> withMessage(const std::string& msg) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find(" msg=" + msg + " ") != std::string::npos || l.find(" msg=" + msg + "\n") != std::string::npos ||
          l.find(" msg=\"" + msg + "\"") != std::string::npos)
        out.push_back(l);
    return out;
  }

 private:
  std::shared_ptr<log::Logger> prev_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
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
