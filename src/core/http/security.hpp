// The middleware around the route table (panic recovery, security headers,
// request observation) and route labels for the metrics.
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
// The registry must outlive the handler; the shared form holds it, and the
// form without one counts into a registry of its own that nothing reads.
http::Handler observe(http::Handler next, Metrics& m);
http::Handler observe(http::Handler next, std::shared_ptr<Metrics> m);
http::Handler observe(http::Handler next);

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

// The API sections that route labels keep.
bool isKnownAPISection(std::string_view section);

}  // namespace qb
