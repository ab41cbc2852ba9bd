// The drained read of the plain socket: in effect on the Boost it was
// written for, and reading on a loopback TCP socket like a plain buffer does
// (a short read, then bytes that arrive later, then a full one).
#include "core/http/drained_read.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/version.hpp>

namespace {

namespace asio = boost::asio;
using qb::http::detail::DrainedBuffer;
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

}  // namespace
