// The one log capture of the tests: installs a process logger that keeps
// every record (at Debug and above) and puts the previous logger back at the
// end of the scope. Records may arrive from any thread; reading them is
// thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log.hpp"

namespace qb::testing {

class LogCapture {
 public:
  LogCapture() : prev_(log::current()) {
    // The logger may outlive this value inside a thread that still logs:
    // what it writes to is shared.
    log::setCurrent(std::make_shared<log::Logger>(log::Level::Debug, [kept = kept_](std::string_view line) {
      std::lock_guard lock(kept->mu);
      kept->lines.emplace_back(line);
    }));
  }
  ~LogCapture() { log::setCurrent(prev_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, one line each (with its line end).
  std::vector<std::string> lines() const {
    std::lock_guard lock(kept_->mu);
    return kept_->lines;
  }
  // The same, as one text.
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
  }
  // Forgets the records so far.
  void clear() {
    std::lock_guard lock(kept_->mu);
    kept_->lines.clear();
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
  struct Kept {
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  std::shared_ptr<log::Logger> prev_;
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace qb::testing
