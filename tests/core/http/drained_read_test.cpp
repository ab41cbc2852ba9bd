// The drained read of the plain socket: in effect on the Boost it was
// written for, reading on a loopback TCP socket like a plain buffer does (a
// short read, then bytes that arrive later, then a full one), and reading on
// at once where a read stopped short of what the socket held.
#include "core/http/drained_read.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/version.hpp>

namespace {

namespace asio = boost::asio;
using qb::http::detail::DrainedBuffer;
using qb::http::detail::reportBytesLeft;
using tcp = asio::ip::tcp;

template <class Buffer>
constexpr bool hasDrainedOp = requires {
  asio::detail::reactive_socket_recv_op_base<Buffer>::reportsDrained;
};

TEST(DrainedRead, IsInEffectOnTheBoostItWasWrittenFor) {
#if BOOST_VERSION == 108100
  EXPECT_TRUE(hasDrainedOp<DrainedBuffer>) << "Boost 1.81 without the epoll reactor as default: reads fall back";
#else
  GTEST_SKIP() << "Boost " << BOOST_LIB_VERSION << ": the drained read is left out (the build warns)";
#endif
  EXPECT_FALSE(hasDrainedOp<asio::mutable_buffer>);
}

TEST(DrainedRead, ReadsWhatArrivesAfterAShortRead) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io), socket(io);
  peer.connect(acceptor.local_endpoint());
  acceptor.accept(socket);

  char room[8];
  std::string got;
  auto readInto = [&](auto next) {
    socket.async_read_some(DrainedBuffer(asio::buffer(room)), [&, next](boost::system::error_code ec, size_t n) {
      ASSERT_FALSE(ec) << ec.message();
      got.append(room, n);
      got += '|';
      next();
    });
  };
  asio::write(peer, asio::buffer(std::string_view("ab")));
  // "ab" leaves the socket drained; "cd" comes only after that read; the
  // eight bytes that follow fill the buffer, so the next read goes at once.
  readInto([&] {
    asio::write(peer, asio::buffer(std::string_view("cd")));
    readInto([&] {
      asio::write(peer, asio::buffer(std::string_view("0123456789")));
      readInto([&] { readInto([] {}); });
    });
  });
  io.run_for(std::chrono::seconds(60));  // a guard against a read that never ends, not a time limit
  EXPECT_EQ(got, "ab|cd|01234567|89|");
}

// A read stops short of what the socket holds at an urgent mark (which no
// read crosses) and before an end that came with the last bytes. Told so by
// the kernel, it leaves the next read free to go at once: no readiness event
// is left to wake it. Everything is sent first, and a wait takes the one
// event before the reads.
TEST(DrainedRead, ReadsOnAtOnceWhereAReadStoppedShort) {
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> send;
    std::string want;
  };
  const std::vector<Case> cases{
      {"past an urgent mark",
       [](tcp::socket& peer) {
         asio::write(peer, asio::buffer(std::string_view("ab")));
         ASSERT_EQ(::send(peer.native_handle(), "!", 1, MSG_OOB), 1);
         asio::write(peer, asio::buffer(std::string_view("cd")));
       },
       "ab|cd|"},
      {"the end after the last bytes",
       [](tcp::socket& peer) {
         asio::write(peer, asio::buffer(std::string_view("ab")));
         peer.shutdown(tcp::socket::shutdown_send);
       },
       "ab|end|"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(reportBytesLeft(acceptor.native_handle())) << c.name;
    tcp::socket peer(io), socket(io);
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(socket);
    c.send(peer);

    char room[8];
    std::string got;
    bool told = false;
    auto readInto = [&](auto next) {
      socket.async_read_some(DrainedBuffer(asio::buffer(room), &told),
                             [&, next](boost::system::error_code ec, size_t n) {
                               got.append(room, n);
                               got += ec == asio::error::eof ? "end|" : ec ? ec.message() + "|" : "|";
                               next();
                             });
    };
    socket.async_wait(tcp::socket::wait_read, [&](boost::system::error_code) {
      readInto([&] {
        EXPECT_TRUE(told) << c.name;
        readInto([] {});
      });
    });
    io.run_for(std::chrono::seconds(60));  // a guard against a read that never ends, not a time limit
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
