// Plain sockets on 127.0.0.1: a connection to a port, and a server that
// answers one request with fixed bytes. No test framework here: the
// benchmarks use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace qbtest {

// A TCP socket connected to 127.0.0.1:port. prepare sets options on it
// before it connects (a receive buffer size only counts then).
inline int connectLoopback(uint16_t port, const std::function<void(int fd)>& prepare = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  if (prepare) prepare(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

// Sends all of s; throws when the connection takes no more.
inline void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Takes one connection, reads the request's head and body (by its
// Content-Length), answers with a fixed text and closes. With an empty
// answer it sends nothing and waits until the client gives up. Keeps what
// it read.
class OneRequestServer {
 public:
  explicit OneRequestServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      size_t want = std::string::npos;
      for (;;) {
        if (auto end = request_.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
          want = end + 4;
          if (auto cl = request_.find("Content-Length: "); cl != std::string::npos && cl < end)
            want += std::stoul(request_.substr(cl + 16));
        }
        if (want != std::string::npos && request_.size() >= want) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      if (!answer.empty()) {
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      } else {
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    });
  }
  ~OneRequestServer() {
    finish();
    ::close(fd_);
  }
  OneRequestServer(const OneRequestServer&) = delete;
  OneRequestServer& operator=(const OneRequestServer&) = delete;

  // Stops waiting for a connection and hands back what the server read.
  std::string finish() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace qbtest
