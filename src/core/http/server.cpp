// The listening side of the HTTP server: binding the listener, the accept
// loop that hands each connection to an I/O thread, the start of every
// connection (the TLS hand-shake, then HTTP/2 or HTTP/1), shutdown, and
// Server itself. The certificate is loaded by tls_setup.cpp, the
// connection registry and the cap that the accept loop and shutdown read
// are in conn_registry.cpp, and the memory trimmer that the server arms is
// in memory_trimmer.cpp. What the pieces share, and the threads and
// lifetimes they keep to, is in server_internal.hpp.
#include "core/http/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/http/drained_read.hpp"
#include "core/http/h2.hpp"
#include "core/http/httputil.hpp"
#include "core/http/conn_registry.hpp"
#include "core/http/memory_trimmer.hpp"
#include "core/http/server_internal.hpp"
#include "core/http/tls_setup.hpp"

namespace qb::http {

namespace detail {

// Error text in the lower-case form of the platform's messages.
std::string errText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

std::string addressKey(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace detail

namespace {

using namespace detail;

// host:port of a client, from its addressKey (an IPv6 address in brackets).
std::string formatRemote(const std::string& key, uint16_t port) {
  if (key.find(':') != std::string::npos) return "[" + key + "]:" + std::to_string(port);
  return key + ":" + std::to_string(port);
}

// Whether ALPN chose HTTP/2 for the connection.
bool negotiatedH2(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return p && std::string_view(reinterpret_cast<const char*>(p), len) == h2::kAlpn;
}

// The answer OpenSSL's peer gets when it spoke plain HTTP to the TLS port.
bool isHttpToTls(const beast::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() && ERR_GET_REASON(ec.value()) == SSL_R_HTTP_REQUEST;
}

template <class Stream>
asio::awaitable<void> runConnection(std::shared_ptr<Conn<Stream>> c) {
  struct Registration {
    std::shared_ptr<Conn<Stream>> c;
    ~Registration() {
      c->core->unregisterConn(*c);
      if (c->core->onClosed) c->core->onClosed(c->core->openConnections());
    }
  } reg{c};
  try {
    if constexpr (kTls<Stream>) {
      const auto& cfg = c->core->cfg;
      // The stream's own timer, which closes without close_notify: a client
      // that has not finished its hand-shake has nothing to be notified of.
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
    if constexpr (kTls<Stream>) {
      if (negotiatedH2(c->stream.native_handle())) {
        auto streams = serveH2(c);
        co_await std::move(streams);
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

// Starts serving an accepted socket from ep (its address key addr), which
// lives on the io_context io.
void startConnection(const std::shared_ptr<Core>& core, const std::weak_ptr<asio::io_context>& io, tcp::socket sock,
                     const tcp::endpoint& ep, std::string addr) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  auto ex = sock.get_executor();
  auto start = [&](auto conn) {
    conn->remote = formatRemote(addr, ep.port());
    conn->addr = std::move(addr);
    if (!core->registerConn(conn)) return;
    asio::co_spawn(ex, runConnection(conn), [](std::exception_ptr) {});
  };
  if (core->ssl) {
    start(std::make_shared<Conn<TlsStream>>(core, ex, io, beast::tcp_stream(std::move(sock)), *core->ssl));
  } else {
    start(std::make_shared<Conn<PlainStream>>(core, ex, io, std::move(sock)));
  }
}

// How the accept loop ended.
struct ServeResult {
  Mutex mu;
  std::condition_variable cv;
  bool done QB_GUARDED_BY(mu) = false;
  std::string error QB_GUARDED_BY(mu);  // empty for the normal end by shutdown

  void finish(std::string err) {
    MutexLock lk(mu);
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
    case EPERM: return true;
    default: return false;
  }
}
// The loops are held weakly: the accept loop's frame lives on one of them.
asio::awaitable<void> acceptLoop(std::shared_ptr<Core> core, std::shared_ptr<tcp::acceptor> acc,
                                 std::shared_ptr<ServeResult> result, std::string addr,
                                 std::vector<std::weak_ptr<asio::io_context>> loops) {
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acc->get_executor());
  ConnectionCap cap(core->maxConns);
  size_t next = 0;
  for (;;) {
    const auto& io = loops[next];
    next = (next + 1) % loops.size();
    auto ioc = io.lock();
    if (!ioc) break;
    auto ex = ioc->get_executor();
    ioc.reset();  // held weakly across the wait, as everywhere
    auto [ec, sock] = co_await acc->async_accept(ex, kTuple);
    if (core->isShutting()) break;
    if (ec) {
      if (temporaryAcceptError(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        log::info("http: Accept error: " + errText(ec) + "; retrying in " + formatDuration(delay));
        timer.expires_after(delay);
        co_await timer.async_wait(kTuple);
        continue;
      }
      result->finish("accept tcp " + addr + ": " + errText(ec));
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    beast::error_code epErr;
    auto ep = sock.remote_endpoint(epErr);
    if (epErr) continue;  // already gone
    auto addr = addressKey(ep.address());
    if (!cap.admit(*core, addr)) continue;  // the socket closes here
    startConnection(core, io, tcp::socket(std::move(sock)), ep, std::move(addr));
  }
  result->finish("");
}

// ---------------------------------------------------------------------------
// Listening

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

  auto acc = std::make_shared<tcp::acceptor>(ioc.get_executor());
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
    reportBytesLeft(acc->native_handle());  // for the drained reads; inherited at accept
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw fail("listen", ec);
    return acc;
  }
  throw std::runtime_error("listen tcp " + addr + ": no usable address");
}

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
  // One io_context per I/O thread; the acceptor lives on the first.
  std::vector<std::shared_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work QB_GUARDED_BY(mu);
  std::shared_ptr<Core> core;
  std::shared_ptr<Trimmer> trimmer;  // before the loops go: its timer lives on the first
  std::shared_ptr<tcp::acceptor> acceptor QB_GUARDED_BY(mu);
  uint16_t port = 0;  // set by listen, read (without mu) once it has returned
  std::vector<std::thread> threads QB_GUARDED_BY(mu);
  Mutex mu;  // listen and serve
  bool serving QB_GUARDED_BY(mu) = false;

  // I/O threads that have ended, for the bounded wait at destruction.
  Mutex exitMu;
  std::condition_variable exitCv;
  size_t exited QB_GUARDED_BY(exitMu) = 0;

  Impl(ServerConfig cfg, Handler handler, Placer placer) : core(std::make_shared<Core>()) {
    const int n = std::max(1, cfg.ioThreads);
    // Concurrency hint 1: each io_context is run by one thread only.
    for (int i = 0; i < n; ++i) loops.push_back(std::make_shared<asio::io_context>(1));
    core->pool = std::make_shared<WorkerPool>(cfg.workerIdleTimeout,
                                              PoolLimits{cfg.maxWorkers, cfg.maxRouterWorkers, cfg.maxQueuedJobs});
    core->budget = std::make_unique<RequestBudget>(cfg.maxBufferedRequestBytes);
    core->answers = std::make_unique<AnswerBudget>(cfg.maxBufferedAnswerBytes, cfg.maxConnectionAnswerBytes);
    core->cfg = std::move(cfg);
    core->handler = std::make_shared<const Handler>(std::move(handler));
    core->placer = std::move(placer);
    trimmer = std::make_shared<Trimmer>(loops.front()->get_executor());
    core->onIdle = Trimmer::hook(trimmer);
    core->onClosed = Trimmer::closedHook(trimmer);
    // A burst of large requests leaves freed memory behind as well.
    core->budget->onDrained = Trimmer::hook(trimmer);
    // So does a burst the budget refuses, while it goes on.
    core->budget->onRefused = Trimmer::hook(trimmer);
    core->answers->onDrained = Trimmer::hook(trimmer);
  }

  void listen() {
    MutexLock lk(mu);
    if (acceptor) return;
    auto acc = bindListener(*loops.front(), core->cfg.addr);
    if (!core->cfg.certFile.empty() || !core->cfg.keyFile.empty())
      core->ssl = loadTls(core->cfg.certFile, core->cfg.keyFile);
    acceptor = std::move(acc);
    core->maxConns = connectionCap(core->cfg.maxConnections);
    core->share = connectionShare(core->maxConns, core->cfg.maxConnectionsPerAddress, core->cfg.trustProxy);
    port = acceptor->local_endpoint().port();
    for (auto& l : loops) {
      work.emplace_back(l->get_executor());
      threads.emplace_back([this, ioc = l.get()] {
        for (;;) {
          try {
            ioc->run();
            break;
          } catch (const std::exception& e) {
            log::error("http server loop failed", {{"err", e.what()}});
          }
        }
        MutexLock lk(exitMu);
        ++exited;
        exitCv.notify_all();
      });
    }
  }

  void serve() {
    listen();
    auto result = std::make_shared<ServeResult>();
    {
      MutexLock lk(mu);
      if (serving) throw std::logic_error("serve called twice");
      serving = true;
      MutexLock ck(core->mu);
      if (core->shutting) return;
      std::vector<std::weak_ptr<asio::io_context>> weak(loops.begin(), loops.end());
      asio::co_spawn(acceptor->get_executor(), acceptLoop(core, acceptor, result, core->cfg.addr, std::move(weak)),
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
    MutexLock lk(result->mu);
    while (!result->done) result->cv.wait(lk.native());
    if (!result->error.empty()) throw std::runtime_error(result->error);
  }

  bool shutdown(Clock::time_point deadline) {
    {
      MutexLock lk(core->mu);
      core->shutting.store(true);
    }
    {
      MutexLock lk(mu);
      if (acceptor)
        asio::post(acceptor->get_executor(), [a = acceptor] {
          beast::error_code ec;
          a->close(ec);
        });
    }
    // HTTP/2 connections send GOAWAY and end once their streams are answered.
    for (auto& c : core->connections(false)) c->drain();
    for (auto& c : core->connections(true)) c->forceClose();
    // Open requests may finish; an answer that does not move is not waited
    // for.
    const Clock::duration stall = std::min<Clock::duration>(kShutdownStall, core->cfg.writeStallTimeout);
    bool done = false;
    for (;;) {
      auto now = Clock::now();
      for (auto& c : core->connections(false))
        if (c->stalledFor(now) >= stall) c->forceClose();
      MutexLock lk(core->mu);
      // A wait without a predicate: the analysis reads a lambda apart from the lock.
      const auto until = std::min(deadline, now + std::chrono::milliseconds(100));
      while (!(done = !core->anyActiveLocked()))
        if (core->cv.wait_until(lk.native(), until) == std::cv_status::timeout) {
          done = !core->anyActiveLocked();
          break;
        }
      if (done || Clock::now() >= deadline) break;
    }
    // Whatever is left: requests that outlived the deadline.
    for (auto& c : core->connections(false)) c->forceClose();
    return done;
  }

  ~Impl() {
    shutdown(Clock::now());
    work.clear();
    {
      // The trimmer's pending wait would hold the first loop for up to a
      // second: it is cancelled, and again while the loops wind down, since a
      // connection that ends meanwhile arms it anew.
      const auto until = Clock::now() + std::chrono::seconds(2);
      const size_t started = threads.size();
      MutexLock lk(exitMu);
      for (;;) {
        asio::post(trimmer->timer.get_executor(), [t = trimmer.get()] { t->timer.cancel(); });
        if (exitCv.wait_for(lk.native(), std::chrono::milliseconds(50),
                            [&]() QB_REQUIRES(exitMu) { return exited == started; }) ||
            Clock::now() >= until)
          break;
      }
    }
    for (auto& l : loops) l->stop();
    for (auto& t : threads) t.join();
    trimmer.reset();
    // The acceptor's loop first: its accept loop names the others.
    acceptor.reset();
    while (!loops.empty()) loops.erase(loops.begin());
  }
};

Server::Server(ServerConfig cfg, Handler handler, Placer placer)
    : impl_(std::make_unique<Impl>(std::move(cfg), std::move(handler), std::move(placer))) {}
Server::~Server() = default;
void Server::listen() { impl_->listen(); }
uint16_t Server::port() const { return impl_->port; }
size_t Server::heldRequestBytes() const { return impl_->core->budget->used(); }
size_t Server::heldAnswerBytes() const { return impl_->core->answers->used(); }
void Server::serve() { impl_->serve(); }
bool Server::shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->shutdown(deadline); }

}  // namespace qb::http
