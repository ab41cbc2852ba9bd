// A websocket client for the stream tests: Beast's own client on one
// connection to 127.0.0.1, every operation bounded by a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qbtest {

class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects and sends the upgrade request for target with the extra header
  // fields; host is the Host header ("127.0.0.1:PORT" when empty).
  WsClient(uint16_t port, const std::string& target, const Headers& headers = {}, std::string host = "",
           std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : ws_(ioc_) {
    namespace asio = boost::asio;
    boost::beast::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep, ec);
    if (ec) return;
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(
        boost::beast::websocket::stream_base::decorator([headers](boost::beast::websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
    ec = run([&](auto done) { ws_.async_handshake(res_, host, target, done); }, timeout);
    open_ = !ec;
  }

  ~WsClient() {
    boost::beast::error_code ec;
    ws_.next_layer().close(ec);
  }

  // The status of the handshake answer (101 when upgraded; 0 without one).
  int status() const { return static_cast<int>(res_.result_int()); }
  std::string body() const { return res_.body(); }
  bool open() const { return open_; }

  // The next message; nullopt when the connection ended or nothing came in time.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!open_) return std::nullopt;
    boost::beast::flat_buffer buf;
    auto ec = run([&](auto done) { ws_.async_read(buf, done); }, timeout);
    if (ec) {
      open_ = false;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buf.data());
  }

  bool write(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!open_) return false;
    ws_.text(true);
    return !run([&](auto done) { ws_.async_write(boost::asio::buffer(text), done); }, timeout);
  }

  // The close code the server sent (0 when none arrived).
  int closeCode() const { return static_cast<int>(ws_.reason().code); }

 private:
  // Starts one operation and runs it to its end or the time-out; a timed-out
  // operation is cancelled and its connection closed.
  template <class Start>
  boost::beast::error_code run(Start start, std::chrono::milliseconds timeout) {
    std::optional<boost::beast::error_code> result;
    start([&result](boost::beast::error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (result) return *result;
    boost::beast::error_code ignored;
    ws_.next_layer().close(ignored);
    ioc_.restart();
    ioc_.run();
    return boost::asio::error::timed_out;
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::websocket::response_type res_;
  bool open_ = false;
};

}  // namespace qbtest
