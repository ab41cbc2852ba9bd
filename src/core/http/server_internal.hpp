// What the pieces of the HTTP server share on top of server_core.hpp (the
// server state, the exchange and the dispatch, which know no socket): the
// connection (ConnBase, Conn<Stream>) and the entry points of each
// protocol's session. Internal to src/core/http: the rest of the agent sees
// server.hpp only.
//
// The pieces: dispatch.cpp (the handler chain, inline or on the pool),
// http1_conn.cpp (the HTTP/1 request loop), ws_conn.cpp (a connection taken
// over as a websocket), h2_link.cpp (an HTTP/2 connection around h2.cpp's
// session), server.cpp (the listener, accepting and shutdown), tls_setup.cpp
// (the certificate), conn_registry.cpp (the connection registry and the cap)
// and memory_trimmer.cpp (giving freed memory back). The
// session templates are defined in their own file and instantiated there
// for the two streams below.
//
// Threads: every I/O thread runs an io_context of its own (concurrency hint
// 1), and a connection lives on the one it was given at accept, round robin;
// the acceptor lives on the first. A connection's work never leaves its
// thread except for a handler job on the pool, whose completion is posted
// back to it. So a connection needs no strand.
//
// Lifetimes: connection coroutines own their connection; a handler job
// running on the pool holds its connection's io_context so that it can
// always post its completion, and a websocket held by a handler holds both
// its connection and that io_context. Connections know their io_context
// only weakly, and the shared server state (Core) holds neither, so nothing
// keeps itself alive in a cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/http/server_core.hpp"
#include "core/http/tls_stream.hpp"

namespace qb::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The two streams a connection runs on: beast::tcp_stream, and TlsStream
// over it (tls_stream.hpp), which holds no buffer while the connection is
// idle.
using PlainStream = beast::tcp_stream;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Header block limit, as large as the usual 1 MB plus slack.
inline constexpr uint32_t kHeaderLimit = (1u << 20) + 4096;
// At shutdown, an answer that has not moved (see ConnBase::wrote) for this
// long, or for the write stall time-out when that is shorter, ends its
// connection at once rather than hold the shutdown up. Long enough that a
// client reading at a limited rate, which leaves a write waiting for a
// second or more, keeps the whole grace period.
inline constexpr auto kShutdownStall = std::chrono::seconds(5);
// The most a close over TLS waits for a write in flight, so that the write's
// last record is whole and close_notify can follow it.
inline constexpr auto kCloseNotifyWait = std::chrono::milliseconds(250);

// Error text in the lower-case form of the platform's messages.
std::string errText(const beast::error_code& ec);

// The key by which connections count against their address's share: the
// IP without the port, an IPv4-mapped IPv6 address as IPv4.
std::string addressKey(const asio::ip::address& a);

// A connection taken over as a websocket, as the server sees it.
struct WsBase {
  virtual ~WsBase() = default;
  // Fails every pending and later call and closes the connection.
  virtual void kill() = 0;
};

struct ConnBase : std::enable_shared_from_this<ConnBase> {
  ConnBase(std::shared_ptr<Core> c, asio::any_io_executor e, std::weak_ptr<asio::io_context> io)
      : core(std::move(c)), ex(std::move(e)), ioc(std::move(io)) {}
  virtual ~ConnBase() = default;
  // Closes the socket (over TLS with a write in flight, once that write
  // ends or after kCloseNotifyWait); runs on the connection's I/O thread.
  virtual void closeNow() = 0;

  // From any thread.
  void forceClose() {
    std::shared_ptr<WsBase> w;
    {
      MutexLock lk(core->mu);
      w = ws.lock();
    }
    if (w) w->kill();
    asio::post(ex, [self = shared_from_this()] { self->closeNow(); });
  }

  // While an answer is being written: since when it has not moved
  // ServerConfig::writeStallBytes, counted in bytes the socket took, so that
  // a trickle below that counts as no move. Written on the connection's
  // thread; shutdown reads the time from its own.
  void writeStarted(Clock::time_point t = Clock::now()) {
    movedSince = 0;
    noteProgress(t);
  }
  // The socket took n bytes of the answer.
  void wrote(size_t n, Clock::time_point t = Clock::now()) {
    movedSince += n;
    if (movedSince < core->cfg.writeStallBytes) return;
    movedSince = 0;
    noteProgress(t);
  }
  // An HTTP/2 connection keeps the count per answer and says when the
  // latest moved.
  void noteProgress(Clock::time_point t) {
    writingSince.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void writeDone() { writingSince.store(0, std::memory_order_relaxed); }
  // How long the answer being written has not moved; zero when none is.
  Clock::duration stalledFor(Clock::time_point now) const {
    auto since = writingSince.load(std::memory_order_relaxed);
    if (since == 0) return Clock::duration::zero();
    return now - Clock::time_point(Clock::duration(since));
  }
  // When the answer being written counts as stalled, unless it moves first.
  Clock::time_point stallDeadline() const {
    return Clock::time_point(Clock::duration(writingSince.load(std::memory_order_relaxed))) +
           core->cfg.writeStallTimeout;
  }

  // Asks the connection to end gracefully (an HTTP/2 GOAWAY); from any thread.
  void drain() {
    asio::post(ex, [self = shared_from_this()] {
      if (self->onDrain) self->onDrain();
    });
  }

  std::shared_ptr<Core> core;
  asio::any_io_executor ex;             // the connection's I/O thread
  std::function<void()> onDrain;        // set and run on the I/O thread
  std::weak_ptr<asio::io_context> ioc;  // its io_context
  uint64_t id = 0;
  std::atomic<ConnState> state{ConnState::New};  // see Core::setState
  std::weak_ptr<WsBase> ws QB_GUARDED_BY(core->mu);
  std::atomic<Clock::rep> writingSince{0};
  size_t movedSince = 0;  // the connection's thread only

  // For the connection cap. When the connection last became Idle, on a
  // coarse clock (ns): the oldest idle one makes room first.
  std::atomic<int64_t> idleSince{0};
  std::string addr;                              // the client's addressKey; set before registration
  bool evicted QB_GUARDED_BY(core->mu) = false;  // counted in core->closingConns
};

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;

// A connection on its stream: what every protocol's session needs of it.
// What one protocol keeps per connection lives in that protocol's session
// (Http1Session in http1_conn.cpp, H2Link in h2_link.cpp, WsConn in
// ws_conn_impl.hpp), which holds the connection.
template <class Stream>
struct Conn final : ConnBase {
  template <class... A>
  Conn(std::shared_ptr<Core> c, asio::any_io_executor e, std::weak_ptr<asio::io_context> io, A&&... a)
      : ConnBase(std::move(c), std::move(e), std::move(io)), stream(std::forward<A>(a)...) {}

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }
  // Every close the server makes: over TLS close_notify goes first, when
  // the socket has room for it at once (TlsStream::closeNotify); a write in
  // flight finishes first, for kCloseNotifyWait at most, and close_notify
  // follows it (TlsStream::closeAfterWrite).
  void closeNow() override {
    if constexpr (kTls<Stream>) {
      if (stream.closeAfterWrite(kCloseNotifyWait, shared_from_this())) return;
      stream.closeNotify();
    }
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }
  // The TCP end of sending, after close_notify over TLS.
  void shutdownSend() {
    if constexpr (kTls<Stream>) stream.closeNotify();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  Stream stream;
  std::string remote;  // host:port of the client, for the log
};

// The connection's I/O thread as the dispatch knows it.
inline HomeThread homeOf(std::shared_ptr<asio::io_context> ioc) {
  return HomeThread(std::move(ioc), [](void* context, Job job) {
    asio::post(static_cast<asio::io_context*>(context)->get_executor(), std::move(job));
  });
}

// dispatch() from the connection's own io_context.
inline bool dispatch(const Core& core, const std::shared_ptr<asio::io_context>& ioc, Exchange& x, Job done) {
  return dispatch(core, homeOf(ioc), x, std::move(done));
}

// ---------------------------------------------------------------------------
// The sessions, each in its own file, instantiated for both streams (HTTP/2
// for TLS only).

// http1_conn.cpp: serves HTTP/1 requests on one connection until it closes.
template <class Stream>
asio::awaitable<void> serveRequests(std::shared_ptr<Conn<Stream>> c);

// ws_conn.cpp (plain) and ws_conn_tls.cpp (TLS), around ws_conn_impl.hpp:
// takes the connection of req over as a websocket. Called on
// the handler's thread while the connection coroutine waits; version is the
// request's HTTP version as the parser gives it (10 or 11); pending: the
// HTTP/1 loop holds bytes the client sent after the request.
template <class Stream>
std::shared_ptr<WebSocket> upgradeConnection(const std::shared_ptr<Conn<Stream>>& c, const Request& req, int version,
                                             bool pending, wire::BufferedWriter& w, const WebSocketOptions& o);

extern template asio::awaitable<void> serveRequests<PlainStream>(std::shared_ptr<Conn<PlainStream>>);
extern template asio::awaitable<void> serveRequests<TlsStream>(std::shared_ptr<Conn<TlsStream>>);
extern template std::shared_ptr<WebSocket> upgradeConnection<PlainStream>(const std::shared_ptr<Conn<PlainStream>>&,
                                                                          const Request&, int, bool,
                                                                          wire::BufferedWriter&,
                                                                          const WebSocketOptions&);
extern template std::shared_ptr<WebSocket> upgradeConnection<TlsStream>(const std::shared_ptr<Conn<TlsStream>>&,
                                                                        const Request&, int, bool,
                                                                        wire::BufferedWriter&, const WebSocketOptions&);

// h2_link.cpp: serves an HTTP/2 connection (negotiated by ALPN) until it ends.
asio::awaitable<void> serveH2(std::shared_ptr<Conn<TlsStream>> c);

}  // namespace qb::http::detail
