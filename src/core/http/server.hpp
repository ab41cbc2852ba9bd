// The server that carries the agent's API: HTTP/1.1, plain or over TLS,
// and HTTP/2 over TLS (chosen by ALPN); a handler may take an HTTP/1.1
// connection over as a websocket (Request::upgrade; an invalid handshake is
// answered 400, 403 or 405, and HTTP/2 requests get the refusal).
//
// Threads: a few I/O threads, each with its own event loop, serve the
// connections; an idle connection holds no thread. A handler runs where the
// placer puts its request (see Placement): the non-blocking ones on the I/O
// thread, the others on a bounded pool of worker threads (maxWorkers), so a
// handler may block for minutes without stalling other requests. Requests
// that call the router hold at most maxRouterWorkers of the pool; further
// ones wait in order, up to maxQueuedJobs per share, beyond which they are
// answered 503 at once.
//
// Answers: collected in memory and sent when the handler returns, with
// Content-Length and Date added; an answer that a handler on the pool writes
// past 1 MiB is streamed as it is written (chunked on HTTP/1.1). Exceptions
// that escape a handler are logged and answered with 500; serving goes on.
//
// Limits against hostile or vanished clients: the request budget
// (maxBufferedRequestBytes) bounds what requests hold before a handler takes
// them; the connection cap and the share per address bound open
// connections (idle ones make room, oldest first); time-outs bound reads,
// idle connections and answers that do not move (writeStallTimeout). Every
// call on Server is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/http/http.hpp"

namespace qb::http {

struct ServerConfig {
  std::string addr = "127.0.0.1:8090";  // host:port; port 0 picks a free one
  std::string certFile;                 // TLS when not empty
  std::string keyFile;
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  size_t maxBodyBytes = 16 * 1024 * 1024;  // larger bodies are refused with 413
  int ioThreads = 2;
  std::chrono::milliseconds workerIdleTimeout = std::chrono::seconds(60);  // idle handler threads end after this
  size_t maxWorkers = 256;                                                 // handler threads in all
  size_t maxRouterWorkers = 192;  // of which requests placed on the router share may hold this many
  size_t maxQueuedJobs = 1024;    // requests waiting per share; a further one is answered 503 at once

  // What hostile or vanished clients may hold.
  // Open connections. At the cap, idle keep-alive connections (between
  // requests, or HTTP/2 with no stream open) are closed, oldest first, to
  // make room; when none is idle a new connection is closed at accept, with
  // one warning a minute. Kept below the process's descriptor limit, which
  // is not raised.
  size_t maxConnections = 4096;
  // Open connections one client address (the IP) may hold; further ones
  // are closed at accept, with one warning a minute. 0: connectionShare's
  // rule. Not applied when X-Forwarded-For is trusted (see connectionShare).
  size_t maxConnectionsPerAddress = 0;
  // The agent sits behind a reverse proxy whose X-Forwarded-For is
  // trusted: put on every request (Request::trustProxy), and no
  // per-address share.
  bool trustProxy = false;
  // Header blocks and bodies read and not yet taken by a handler, over all
  // connections; a request beyond it is refused (431, 503, on HTTP/2 its stream).
  size_t maxBufferedRequestBytes = size_t{256} << 20;
  // Answers held before the socket takes them (pieces of a streamed answer
  // waiting, the piece being sent, what a handler has written of its next
  // piece, an answer sent whole), over all connections and over the streams
  // of one connection. A handler on the pool whose answer finds either full
  // waits before it writes more; a client that reads nothing holds no more.
  size_t maxBufferedAnswerBytes = size_t{256} << 20;
  size_t maxConnectionAnswerBytes = size_t{16} << 20;
  // Header fields buffered over the open streams of one HTTP/2 connection;
  // beyond it the connection ends with GOAWAY ENHANCE_YOUR_CALM.
  size_t maxH2HeaderBytes = size_t{4} << 20;
  // An answer that does not move (see writeStallBytes) for this long ends
  // its connection (HTTP/1 writes, HTTP/2 answers held back by the peer's
  // flow control). A long answer that keeps moving is never cut.
  std::chrono::milliseconds writeStallTimeout = std::chrono::seconds(60);
  // Moving means at least this many bytes within writeStallTimeout: a client
  // that takes a trickle below it holds its answer as one that takes none.
  size_t writeStallBytes = 16 * 1024;
  // A websocket whose client reads nothing this long while a frame waits ends.
  std::chrono::milliseconds wsWriteTimeout = std::chrono::seconds(30);
  // A websocket that receives nothing (pings are sent at half of it) ends.
  std::chrono::milliseconds wsIdleTimeout = std::chrono::seconds(60);

  // A request whose client is gone before its handler ran is dropped unrun.
  // Set: the chain still sees it once, marked left (admission.hpp), so that
  // its layers record it. Only for a chain whose router answers such a
  // request itself: any other handler would run for it.
  bool recordLeft = false;
};

// The share of the open connections (cap) that one client address may
// hold, for the configured share (0: the rule). The rule: an eighth of the
// cap, at most 256, and at least 8 (or the cap when it is lower), which one
// browser's parallel connections need. Behind a trusted proxy every client
// comes from the proxy's address, which the share would cap: there is none
// (SIZE_MAX), and the proxy bounds its clients.
size_t connectionShare(size_t cap, size_t configured, bool trustedProxy);

class Server {
 public:
  // Without a placer every request runs on the pool's local share.
  Server(ServerConfig cfg, Handler handler, Placer placer = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener (and loads the certificate with TLS). Throws
  // std::runtime_error with the cause on failure. Optional: serve() binds
  // when this was not called.
  void listen();
  // The bound port (after listen()).
  uint16_t port() const;
  // What the request budget (maxBufferedRequestBytes) holds now; from any
  // thread.
  size_t heldRequestBytes() const;
  // What the answer budget (maxBufferedAnswerBytes) holds now; from any
  // thread.
  size_t heldAnswerBytes() const;
  // Serves until shutdown(); returns normally after shutdown, throws
  // std::runtime_error when serving fails otherwise.
  void serve();
  // Stops accepting, closes idle and taken-over connections at once, as
  // well as those whose answer has not moved for a few seconds (5, or
  // writeStallTimeout when shorter), and waits for open requests, answers
  // still moving included, until the deadline. False when the deadline
  // passed first.
  bool shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::http
