// The websocket session template, shared by ws_conn.cpp (the plain stream)
// and ws_conn_tls.cpp (the TLS stream), which instantiate it one stream each
// so that Beast's websocket compiles once per translation unit.
//
// A connection taken over as a websocket: the hand-shake on the request the
// HTTP/1 loop read, then blocking reads and writes from the handler's own
// thread, each run on the connection's I/O thread and waited for. At most
// one read and one write are in flight. The handler holds the websocket,
// which holds its connection and that connection's io_context.
//
// Time-outs: Beast's own bound the hand-shake and notice a vanished client
// (a ping after half the idle time-out without input, the end after all of
// it); a frame the client does not take within the write time-out ends the
// stream.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "core/http/server_internal.hpp"

namespace qb::http::detail {

namespace ws_session {

namespace bhttp = beast::http;
namespace bws = beast::websocket;
using BeastRequest = bhttp::request<bhttp::string_body>;

template <class Stream>
class WsConn final : public WebSocket, public WsBase, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(std::shared_ptr<asio::io_context> ioc, std::shared_ptr<Conn<Stream>> conn, BeastRequest req)
      : ioc_(std::move(ioc)),
        conn_(std::move(conn)),
        ws_(conn_->stream),
        req_(std::move(req)),
        writeTimer_(conn_->ex) {}

  // Answers the handshake; blocks the calling (handler) thread.
  bool handshake(size_t readLimit) {
    auto ec = run([this, readLimit](auto done) {
      conn_->lowest().expires_never();
      const auto& cfg = conn_->core->cfg;
      ws_.set_option(bws::stream_base::timeout{cfg.wsWriteTimeout, cfg.wsIdleTimeout, true});
      ws_.set_option(bws::stream_base::decorator([](bws::response_type& res) { res.erase(bhttp::field::server); }));
      ws_.read_message_max(readLimit);
      ws_.async_accept(req_, [done](beast::error_code ec) { done(ec); });
    });
    return !ec;
  }

  bool sendText(std::string_view text) override {
    MutexLock wl(writeMu_);
    auto ec = run([this, t = std::string(text)](auto done) mutable {
      writeMu_.assertHeld();  // sendText holds it while run waits for this
      wbuf_ = std::move(t);
      ws_.text(true);
      writeTimer_.expires_after(conn_->core->cfg.wsWriteTimeout);
      writeTimer_.async_wait([w = this->weak_from_this()](beast::error_code ec) {
        if (auto self = w.lock(); self && !ec) self->kill();  // the client takes nothing
      });
      ws_.async_write(asio::buffer(wbuf_), [this, done](beast::error_code ec, size_t) {
        writeTimer_.cancel();
        done(ec);
      });
    });
    return !ec;
  }

  std::optional<std::string> read() override {
    MutexLock rl(readMu_);
    auto ec = run([this](auto done) {
      readMu_.assertHeld();  // read holds it while run waits for this
      rbuf_.clear();
      ws_.async_read(rbuf_, [done](beast::error_code ec, size_t) { done(ec); });
    });
    if (ec) return std::nullopt;
    return beast::buffers_to_string(rbuf_.data());
  }

  void close() override { kill(); }

  void kill() override {
    {
      MutexLock lk(mu_);
      if (dead_) return;
      dead_ = true;
      cv_.notify_all();
    }
    asio::post(conn_->ex, [c = conn_] { c->closeNow(); });
  }

 private:
  struct Op {
    bool done = false;
    beast::error_code ec;
  };

  // Starts an operation on the connection's I/O thread and waits for it, or
  // until the websocket is killed.
  template <class Start>
  beast::error_code run(Start start) {
    auto op = std::make_shared<Op>();
    auto self = this->shared_from_this();
    MutexLock lk(mu_);
    if (dead_) return asio::error::operation_aborted;
    asio::post(conn_->ex, [self, op, start = std::move(start)]() mutable {
      start([self, op](beast::error_code ec) {
        MutexLock lk(self->mu_);
        op->done = true;
        op->ec = ec;
        self->cv_.notify_all();
      });
    });
    while (!op->done && !dead_) cv_.wait(lk.native());
    if (!op->done) return asio::error::operation_aborted;
    return op->ec;
  }

  std::shared_ptr<asio::io_context> ioc_;  // first: the socket goes before its context
  std::shared_ptr<Conn<Stream>> conn_;
  bws::stream<Stream&> ws_;
  BeastRequest req_;
  Mutex mu_;
  std::condition_variable cv_;
  bool dead_ QB_GUARDED_BY(mu_) = false;
  Mutex readMu_, writeMu_;  // one read and one write at a time
  beast::flat_buffer rbuf_ QB_GUARDED_BY(readMu_);
  std::string wbuf_ QB_GUARDED_BY(writeMu_);
  asio::steady_timer writeTimer_;  // on the connection's I/O thread
};

// The request in Beast's form, for the websocket handshake; nullopt when a
// field is too long for it (ws_conn.cpp).
std::optional<BeastRequest> beastRequest(const Request& r, int version);

}  // namespace ws_session

template <class Stream>
std::shared_ptr<WebSocket> upgradeConnection(const std::shared_ptr<Conn<Stream>>& c, const Request& req, int version,
                                             bool pending, wire::BufferedWriter& w, const WebSocketOptions& o) {
  auto breq = ws_session::beastRequest(req, version);
  if (!breq) {
    wire::writeUpgradeError(w, 431);
    return nullptr;
  }
  if (w.hijacked()) return nullptr;
  if (int status = wire::checkUpgrade(req, o)) {
    wire::writeUpgradeError(w, status);
    return nullptr;
  }
  w.hijack();
  c->core->setState(*c, ConnState::Hijacked);
  auto ioc = c->ioc.lock();
  if (!ioc || pending) {
    // Data sent before the handshake was answered cannot be told apart.
    asio::post(c->ex, [c] { c->closeNow(); });
    return nullptr;
  }
  auto ws = std::make_shared<ws_session::WsConn<Stream>>(std::move(ioc), c, std::move(*breq));
  bool shutting;
  {
    MutexLock lk(c->core->mu);
    c->ws = ws;
    shutting = c->core->shutting;
  }
  if (shutting || !ws->handshake(o.readLimit)) {
    ws->kill();
    return nullptr;
  }
  return ws;
}

}  // namespace qb::http::detail
