// Server benchmarks, run by hand (build with -DQB_BUILD_BENCH=ON).
//
//   server_bench            64 requests held in a handler for 10 s (as a router
//                           that delays every answer would), then the latency
//                           of a trivial route measured meanwhile.
//   server_bench --serve    a trivial route on 127.0.0.1 with a free port; prints
//                           "port N" and serves until standard input closes.
//                           `bench/compare.sh frame` drives it with wrk.
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.hpp"
#include "core/http/server.hpp"
#include "support/loopback.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the rest of the "VmRSS:" line (the padded number and its "kB" unit), which the callers
// print straight after the word "VmRSS"; "?" if no such line is found.
std::string vmRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  return "?";
}

int connectTo(uint16_t port) {
  return qbtest::connectLoopback(port, [](int fd) {
    int one = 1;
    // With Nagle's algorithm turned off, each small request leaves at once, so the latency samples
    // do not include send coalescing.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
}

using qbtest::sendAll;

// Reads one small answer (headers plus a body of known size).
void readAnswer(int fd, size_t bodySize) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto end = got.find("\r\n\r\n");
    // Stops once the header block and bodySize more bytes are in: for the 2-byte "ok" with headers
    // ending at offset 120, at least 126 bytes.
    if (end != std::string::npos && got.size() >= end + 4 + bodySize) return;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // A closed connection (0) or a receive error (-1) ends the measurement with an exception.
    if (n <= 0) throw std::runtime_error("recv");
    got.append(buf, static_cast<size_t>(n));
  }
}

int blockedScenario() {
  constexpr int kBlocked = 64;
  constexpr int kSamples = 500;
  std::atomic<int> inHandler{0};
  qb::http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  // "/slow" counts itself and then holds its server thread for 10 s; every other path answers "ok"
  // at once, which is why readAnswer expects 2 body bytes.
  qb::http::Server srv(cfg, [&](qb::http::ResponseWriter& w, qb::http::Request& r) {
    if (r.path == "/slow") {
      ++inHandler;
      std::this_thread::sleep_for(10s);
    }
    w.write("ok");
  });
  srv.listen();
  // listen() comes first so that port() is known before any client connects.
  std::thread serving([&] { srv.serve(); });
  std::printf("idle: VmRSS%s\n", vmRSS().c_str());

  std::vector<int> slow;
  for (int i = 0; i < kBlocked; ++i) {
    slow.push_back(connectTo(srv.port()));
    sendAll(slow.back(), "GET /slow HTTP/1.1\r\nHost: bench\r\n\r\n");
  }
  auto waitStart = Clock::now();
  while (inHandler < kBlocked && Clock::now() - waitStart < 5s) std::this_thread::sleep_for(1ms);
  std::printf("%d requests held in the handler; VmRSS%s\n", inHandler.load(), vmRSS().c_str());

  std::vector<double> fresh, reused;
  // Sampled next to the fresh connections: the first is a new connection closed after each answer,
  // the second a single connection kept open.
  int keep = connectTo(srv.port());
  for (int i = 0; i < kSamples; ++i) {
    auto t0 = Clock::now();
    int fd = connectTo(srv.port());
    sendAll(fd, "GET /fast HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
    readAnswer(fd, 2);
    ::close(fd);
    fresh.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

    t0 = Clock::now();
    sendAll(keep, "GET /fast HTTP/1.1\r\nHost: bench\r\n\r\n");
    readAnswer(keep, 2);
    reused.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(keep);
  auto report = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // The copy is sorted, then indexed: with 500 samples the median is element 250 and p99 is
    // element 495.
    std::printf("%-28s median %7.0f us  p99 %7.0f us  max %7.0f us  (%zu requests)\n", name, v[v.size() / 2],
                v[v.size() * 99 / 100], v.back(), v.size());
  };
  report("trivial, new connection:", fresh);
  report("trivial, kept connection:", reused);

  // The 15 s deadline is longer than the 10 s that each held request sleeps.
  srv.shutdown(Clock::now() + 15s);
  serving.join();
  for (int fd : slow) ::close(fd);
  return 0;
}

int serveTrivial() {
  qb::http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  qb::http::Server srv(cfg, [](qb::http::ResponseWriter& w, qb::http::Request&) {
    w.header().set("Content-Type", "application/json");
    w.write("{\"status\":\"ok\"}\n");
  });
  srv.listen();
  std::printf("port %u\n", srv.port());
  // Flushed so that a process reading through a pipe sees the port at once.
  std::fflush(stdout);
  std::thread serving([&] { srv.serve(); });
  std::string line;
  // Reads and discards lines until end of input; only then does the server shut down.
  while (std::getline(std::cin, line)) {
  }
  srv.shutdown(Clock::now() + 5s);
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qb::log::setCurrent(std::make_shared<qb::log::Logger>(qb::log::Level::Warn));
  if (argc > 1 && std::string(argv[1]) == "--serve") return serveTrivial();
  return blockedScenario();
}
