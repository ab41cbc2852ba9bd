// The network side of the HTTP server: accepting, TLS, reading requests with
// their time-outs, handing them to the worker pool, writing the answers,
// websocket take-over and graceful shutdown. The only place that knows Asio
// and Beast.
//
// Lifetimes: the io_context is shared. Connection coroutines own their
// connection; a handler job running on the pool holds the io_context so that
// it can always post its completion, and a websocket held by a handler holds
// both its connection and the io_context. The shared server state (Core)
// holds neither, so nothing keeps itself alive in a cycle.
#include "core/http/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/http/http_wire.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/http/worker_pool.hpp"

namespace qb::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using BeastRequest = bhttp::request<bhttp::string_body>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Header block limit, as large as the usual 1 MB plus slack.
constexpr uint32_t kHeaderLimit = (1u << 20) + 4096;
// How long unread input is drained before closing after an error answer, so
// that the peer sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Error text in the lower-case form of the platform's messages.
std::string errText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

std::string formatRemote(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

enum class ConnState { New, Idle, Active, Hijacked };

struct ConnBase;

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
  std::shared_ptr<WorkerPool> pool;
  std::shared_ptr<asio::ssl::context> ssl;  // null for plain HTTP
  std::weak_ptr<asio::io_context> ioc;

  std::mutex mu;
  std::condition_variable cv;
  bool shutting = false;
  uint64_t nextId = 0;
  std::map<uint64_t, std::weak_ptr<ConnBase>> conns;
  size_t active = 0;  // connections in ConnState::Active

  bool registerConn(const std::shared_ptr<ConnBase>& c);
  void unregisterConn(ConnBase& c);
  // False when the connection must close instead (shutdown has begun).
  bool setState(ConnBase& c, ConnState s);
  // closingOnly: the connections that shutdown closes at once, the idle
  // ones and those taken over (a live stream never ends by itself).
  std::vector<std::shared_ptr<ConnBase>> connections(bool closingOnly);
};

struct ConnBase : std::enable_shared_from_this<ConnBase> {
  ConnBase(std::shared_ptr<Core> c, asio::any_io_executor ex) : core(std::move(c)), strand(std::move(ex)) {}
  virtual ~ConnBase() = default;
  // Closes the socket; runs on the strand.
  virtual void closeNow() = 0;

  // From any thread.
  void forceClose() {
    std::shared_ptr<WsBase> w;
    {
      std::lock_guard lk(core->mu);
      w = ws.lock();
    }
    if (w) w->kill();
    asio::post(strand, [self = shared_from_this()] { self->closeNow(); });
  }

  std::shared_ptr<Core> core;
  asio::any_io_executor strand;
  uint64_t id = 0;
  ConnState state = ConnState::New;  // guarded by core->mu
  std::weak_ptr<WsBase> ws;          // guarded by core->mu
};

bool Core::registerConn(const std::shared_ptr<ConnBase>& c) {
  std::lock_guard lk(mu);
  if (shutting) return false;
  c->id = ++nextId;
  conns.emplace(c->id, c);
  return true;
}

void Core::unregisterConn(ConnBase& c) {
  std::lock_guard lk(mu);
  if (c.state == ConnState::Active) {
    --active;
    cv.notify_all();
  }
  c.state = ConnState::Hijacked;  // counted out
  conns.erase(c.id);
}

bool Core::setState(ConnBase& c, ConnState s) {
  std::lock_guard lk(mu);
  ConnState old = c.state;
  if (old == ConnState::Active && s != ConnState::Active) {
    --active;
    cv.notify_all();
  }
  c.state = s;
  if (s == ConnState::Active && old != ConnState::Active) {
    ++active;
    if (shutting) {
      // It was idle when shutdown closed idle connections.
      --active;
      c.state = ConnState::Idle;
      cv.notify_all();
      return false;
    }
  }
  if ((s == ConnState::Idle || s == ConnState::New) && shutting) return false;
  return true;
}

std::vector<std::shared_ptr<ConnBase>> Core::connections(bool closingOnly) {
  std::vector<std::shared_ptr<ConnBase>> out;
  std::lock_guard lk(mu);
  for (auto& [id, w] : conns) {
    auto c = w.lock();
    if (!c) continue;
    if (closingOnly && c->state == ConnState::Active) continue;
    out.push_back(std::move(c));
  }
  return out;
}

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

template <class Stream>
struct Conn final : ConnBase {
  template <class... A>
  Conn(std::shared_ptr<Core> c, asio::any_io_executor ex, A&&... a)
      : ConnBase(std::move(c), std::move(ex)), stream(std::forward<A>(a)...) {}

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }
  void closeNow() override {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  Stream stream;
  beast::flat_buffer buffer;
  std::string remote;
};

// Runs job on the worker pool and completes on the caller's executor (the
// connection's strand) once it is done. The initiation is a plain function
// object without captures: GCC 12 mishandles captures of objects that end up
// copied into coroutine frames.
struct PoolInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<WorkerPool> pool, std::shared_ptr<asio::io_context> ioc,
                  std::function<void()> job) const {
    auto ex = asio::get_associated_executor(handler, ioc->get_executor());
    auto h = std::make_shared<Handler>(std::move(handler));
    pool->submit([h, ex, ioc = std::move(ioc), job = std::move(job)] {
      try {
        job();
      } catch (...) {
      }
      asio::post(ex, [h] { std::move(*h)(); });
    });
  }
};

template <class Token>
auto runOnPool(std::shared_ptr<WorkerPool> pool, std::shared_ptr<asio::io_context> ioc, std::function<void()> job,
               Token&& token) {
  return asio::async_initiate<Token, void()>(PoolInitiation{}, token, std::move(pool), std::move(ioc),
                                             std::move(job));
}

// ---------------------------------------------------------------------------
// Websockets

template <class Stream>
class WsConn final : public WebSocket, public WsBase, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(std::shared_ptr<asio::io_context> ioc, std::shared_ptr<Conn<Stream>> conn, BeastRequest req)
      : ioc_(std::move(ioc)), conn_(std::move(conn)), ws_(conn_->stream), req_(std::move(req)) {}

  // Answers the handshake; blocks the calling (handler) thread.
  bool handshake(size_t readLimit) {
    auto ec = run([this, readLimit](auto done) {
      conn_->lowest().expires_never();
      ws_.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
      ws_.set_option(bws::stream_base::decorator([](bws::response_type& res) { res.erase(bhttp::field::server); }));
      ws_.read_message_max(readLimit);
      ws_.async_accept(req_, [done](beast::error_code ec) { done(ec); });
    });
    return !ec;
  }

  bool sendText(std::string_view text) override {
    std::lock_guard wl(writeMu_);
    auto ec = run([this, t = std::string(text)](auto done) mutable {
      wbuf_ = std::move(t);
      ws_.text(true);
      ws_.async_write(asio::buffer(wbuf_), [done](beast::error_code ec, size_t) { done(ec); });
    });
    return !ec;
  }

  std::optional<std::string> read() override {
    std::lock_guard rl(readMu_);
    auto ec = run([this](auto done) {
      rbuf_.clear();
      ws_.async_read(rbuf_, [done](beast::error_code ec, size_t) { done(ec); });
    });
    if (ec) return std::nullopt;
    return beast::buffers_to_string(rbuf_.data());
  }

  void close() override { kill(); }

  void kill() override {
    {
      std::lock_guard lk(mu_);
      if (dead_) return;
      dead_ = true;
      cv_.notify_all();
    }
    asio::post(conn_->strand, [c = conn_] { c->closeNow(); });
  }

 private:
  struct Op {
    bool done = false;
    beast::error_code ec;
  };

  // Starts an operation on the connection's strand and waits for it, or
  // until the websocket is killed.
  template <class Start>
  beast::error_code run(Start start) {
    auto op = std::make_shared<Op>();
    auto self = this->shared_from_this();
    std::unique_lock lk(mu_);
    if (dead_) return asio::error::operation_aborted;
    asio::post(conn_->strand, [self, op, start = std::move(start)]() mutable {
      start([self, op](beast::error_code ec) {
        std::lock_guard lk(self->mu_);
        op->done = true;
        op->ec = ec;
        self->cv_.notify_all();
      });
    });
    cv_.wait(lk, [&] { return op->done || dead_; });
    if (!op->done) return asio::error::operation_aborted;
    return op->ec;
  }

  std::shared_ptr<asio::io_context> ioc_;  // first: the socket goes before its context
  std::shared_ptr<Conn<Stream>> conn_;
  bws::stream<Stream&> ws_;
  BeastRequest req_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool dead_ = false;
  std::mutex readMu_, writeMu_;  // one read and one write at a time
  beast::flat_buffer rbuf_;
  std::string wbuf_;
};

// Called on the handler's thread while the connection coroutine waits.
template <class Stream>
std::shared_ptr<WebSocket> upgradeConnection(const std::shared_ptr<Conn<Stream>>& c, const BeastRequest& breq,
                                             const Request& req, wire::BufferedWriter& w,
                                             const WebSocketOptions& o) {
  if (w.hijacked()) return nullptr;
  if (int status = wire::checkUpgrade(req, o)) {
    wire::writeUpgradeError(w, status);
    return nullptr;
  }
  w.hijack();
  c->core->setState(*c, ConnState::Hijacked);
  auto ioc = c->core->ioc.lock();
  if (!ioc || c->buffer.size() > 0) {
    // Data sent before the handshake was answered cannot be told apart.
    asio::post(c->strand, [c] { c->closeNow(); });
    return nullptr;
  }
  auto ws = std::make_shared<WsConn<Stream>>(std::move(ioc), c, breq);
  bool shutting;
  {
    std::lock_guard lk(c->core->mu);
    c->ws = ws;
    shutting = c->core->shutting;
  }
  if (shutting || !ws->handshake(o.readLimit)) {
    ws->kill();
    return nullptr;
  }
  return ws;
}

// ---------------------------------------------------------------------------
// Connections

bool isParseError(const beast::error_code& ec) {
  static const auto& cat = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == cat && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Writes an answer of the server's own, lets the peer finish sending for a
// moment (so that it reads the answer rather than a reset) and closes.
template <class Stream>
asio::awaitable<void> answerAndClose(std::shared_ptr<Conn<Stream>> c, std::string out) {
  c->lowest().expires_never();
  auto [wec, wn] = co_await asio::async_write(c->stream, asio::buffer(out), kTuple);
  if (!wec) {
    beast::error_code ec;
    c->lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    c->lowest().expires_after(kLingerTime);
    std::vector<char> scratch(16384);
    for (;;) {
      auto [rec, n] = co_await c->lowest().async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
    }
  }
  c->closeNow();
}

std::string ownAnswer(int status, std::string_view body) {
  return wire::renderOwn(status, "text/plain; charset=utf-8", body, std::chrono::system_clock::now());
}

// Reads one request into plain strings. Beast's own field container holds
// no field longer than 64 KiB (it throws), so the header block is kept here
// instead, as large as the header limit lets it be.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  RequestReader() = default;

  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  const std::string* field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (asciiEqualFold(k, name)) return &v;
    return nullptr;
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view b, beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// The request in Beast's form, for the websocket handshake; nullopt when a
// field is too long for it.
std::optional<BeastRequest> beastRequest(const RequestReader& r) {
  try {
    BeastRequest b;
    b.method_string(r.method);
    b.target(r.target);
    b.version(r.version);
    for (const auto& [k, v] : r.fields) b.insert(k, v);
    return b;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// Serves requests on one connection until it closes.
template <class Stream>
asio::awaitable<void> serveRequests(std::shared_ptr<Conn<Stream>> c) {
  auto core = c->core;
  const auto& cfg = core->cfg;
  bool first = true;
  std::string ownReply;  // the server's own answer that ends the connection
  for (;;) {
    // Wait for the first bytes of the next request: the header time-out
    // counts from here for the first request, the idle time-out for later ones.
    auto base = Clock::now();
    if (c->buffer.size() == 0) {
      if (c->buffer.capacity() > 65536) c->buffer.shrink_to_fit();
      c->lowest().expires_at(base + (first ? cfg.readHeaderTimeout : cfg.idleTimeout));
      auto [ec, n] = co_await c->stream.async_read_some(c->buffer.prepare(8192), kTuple);
      if (ec) co_return;
      c->buffer.commit(n);
      if (!first) base = Clock::now();
    }
    if (!core->setState(*c, ConnState::Active)) co_return;
    const auto headerDeadline = base + cfg.readHeaderTimeout;
    const auto readDeadline = base + cfg.readTimeout;

    std::optional<RequestReader> parser;
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    c->lowest().expires_at(std::min(headerDeadline, readDeadline));
    {
      auto [ec, n] = co_await bhttp::async_read_header(c->stream, c->buffer, *parser, kTuple);
      if (ec == bhttp::error::header_limit) {
        ownReply = ownAnswer(431, "431 Request Header Fields Too Large");
        break;
      }
      if (isParseError(ec)) {
        ownReply = ownAnswer(400, "400 Bad Request");
        break;
      }
      if (ec) co_return;
    }
    // A body over the limit is not read: the request goes through the
    // handler chain without it, is answered 413 there (with the security
    // headers, the "request" line and the counters) and ends the connection.
    bool tooLarge = false;
    if (auto cl = parser->content_length(); cl && *cl > cfg.maxBodyBytes) tooLarge = true;
    if (const std::string* expect = parser->field("Expect"); !tooLarge && expect && parser->version >= 11) {
      if (!asciiEqualFold(*expect, "100-continue")) {
        ownReply = wire::renderOwn(417, "", "", std::chrono::system_clock::now());
        break;
      }
      if (!parser->is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        c->lowest().expires_at(readDeadline);
        auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(kContinue), kTuple);
        if (ec) co_return;
      }
    }
    if (!tooLarge && !parser->is_done()) {
      parser->body_limit(cfg.maxBodyBytes);
      c->lowest().expires_at(readDeadline);
      auto [ec, n] = co_await bhttp::async_read(c->stream, c->buffer, *parser, kTuple);
      if (ec == bhttp::error::body_limit) {
        tooLarge = true;
      } else if (isParseError(ec)) {
        ownReply = ownAnswer(400, "400 Bad Request");
        break;
      } else if (ec) {
        co_return;
      }
    }
    c->lowest().expires_never();
    const int version = parser->version;
    const bool keepAlive = !tooLarge && parser->keep_alive();

    Request req;
    req.method = parser->method;
    req.target = parser->target;
    req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& [k, v] : parser->fields) req.headers.add(wire::canonicalKey(k), v);
    auto target = wire::parseTarget(req.target, req.method);
    std::optional<std::string> path;
    if (target) path = pathUnescape(target->rawPath);
    if (!target || !path || (version != 10 && version != 11)) {
      ownReply = ownAnswer(400, "400 Bad Request");
      break;
    }
    auto hosts = req.headers.values("Host");
    if (hosts.size() > 1) {
      ownReply = ownAnswer(400, "400 Bad Request: too many Host headers");
      break;
    }
    if (hosts.empty() && version == 11) {
      ownReply = ownAnswer(400, "400 Bad Request: missing required Host header");
      break;
    }
    req.rawPath = std::move(target->rawPath);
    req.rawQuery = std::move(target->rawQuery);
    req.path = std::move(*path);
    req.host = target->host.empty() ? (hosts.empty() ? std::string() : hosts.front()) : target->host;
    if (tooLarge) req.bodyTooLarge = true;
    else req.body = std::move(parser->body);
    req.remoteAddr = c->remote;
    req.tls = kTls<Stream>;

    wire::BufferedWriter w(req.method == "HEAD");
    // Weak: a copy of the request kept past the handler must not keep the
    // connection (and its socket) alive.
    req.upgrade = [wc = std::weak_ptr<Conn<Stream>>(c), &parser, &req, &w](
                      const WebSocketOptions& o) -> std::shared_ptr<WebSocket> {
      auto conn = wc.lock();
      if (!conn) return nullptr;
      auto breq = beastRequest(*parser);
      if (!breq) {
        wire::writeUpgradeError(w, 431);
        return nullptr;
      }
      return upgradeConnection(conn, *breq, req, w, o);
    };

    auto ioc = core->ioc.lock();
    if (!ioc) co_return;
    std::function<void()> job = [core, &w, &req] {
      std::string what;
      try {
        (*core->handler)(w, req);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      log::info("http: panic serving " + req.remoteAddr + ": " + what);
      if (w.hijacked()) return;
      w.reset();
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.header().set("X-Content-Type-Options", "nosniff");
      w.writeHeader(500);
      w.write("Internal Server Error\n");
    };
    auto handled = runOnPool(core->pool, std::move(ioc), std::move(job), asio::use_awaitable);
    co_await std::move(handled);
    req.upgrade = nullptr;
    if (tooLarge && !w.hijacked() && w.status() != 413) {
      // Whatever the handler made of a request without its body, the
      // answer is the refusal.
      w.reset();
      w.header().set("Content-Type", "application/json");
      w.writeHeader(413);
      w.write("{\"error\":\"request body too large\"}\n");
    }

    if (w.hijacked()) {
      std::shared_ptr<WsBase> ws;
      {
        std::lock_guard lk(core->mu);
        ws = c->ws.lock();
      }
      if (ws) ws->kill();
      c->closeNow();
      co_return;
    }

    bool shutting;
    {
      std::lock_guard lk(core->mu);
      shutting = core->shutting;
    }
    bool close = !keepAlive || shutting || wire::closeRequested(w);
    auto persist = close ? wire::Persist::Close
                         : (version == 10 ? wire::Persist::KeepAlive : wire::Persist::Default);
    std::string out = wire::renderResponse(w, persist, std::chrono::system_clock::now());
    if (tooLarge) {
      // The unread body follows; let the peer see the answer first.
      ownReply = std::move(out);
      break;
    }
    auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(out), kTuple);
    if (ec || close) {
      c->closeNow();
      co_return;
    }
    if (!core->setState(*c, ConnState::Idle)) co_return;
    first = false;
  }
  if (!ownReply.empty()) {
    auto answer = answerAndClose(c, std::move(ownReply));
    co_await std::move(answer);
  }
}

// The answer OpenSSL's peer gets when it spoke plain HTTP to the TLS port.
bool isHttpToTls(const beast::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() && ERR_GET_REASON(ec.value()) == SSL_R_HTTP_REQUEST;
}

template <class Stream>
asio::awaitable<void> runConnection(std::shared_ptr<Conn<Stream>> c) {
  struct Registration {
    std::shared_ptr<Conn<Stream>> c;
    ~Registration() { c->core->unregisterConn(*c); }
  } reg{c};
  try {
    if constexpr (kTls<Stream>) {
      const auto& cfg = c->core->cfg;
      c->lowest().expires_after(std::min(cfg.readHeaderTimeout, cfg.readTimeout));
      auto [ec] = co_await c->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        if (isHttpToTls(ec)) {
          static constexpr std::string_view kAnswer =
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
          c->lowest().expires_after(std::chrono::seconds(1));
          co_await asio::async_write(c->lowest(), asio::buffer(kAnswer), kTuple);
        } else {
          log::info("http: TLS handshake error from " + c->remote + ": " + errText(ec));
        }
        c->closeNow();
        co_return;
      }
    }
    auto requests = serveRequests(c);
    co_await std::move(requests);
  } catch (const std::exception& e) {
    log::info("http: connection from " + c->remote + " failed: " + e.what());
  }
  c->closeNow();
}

void startConnection(const std::shared_ptr<Core>& core, tcp::socket sock) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  auto ep = sock.remote_endpoint(ec);
  if (ec) return;  // already gone
  auto ex = sock.get_executor();
  auto start = [&](auto conn) {
    conn->remote = formatRemote(ep);
    if (!core->registerConn(conn)) return;
    asio::co_spawn(ex, runConnection(conn), [](std::exception_ptr) {});
  };
  if (core->ssl) {
    using S = beast::ssl_stream<beast::tcp_stream>;
    start(std::make_shared<Conn<S>>(core, ex, beast::tcp_stream(std::move(sock)), *core->ssl));
  } else {
    start(std::make_shared<Conn<beast::tcp_stream>>(core, ex, std::move(sock)));
  }
}

// How the accept loop ended.
struct ServeResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;  // empty for the normal end by shutdown

  void finish(std::string err) {
    std::lock_guard lk(mu);
    done = true;
    error = std::move(err);
    cv.notify_all();
  }
};

bool temporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EAGAIN:
    case EINTR:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Core> core, std::shared_ptr<tcp::acceptor> acc,
                                 std::shared_ptr<ServeResult> result, std::string addr) {
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acc->get_executor());
  for (;;) {
    auto connStrand = asio::make_strand(acc->get_executor());
    auto [ec, sock] = co_await acc->async_accept(connStrand, kTuple);
    bool shutting;
    {
      std::lock_guard lk(core->mu);
      shutting = core->shutting;
    }
    if (shutting) break;
    if (ec) {
      if (temporaryAcceptError(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        log::info("http: Accept error: " + errText(ec) + "; retrying in " + formatDuration(delay));
        timer.expires_after(delay);
        co_await timer.async_wait(kTuple);
        continue;
      }
      result->finish("accept tcp " + addr + ": " + errText(ec));
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    startConnection(core, tcp::socket(std::move(sock)));
  }
  result->finish("");
}

// ---------------------------------------------------------------------------
// Listening

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static constexpr std::string_view kProto = "http/1.1";
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == kProto) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Reads a whole file to tell an unreadable file from one without PEM data.
void checkReadable(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::string m = std::strerror(errno);
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    throw std::runtime_error("open " + file + ": " + m);
  }
}

std::shared_ptr<asio::ssl::context> loadTls(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  checkReadable(certFile);
  if (SSL_CTX_use_certificate_chain_file(h, certFile.c_str()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("tls: failed to find any PEM data in certificate input");
  }
  checkReadable(keyFile);
  if (SSL_CTX_use_PrivateKey_file(h, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH)
      throw std::runtime_error("tls: private key does not match public key");
    throw std::runtime_error("tls: failed to find any PEM data in key input");
  }
  if (SSL_CTX_check_private_key(h) != 1) {
    ERR_clear_error();
    throw std::runtime_error("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(h, selectAlpn, nullptr);
  return ctx;
}

struct ListenAddr {
  std::string host;
  std::string port;
};

ListenAddr splitListenAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    throw std::runtime_error("listen tcp: address " + addr + ": too many colons in address");
  return {host, addr.substr(colon + 1)};
}

uint16_t parsePort(const std::string& addr, const std::string& port) {
  if (port.empty()) return 0;
  bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    if (port.size() > 5 || std::stoul(port) > 65535)
      throw std::runtime_error("listen tcp: address " + addr + ": invalid port");
    return static_cast<uint16_t>(std::stoul(port));
  }
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || !found)
    throw std::runtime_error("listen tcp: lookup tcp/" + port + ": unknown port");
  return ntohs(static_cast<uint16_t>(found->s_port));
}

std::shared_ptr<tcp::acceptor> bindListener(asio::io_context& ioc, const std::string& addr) {
  auto [host, portText] = splitListenAddr(addr);
  uint16_t port = parsePort(addr, portText);
  auto fail = [&](const char* op, const beast::error_code& ec) {
    return std::runtime_error("listen tcp " + addr + ": " + op + ": " + errText(ec));
  };

  std::vector<tcp::endpoint> candidates;
  bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  if (wildcard) {
    candidates.emplace_back(asio::ip::address_v6::any(), port);  // both families
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    beast::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, port);
    } else {
      tcp::resolver r(ioc);
      auto results = r.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) throw std::runtime_error("listen tcp: lookup " + host + ": no such host");
      for (const auto& e : results)
        if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
      for (const auto& e : results)
        if (e.endpoint().address().is_v6()) candidates.push_back(e.endpoint());
    }
  }

  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(ioc));
  beast::error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    ec = {};
    acc->open(ep.protocol(), ec);
    if (ec) {
      // Without IPv6 the wildcard falls back to IPv4.
      if (wildcard && !last) continue;
      throw fail("socket", ec);
    }
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && wildcard) acc->set_option(asio::ip::v6_only(false), ec);
    ec = {};
    acc->bind(ep, ec);
    if (ec) {
      beast::error_code ignored;
      acc->close(ignored);
      if (wildcard && !last && ec == asio::error::address_family_not_supported) continue;
      throw fail("bind", ec);
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw fail("listen", ec);
    return acc;
  }
  throw std::runtime_error("listen tcp " + addr + ": no usable address");
}

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
  std::shared_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<Core> core;
  std::shared_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::vector<std::thread> threads;
  std::mutex mu;  // listen and serve
  bool serving = false;

  // I/O threads that have ended, for the bounded wait at destruction.
  std::mutex exitMu;
  std::condition_variable exitCv;
  size_t exited = 0;

  Impl(ServerConfig cfg, Handler handler)
      : ioc(std::make_shared<asio::io_context>(std::max(1, cfg.ioThreads))), core(std::make_shared<Core>()) {
    core->pool = std::make_shared<WorkerPool>(cfg.workerIdleTimeout);
    core->cfg = std::move(cfg);
    core->handler = std::make_shared<const Handler>(std::move(handler));
    core->ioc = ioc;
  }

  void listen() {
    std::lock_guard lk(mu);
    if (acceptor) return;
    auto acc = bindListener(*ioc, core->cfg.addr);
    if (!core->cfg.certFile.empty() || !core->cfg.keyFile.empty()) core->ssl = loadTls(core->cfg.certFile, core->cfg.keyFile);
    acceptor = std::move(acc);
    port = acceptor->local_endpoint().port();
    work.emplace(ioc->get_executor());
    for (int i = 0; i < std::max(1, core->cfg.ioThreads); ++i) {
      threads.emplace_back([this] {
        for (;;) {
          try {
            ioc->run();
            break;
          } catch (const std::exception& e) {
            log::error("http server loop failed", {{"err", e.what()}});
          }
        }
        std::lock_guard lk(exitMu);
        ++exited;
        exitCv.notify_all();
      });
    }
  }

  void serve() {
    listen();
    auto result = std::make_shared<ServeResult>();
    {
      std::lock_guard lk(mu);
      if (serving) throw std::logic_error("serve called twice");
      serving = true;
      std::lock_guard ck(core->mu);
      if (core->shutting) return;
      asio::co_spawn(acceptor->get_executor(), acceptLoop(core, acceptor, result, core->cfg.addr),
                     [result](std::exception_ptr e) {
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         result->finish(x.what());
                       } catch (...) {
                         result->finish("accept loop failed");
                       }
                     });
    }
    std::unique_lock lk(result->mu);
    result->cv.wait(lk, [&] { return result->done; });
    if (!result->error.empty()) throw std::runtime_error(result->error);
  }

  bool shutdown(Clock::time_point deadline) {
    {
      std::lock_guard lk(core->mu);
      core->shutting = true;
    }
    {
      std::lock_guard lk(mu);
      if (acceptor) asio::post(acceptor->get_executor(), [a = acceptor] {
          beast::error_code ec;
          a->close(ec);
        });
    }
    for (auto& c : core->connections(true)) c->forceClose();
    bool done;
    {
      std::unique_lock lk(core->mu);
      done = core->cv.wait_until(lk, deadline, [&] { return core->active == 0; });
    }
    // Whatever is left: requests that outlived the deadline.
    for (auto& c : core->connections(false)) c->forceClose();
    return done;
  }

  ~Impl() {
    shutdown(Clock::now());
    work.reset();
    {
      std::unique_lock lk(exitMu);
      exitCv.wait_for(lk, std::chrono::seconds(2), [&] { return exited == threads.size(); });
    }
    ioc->stop();
    for (auto& t : threads) t.join();
  }
};

Server::Server(ServerConfig cfg, Handler handler) : impl_(std::make_unique<Impl>(std::move(cfg), std::move(handler))) {}
Server::~Server() = default;
void Server::listen() { impl_->listen(); }
uint16_t Server::port() const { return impl_->port; }
void Server::serve() { impl_->serve(); }
bool Server::shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->shutdown(deadline); }

}  // namespace qb::http
