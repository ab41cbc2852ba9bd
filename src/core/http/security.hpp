// The middleware around the route table (panic recovery, security headers,
// request observation), route labels for the metrics, and the login limiter.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/duration.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/http/http.hpp"
#include "core/metrics.hpp"

namespace qb {

// Outermost layer: a handler that throws is logged as "panic serving
// request" and answered 500; the server goes on.
http::Handler recoverPanics(http::Handler next);

// Sets the security headers on every answer before the handler runs, HSTS
// on a request that came over TLS (the agent has one listener).
http::Handler securityHeaders(http::Handler next);

// Counts and logs every request once: status and bytes, the route label, the
// request metrics and the "request" log line (the chain runs once per
// request: admission.hpp). The live stream gets the
// connection's own writer and is counted with status 101 when it ends. A
// request whose client left before its handler ran (admission.hpp), or
// before the end of its answer (the writer's gone()), has the status 499 and
// a "note" after the usual attributes of its line; the bytes of the latter
// are those that left for the client.
http::Handler observe(http::Handler next);
http::Handler observe(http::Handler next, Metrics& m);

// Records the status and body size of one answer.
class statusRecorder : public http::ResponseWriter {
 public:
  explicit statusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Headers& header() override { return w_.header(); }
  void setFields(const http::FieldBlock& block) override { w_.setFields(block); }
  void writeHeader(int s) override;
  size_t write(std::string_view data) override;
  size_t writeOwned(std::string data) override;
  bool gone() const override { return w_.gone(); }
  size_t sentBytes() const override { return w_.sentBytes(); }
  bool awaitRoom(size_t n) override { return w_.awaitRoom(n); }

  int status = 0;     // 0 until the handler sets one or writes
  int64_t bytes = 0;  // body bytes written

 private:
  http::ResponseWriter& w_;
};

// The metrics label of a URL path; identifiers collapse to "{id}" so that
// the set of labels stays small.
std::string routeLabel(std::string_view path);
// The label of a request that no route (other than the UI catch-all)
// matched: "/api/{unknown}" for API paths, "/ui" otherwise.
std::string unmatchedRouteLabel(std::string_view path);

// Fixed-window attempt counter per key.
class limiter {
 public:
  using Clock = std::chrono::steady_clock;

  limiter(int max, Duration window) : max_(max), window_(window) {}

  // Counts one attempt; true while the key's window allows it.
  bool allow(const std::string& key);
  bool allow(const std::string& key, Clock::time_point now);
  // Whether the key's window is spent: its next allow would refuse. Counts
  // nothing, so that a caller can refuse at once, before any work, an
  // attempt whose count it would only raise past the limit.
  bool refuses(const std::string& key) const;
  bool refuses(const std::string& key, Clock::time_point now) const;
  // Forgets the key, so that its next attempt opens a new window.
  void reset(const std::string& key);
  // Takes back one attempt of the key's current window (a login that
  // succeeded): the others keep counting until the window ends.
  void takeBack(const std::string& key);
  // Drops every bucket whose window has passed (one reaper tick).
  void reapExpired(Clock::time_point now);
  // The reaper task: a tick every minute, for the life of the process.
  [[noreturn]] void reap();
  size_t size() const;

 private:
  struct bucket {
    int count = 0;
    Clock::time_point first;
  };
  mutable Mutex mu_;
  std::unordered_map<std::string, bucket> attempts_ QB_GUARDED_BY(mu_);
  int max_;          // set at construction, read without the lock
  Duration window_;  // the same
};

// A limiter whose reaper task runs from now on, in the background.
std::shared_ptr<limiter> newLimiter(int max, Duration window);

// The process-wide login limiter: 8 attempts per client address in 5 minutes.
limiter& loginLimiter();

// The API sections that route labels keep.
bool isKnownAPISection(std::string_view section);

}  // namespace qb
