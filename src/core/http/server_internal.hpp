// What the pieces of the HTTP server share: the server state (Core), the
// connection (ConnBase, Conn<Stream>), the exchange of one request and its
// answer, the one dispatch from a request to its handler chain, and the
// entry points of each protocol's session. Internal to src/core/http: the
// rest of the agent sees server.hpp only.
//
// The pieces: dispatch.cpp (the handler chain, inline or on the pool),
// http1_conn.cpp (the HTTP/1 request loop), ws_conn.cpp (a connection taken
// over as a websocket), h2_link.cpp (an HTTP/2 connection around h2.cpp's
// session) and server.cpp (TLS, the listener, accepting and shutdown). The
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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <atomic>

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

#include "core/http/budget.hpp"
#include "core/http/http.hpp"
#include "core/http/http_wire.hpp"
#include "core/http/server.hpp"
#include "core/http/tls_stream.hpp"
#include "core/http/worker_pool.hpp"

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
// An answer whose body grows past this while its handler runs on the pool
// is sent as it is written, with at most about kStreamQueued bytes waiting
// for the connection; smaller answers go out whole, in one write.
inline constexpr size_t kStreamThreshold = size_t{1} << 20;
inline constexpr size_t kStreamQueued = size_t{4} << 20;
// At shutdown, an answer that has not moved (see ConnBase::wrote) for this
// long, or for the write stall time-out when that is shorter, ends its
// connection at once rather than hold the shutdown up. Long enough that a
// client reading at a limited rate, which leaves a write waiting for a
// second or more, keeps the whole grace period.
inline constexpr auto kShutdownStall = std::chrono::seconds(5);

// Error text in the lower-case form of the platform's messages.
std::string errText(const beast::error_code& ec);

// The key by which connections count against their address's share: the
// IP without the port, an IPv4-mapped IPv6 address as IPv4.
std::string addressKey(const asio::ip::address& a);

// New: nothing read yet. Idle: between requests (HTTP/1), no stream open
// (HTTP/2), after at least one request. Closing: picked at the connection
// cap to make room (Core::makeRoom); it never becomes Active again.
enum class ConnState { New, Idle, Active, Hijacked, Closing };

struct ConnBase;
struct Exchange;

// Makes the queue of an answer streamed while its handler writes it: asked
// by the dispatch for a handler that runs on the pool only (an answer made
// on the I/O thread is collected whole). Implemented by the protocol side.
struct StreamSource {
  virtual std::shared_ptr<wire::PieceQueue> pieceQueue(Exchange& x) = 0;

 protected:
  ~StreamSource() = default;
};

// A connection taken over as a websocket, as the server sees it.
struct WsBase {
  virtual ~WsBase() = default;
  // Fails every pending and later call and closes the connection.
  virtual void kill() = 0;
};

// What the listener, the connections and the handler jobs share.
struct Core {
  ServerConfig cfg;
  std::shared_ptr<const Handler> handler;
  Placer placer;  // empty: every request goes to the local share
  std::shared_ptr<WorkerPool> pool;
  std::shared_ptr<asio::ssl::context> ssl;  // null for plain HTTP
  std::unique_ptr<RequestBudget> budget;    // request bytes not yet taken by a handler
  size_t maxConns = 0;                      // open connections allowed (set at listen)

  std::mutex mu;
  std::condition_variable cv;  // with mu: shutdown waits until no connection is Active
  // Set once, under mu (registration and the websocket take-over read it
  // under mu); read without it by the request loops.
  std::atomic<bool> shutting{false};
  uint64_t nextId = 0;                                // guarded by mu
  std::map<uint64_t, std::weak_ptr<ConnBase>> conns;  // guarded by mu
  // Called, without mu held, when the last open connection has ended.
  std::function<void()> onIdle;  // set before serving
  // Called, without mu held, after each connection has ended, with the
  // number still open.
  std::function<void(size_t)> onClosed;  // set before serving

  // The open connections one client address may hold (set at listen).
  size_t share = 0;
  // Those each address holds, by addressKey; guarded by mu.
  std::unordered_map<std::string, size_t> perAddress;
  // Of conns, those picked to make room and not yet gone; guarded by mu.
  size_t closingConns = 0;

  // How the cap and the share take a new connection from addr.
  enum class Entry { Free, MadeRoom, Full, OverShare };
  // Called by the accept loop (the one thread that registers) before it
  // registers a connection from addr. At the cap, the oldest idle
  // connections are picked to make room (set Closing, added to closing);
  // the caller closes them once mu is released.
  Entry makeRoom(const std::string& addr, size_t cap, std::vector<std::shared_ptr<ConnBase>>& closing);

  // c->addr set.
  bool registerConn(const std::shared_ptr<ConnBase>& c);
  void unregisterConn(ConnBase& c);
  // False when the connection must close instead (shutdown has begun).
  // Takes no lock while shutdown has not begun: the state and the shutdown
  // flag are atomics whose one order decides whether shutdown sees the
  // connection Active or the connection sees the shutdown; once it has,
  // leaving Active notifies cv under mu.
  bool setState(ConnBase& c, ConnState s);
  // Whether a connection is in ConnState::Active; mu held.
  bool anyActive() const;
  // closingOnly: the connections that shutdown closes at once, the idle
  // ones and those taken over (a live stream never ends by itself).
  std::vector<std::shared_ptr<ConnBase>> connections(bool closingOnly);
  size_t openConnections() {
    std::lock_guard lk(mu);
    return conns.size();
  }
  bool isShutting() const { return shutting.load(); }

 private:
  // A connection left ConnState::Active.
  void leftActive();
};

struct ConnBase : std::enable_shared_from_this<ConnBase> {
  ConnBase(std::shared_ptr<Core> c, asio::any_io_executor e, std::weak_ptr<asio::io_context> io)
      : core(std::move(c)), ex(std::move(e)), ioc(std::move(io)) {}
  virtual ~ConnBase() = default;
  // Closes the socket; runs on the connection's I/O thread.
  virtual void closeNow() = 0;

  // From any thread.
  void forceClose() {
    std::shared_ptr<WsBase> w;
    {
      std::lock_guard lk(core->mu);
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
  std::weak_ptr<WsBase> ws;                      // guarded by core->mu
  std::atomic<Clock::rep> writingSince{0};
  size_t movedSince = 0;  // the connection's thread only

  // For the connection cap. When the connection last became Idle, on a
  // coarse clock (ns): the oldest idle one makes room first.
  std::atomic<int64_t> idleSince{0};
  std::string addr;      // the client's addressKey; set before registration
  bool evicted = false;  // counted in core->closingConns; guarded by core->mu
};

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;

template <class Stream>
struct Conn final : ConnBase, StreamSource {
  template <class... A>
  Conn(std::shared_ptr<Core> c, asio::any_io_executor e, std::weak_ptr<asio::io_context> io, A&&... a)
      : ConnBase(std::move(c), std::move(e), std::move(io)), stream(std::forward<A>(a)...), wake(ex), idle(ex) {}

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }
  // The HTTP/1 loop's queue (http1_conn.cpp): a piece wakes the loop.
  std::shared_ptr<wire::PieceQueue> pieceQueue(Exchange& x) override;
  // Every close the server makes: over TLS close_notify goes first, when
  // the socket has room for it at once (TlsStream::closeNotify).
  void closeNow() override {
    if constexpr (kTls<Stream>) stream.closeNotify();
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
  beast::flat_buffer buffer;
  std::string remote;
  // Waited on while a handler runs on the pool; its completion cancels it.
  asio::steady_timer wake;
  // The wait for the next request on a plain connection ends at
  // idleDeadline (http1_conn.cpp). Its one timer is moved only when it would
  // fire too late, so a connection that keeps busy arms none per request.
  asio::steady_timer idle;
  Clock::time_point idleDeadline;
  bool idleWaiting = false;
  bool idleArmed = false;
  // The client has sent its last byte (a half-close): the answer to the
  // request in hand is the connection's last.
  bool peerEnded = false;
};

// ---------------------------------------------------------------------------
// Dispatch (dispatch.cpp): the one way from a request to its answer, for
// every protocol

// A request and the answer its handler chain writes. The protocol side
// fills req (the connection's facts included) and keeps the exchange alive
// until the completion given to dispatch has run.
struct Exchange {
  explicit Exchange(bool head) : w(head) {}
  Request req;
  wire::BufferedWriter w;
  Job done;  // held here while the handler runs on the pool
  // The request's bytes in the budget, given back when a handler takes it.
  RequestBudget::Lease lease;
  // Set by the connection when the client has gone (its connection reset
  // or failed, its stream reset; not a client that only ended its sending
  // side): a job not yet run is dropped. Made by the dispatch for a
  // request it hands to the pool (null while it runs inline); shared with
  // the connection's watch, which may outlive the exchange.
  std::shared_ptr<std::atomic<bool>> gone;
  // Where a large answer's body goes while a handler on the pool writes it
  // (null: the whole answer is collected in w): made by streams, which the
  // protocol side sets, when the request goes to the pool.
  StreamSource* streams = nullptr;
  int32_t streamId = 0;  // HTTP/2: the stream of the request
  std::shared_ptr<wire::PieceQueue> stream;
  // Where the role gate saw the request (admission.hpp).
  struct Admission {
    bool stop = false;    // admitted() stops the chain
    bool passed = false;  // the gate let the request pass
  } admission;
};

// Runs the handler chain. An exception escaping it is logged and answered
// with 500; WouldBlock is the inline pass's business and passes.
void runChain(const Handler& handler, Exchange& x);

// The inline pass: true when the chain answered without a step that would
// block. Otherwise the exchange is as it was before the pass (nothing
// written, no route facts left in the request) and no layer recorded it.
bool answerInline(const Handler& handler, Exchange& x);

// Where the placer puts a request; Local without a placer or when it throws.
Placement placementOf(const Core& core, Request& req);

// Takes a request on its connection's I/O thread (ioc is that thread's
// io_context) and runs the handler chain where the route's placement says:
// at once when it may run inline and answers without blocking, else on the
// worker pool, in the router share for routes that call the router.
//
// done runs exactly once, on the I/O thread, when the answer is in x.w (or
// the connection was taken over): before dispatch returns when it answered
// inline (dispatch then returns true), else posted from the worker (false).
// x must stay alive, untouched, until done has run.
bool dispatch(const Core& core, const std::shared_ptr<asio::io_context>& ioc, Exchange& x, Job done);

// ---------------------------------------------------------------------------
// The sessions, each in its own file, instantiated for both streams (HTTP/2
// for TLS only).

// http1_conn.cpp: serves HTTP/1 requests on one connection until it closes.
template <class Stream>
asio::awaitable<void> serveRequests(std::shared_ptr<Conn<Stream>> c);

// ws_conn.cpp (plain) and ws_conn_tls.cpp (TLS), around ws_conn_impl.hpp:
// takes the connection of req over as a websocket. Called on
// the handler's thread while the connection coroutine waits; version is the
// request's HTTP version as the parser gives it (10 or 11).
template <class Stream>
std::shared_ptr<WebSocket> upgradeConnection(const std::shared_ptr<Conn<Stream>>& c, const Request& req, int version,
                                             wire::BufferedWriter& w, const WebSocketOptions& o);

extern template asio::awaitable<void> serveRequests<PlainStream>(std::shared_ptr<Conn<PlainStream>>);
extern template asio::awaitable<void> serveRequests<TlsStream>(std::shared_ptr<Conn<TlsStream>>);
extern template std::shared_ptr<WebSocket> upgradeConnection<PlainStream>(const std::shared_ptr<Conn<PlainStream>>&,
                                                                          const Request&, int, wire::BufferedWriter&,
                                                                          const WebSocketOptions&);
extern template std::shared_ptr<WebSocket> upgradeConnection<TlsStream>(const std::shared_ptr<Conn<TlsStream>>&,
                                                                        const Request&, int, wire::BufferedWriter&,
                                                                        const WebSocketOptions&);

// h2_link.cpp: serves an HTTP/2 connection (negotiated by ALPN) until it ends.
asio::awaitable<void> serveH2(std::shared_ptr<Conn<TlsStream>> c);

}  // namespace qb::http::detail
