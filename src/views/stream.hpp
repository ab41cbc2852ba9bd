// The live interface stream: GET /api/stream takes the connection over as a
// websocket and pushes the router's op-mode interface overview, read fresh
// for each client, as one JSON text message every interval (2 s) until the
// client goes, a message of the client's is over 4096 bytes, or the server
// shuts down.
//
// Per stream two threads: the handler's (the only writer) and a reader that
// reads and drops the client's messages and tells the handler when the
// connection has ended. Each open stream costs one uncached router request
// per interval and two threads, so LiveStreams admits a bounded number of
// them at once, and fewer for any one caller (the role gate's principal:
// kind and name), so that one caller cannot take every place; a request
// beyond either bound is answered 503 before the upgrade. Nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/base/duration.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/http/http.hpp"
#include "core/vyos/response.hpp"

namespace qb {
class VyOSClient;
}

namespace qb::views {

inline constexpr Duration kStreamInterval = std::chrono::seconds(2);
inline constexpr size_t kStreamReadLimit = 4096;
inline constexpr size_t kMaxLiveStreams = 32;
inline constexpr size_t kMaxLiveStreamsPerPrincipal = 4;

// Whether the upgrade request's origin may open a stream: no (or an empty)
// "Origin" is allowed; an origin that is not a URL is refused; otherwise the
// origin's host (with its port as written) must equal the request's Host,
// ignoring letter case.
bool sameOriginWS(const http::Request& r);

// One frame for the answer (or failure) of a read, stamped ts (Unix ms):
// {"data", "ts", "type": "interface_stats"} or, for a failed read,
// {"error": its failure text, "ts", "type": "error"}.
std::string streamFrame(const RouterReply<vyosResponse>& res, int64_t ts);

class LiveStreams {
 public:
  explicit LiveStreams(Duration interval = kStreamInterval, size_t limit = kMaxLiveStreams,
                       size_t perPrincipal = kMaxLiveStreamsPerPrincipal)
      : interval_(interval), limit_(limit), perPrincipal_(perPrincipal) {}

  // Serves one GET /api/stream on the handler's thread until the stream ends.
  void serve(VyOSClient& client, http::ResponseWriter& w, http::Request& r);
  // Streams open (or being opened) now.
  size_t open() const;

 private:
  class Slot;

  Duration interval_;
  size_t limit_;
  size_t perPrincipal_;
  mutable Mutex mu_;
  size_t open_ QB_GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t> byWho_ QB_GUARDED_BY(mu_);  // "kind\nname" -> open streams, never 0
};

// GET /api/stream for the router of the client given; the limits on open
// streams are those of the streams given, which the route table holds.
void handleStream(LiveStreams& streams, VyOSClient& client, http::ResponseWriter& w, http::Request& r);

// Now as Unix time in milliseconds.
int64_t unixMillisNow();

}  // namespace qb::views
