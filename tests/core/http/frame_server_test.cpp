// The HTTP frame on the wire: the middleware chain and the route table
// behind the real server, on a loopback port of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/file_support.hpp"
#include "agent/routes.hpp"
#include "core/http/security.hpp"
#include "core/http/server.hpp"
#include "core/http/frame_support.hpp"
#include "support/route_deps.hpp"

using namespace qb;
using qb::testing::LogCapture;
namespace fs = std::filesystem;

namespace {

// Sends one raw request on a fresh connection and reads the answer until
// the server closes it.
std::string roundTrip(uint16_t port, const std::string& request) {
  // Any failure to make the socket yields an empty answer, which the callers' checks then reject.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A ten-second receive time-out ends the read loop even if the server never closes the
  // connection.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // The answer is read only after a connect and a send of the whole request. MSG_NOSIGNAL turns a
  // closed peer into an error instead of SIGPIPE.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // The loop stops when recv returns 0 because the server closed, or -1 on an error or the
    // time-out; bytes gathered before that are kept.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Any method goes. extra must hold whole header lines, each ending in CRLF. Connection: close
// makes the server close after answering, which ends roundTrip's read.
std::string get(uint16_t port, const std::string& method, const std::string& target, const std::string& extra = "") {
  return roundTrip(port,
                   method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n");
}

// Everything after the first blank line, taken raw with no chunked decoding; an answer without a
// head end gives an empty body.
std::string bodyOf(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

class FrameOnTheWire : public ::testing::Test {
 protected:
  // secret.txt sits beside the ui directory rather than in it, so the traversal cases can show it
  // is never served.
  void SetUp() override {
    scratchDir_ = std::make_unique<qbtest::ScratchDir>("qb-frame");
    scratch = scratchDir_->path();
    fs::create_directories(scratch / "ui" / "assets");
    std::ofstream(scratch / "ui" / "index.html") << "<p>ui</p>";
    std::ofstream(scratch / "ui" / "assets" / "app.js") << "0123456789";
    std::ofstream(scratch / "secret.txt") << "top secret";
    Options o;
    o.uiDir = (scratch / "ui").string();

    http::ServerConfig cfg;
    // Port 0 lets the system choose a free port, which is read back only after listen.
    cfg.addr = "127.0.0.1:0";
    server = std::make_unique<http::Server>(
        cfg, routeTable(qbtest::testRouteDeps({.options = std::make_shared<const Options>(o)})).handler);
    server->listen();
    port = server->port();
    serving = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    // serve runs until shutdown, so shutdown must come before join, or join would wait forever.
    // The server is dropped before the scratch directory it serves from.
    server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serving.join();
    server.reset();
    scratchDir_.reset();
  }

  // Captured from SetUp onward, so every request the tests send reaches these logs.
  LogCapture logs;
  fs::path scratch;
  std::unique_ptr<qbtest::ScratchDir> scratchDir_;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  uint16_t port = 0;
};

}  // namespace

TEST_F(FrameOnTheWire, AnswersWithTheirHeaders) {
  struct Case {
    std::string method, target, extra;
    std::string statusLine;
    std::vector<std::string> lines;  // header lines that must be present
    std::string body;
  };
  // 34 bytes including the trailing newline, which is why the health cases expect Content-Length:
  // 34.
  const std::string health = "{\"status\":\"ok\",\"version\":\"0.4.0\"}\n";
  for (const auto& c : std::vector<Case>{
           {"GET",
            "/health?x=1",
            "",
            "HTTP/1.1 200 OK",
            {"Content-Type: application/json", "X-Frame-Options: DENY", "Content-Length: 34"},
            health},
           {"HEAD", "/health", "", "HTTP/1.1 200 OK", {"Content-Length: 34"}, ""},
           {"GET",
            "//health",
            "",
            "HTTP/1.1 301 Moved Permanently",
            {"Location: /health"},
            "<a href=\"/health\">Moved Permanently</a>.\n\n"},
           {"POST",
            "/api/nothing",
            "Content-Length: 0\r\n",
            "HTTP/1.1 405 Method Not Allowed",
            {"Allow: GET, HEAD", "X-Content-Type-Options: nosniff"},
            "Method Not Allowed\n"},
           {"GET", "/settings/users", "", "HTTP/1.1 200 OK", {"Content-Type: text/html; charset=utf-8"}, "<p>ui</p>"},
           {"GET", "/%2e%2e/secret.txt", "", "HTTP/1.1 200 OK", {}, "<p>ui</p>"},
           {"GET", "/assets/%2e%2e/%2e%2e/secret.txt", "", "HTTP/1.1 404 Not Found", {}, "404 page not found\n"},
           {"GET",
            "/assets/app.js",
            "Range: bytes=2-4\r\n",
            "HTTP/1.1 206 Partial Content",
            {"Content-Range: bytes 2-4/10", "Content-Length: 3"},
            "234"},
           {"HEAD", "/assets/app.js", "", "HTTP/1.1 200 OK", {"Content-Length: 10"}, ""},
       }) {
    auto answer = get(port, c.method, c.target, c.extra);
    std::string where = c.method + " " + c.target;
    // The status line is whatever precedes the first CRLF.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << where << "\n" << answer;
    for (const auto& line : c.lines)
      EXPECT_NE(answer.find("\r\n" + line + "\r\n"), std::string::npos) << where << ": " << line;
    EXPECT_EQ(bodyOf(answer), c.body) << where;
  }
  // Every request but none of the live stream is logged once.
  EXPECT_EQ(logs.withMessage("request").size(), 9u);
}

TEST_F(FrameOnTheWire, RequestLineCarriesTheClientAddress) {
  get(port, "GET", "/health");
  auto lines = logs.withMessage("request");
  ASSERT_EQ(lines.size(), 1u);
  // bytes=34 is the length of the health body.
  EXPECT_NE(lines[0].find(" method=GET path=/health status=200 bytes=34 ms="), std::string::npos) << lines[0];
  // The ip field must end the line, followed directly by its newline.
  EXPECT_NE(lines[0].find(" ip=127.0.0.1\n"), std::string::npos) << lines[0];
}
