// Helpers for the server tests that speak the wire themselves: the server
// on a free loopback port, a raw TCP connection for exact bytes, and
// websocket frames written and read by hand (the test certificate of
// support/ comes along).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "core/file_support.hpp"
#include "core/base/blocking.hpp"
#include "core/http/admission.hpp"
#include "core/http/gate.hpp"
#include "core/http/server.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/test_cert.hpp"

namespace qbtest {

using namespace std::chrono_literals;
using qb::http::Handler;
using qb::http::Server;
using qb::http::ServerConfig;

// The role gate's shape in front of route, with its check for the
// admission phase: a request without X-Who is refused 401 here (with
// refusal as its body), "X-Who: low" 403 on a worker after a step that
// blocks (the gate audits such a refusal), anyone else passes.
inline qb::GatedRoute gateShaped(Handler route, std::string refusal = {}) {
  Handler handler = [route = std::move(route), refusal = std::move(refusal)](qb::http::ResponseWriter& w,
                                                                             qb::http::Request& r) {
    std::string who = r.headers.get("X-Who");
    if (who.empty()) {
      w.writeHeader(401);
      if (!refusal.empty()) w.write(refusal);
      return;
    }
    if (who == "low") {
      qb::mayBlock();
      w.writeHeader(403);
      return;
    }
    route(w, r);
  };
  qb::http::GateCheck check = [](qb::http::Request& r) {
    std::string who = r.headers.get("X-Who");
    if (who.empty()) return qb::http::GateVerdict::RefuseHere;
    if (who == "low") return qb::http::GateVerdict::RefuseOnWorker;
    return qb::http::GateVerdict::Pass;
  };
  return qb::GatedRoute(std::move(handler), std::move(check));
}

// A server on 127.0.0.1 with a free port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerConfig cfg = {}) {
    cfg.addr = "127.0.0.1:0";
    srv_ = std::make_unique<Server>(cfg, std::move(h));
    srv_->listen();
    tls_ = !cfg.certFile.empty();
    thread_ = std::thread([this] {
      try {
        srv_->serve();
      } catch (const std::exception& e) {
        std::lock_guard lk(mu_);
        serveError_ = e.what();
      }
    });
  }
  ~TestServer() { stop(); }

  // Shuts down and waits for serve() to return; the shutdown result.
  bool stop(std::chrono::milliseconds grace = 5s) {
    if (!thread_.joinable()) return true;
    bool ok = srv_->shutdown(std::chrono::steady_clock::now() + grace);
    thread_.join();
    return ok;
  }
  std::string serveError() {
    std::lock_guard lk(mu_);
    return serveError_;
  }

  Server& server() { return *srv_; }
  uint16_t port() const { return srv_->port(); }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  bool tls_ = false;
  std::mutex mu_;
  std::string serveError_;
};

// Reads by exact length or up to a marker over bytes that arrive in
// pieces. A connection supplies more(): it appends what arrived next to
// pending_ (at least one byte) or throws.
class PieceReader {
 public:
  virtual ~PieceReader() = default;

  // Reads exactly n bytes (after whatever is already buffered).
  std::string readN(size_t n) {
    while (pending_.size() < n) more();
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  // Reads up to and including end.
  std::string readUntil(std::string_view end) {
    for (;;) {
      if (auto at = pending_.find(end); at != std::string::npos) {
        std::string out = pending_.substr(0, at + end.size());
        pending_.erase(0, at + end.size());
        return out;
      }
      more();
    }
  }

 protected:
  virtual void more() = 0;

  std::string pending_;
};

// A raw TCP connection to the server, for exact bytes; from a loopback
// address of the caller's choice (127.0.0.0/8) when from is set.
class RawConn : public PieceReader {
 public:
  explicit RawConn(uint16_t port, const char* from = nullptr)
      : fd_(connectLoopback(port, [from](int fd) {
          timeval tv{10, 0};  // a broken server fails the test instead of hanging it
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          if (!from) return;
          sockaddr_in a{};
          a.sin_family = AF_INET;
          if (::inet_pton(AF_INET, from, &a.sin_addr) != 1 ||
              ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("bind ") + from);
        })) {}
  ~RawConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view s) { sendAll(fd_, s); }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset (SO_LINGER 0): the client is gone, it reads nothing.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // One urgent (out-of-band) byte.
  void sendUrgent(char b) { ::send(fd_, &b, 1, MSG_OOB | MSG_NOSIGNAL); }
  // before, an urgent byte and after, back to back (corked; the urgent byte
  // still pushes out the segment it ends).
  void sendWithUrgent(std::string_view before, char urgent, std::string_view after) {
    int on = 1, off = 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    send(before);
    sendUrgent(urgent);
    send(after);
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }
  // Reads until the peer closes; throws on the receive time-out.
  std::string readAll() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[4096];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) {
        if (errno == ECONNRESET) return out;
        throw std::runtime_error("no end of connection");
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  void more() override {
    char buf[4096];
    auto got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) throw std::runtime_error("connection ended early");
    pending_.append(buf, static_cast<size_t>(got));
  }

  int fd_ = -1;
};

// The status of an HTTP/1 answer to the bytes on a fresh connection; 0 when
// none came.
inline int statusOf(uint16_t port, const std::string& bytes) {
  RawConn c(port);
  c.send(bytes);
  std::string out;
  try {
    out = c.readAll();
  } catch (const std::exception&) {
    return 0;
  }
  if (out.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(out.substr(9, 3));
}

inline const std::string kHandshake =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

inline std::string maskedFrame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

struct Frame {
  uint8_t opcode;
  std::string payload;
};

template <class Conn>
Frame readFrame(Conn& c) {
  auto h = c.readN(2);
  Frame f{static_cast<uint8_t>(h[0] & 0x0f), {}};
  size_t len = static_cast<uint8_t>(h[1]) & 0x7f;
  if (len == 126) {
    auto ext = c.readN(2);
    len = (static_cast<uint8_t>(ext[0]) << 8) | static_cast<uint8_t>(ext[1]);
  }
  f.payload = c.readN(len);
  return f;
}

// Runs a program (fixed words, loopback URLs only) and returns what it
// printed, error output included.
inline std::string runProgram(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace qbtest
