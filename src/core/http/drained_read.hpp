// A read buffer for a plain TCP socket that tells Asio's reactor when a read
// left the socket empty.
//
// Asio tries each read at once, before it waits for the socket to become
// readable, and it stops trying only after a read of 0 bytes. On an HTTP/1
// connection the next request is asked for right after an answer went out,
// when the peer has not even seen it: that first try always finds nothing,
// one system call per request for nothing. A read given a `DrainedBuffer`
// that leaves the socket empty reports it drained, as Asio's own reads do at
// end of stream and its writes when the socket takes less than offered; the
// next read on the socket then waits for the next readiness event. The
// kernel reports each arrival of data anew (Asio registers sockets
// edge-triggered), and every event lets reads try at once again, so nothing
// that arrives later is missed.
//
// Empty is what the kernel says with the read itself: a socket accepted from
// a listener given `reportBytesLeft` has every read carry the count of bytes
// it left behind (TCP_INQ, one control message, no further system call). A
// read can stop short with bytes still there: at an urgent (out-of-band)
// mark, which a read never crosses, and when the peer's end came with its
// last bytes (the count is then 1); such a read is not reported drained, so
// the next one goes at once. Without the count (a kernel older than 4.18, a
// listener not given it) a read shorter than its room counts as drained, and
// what waits behind an urgent mark waits for the next event; the buffer
// records whether the count came (`DrainedBuffer::told`).
//
// The buffer is an asio::mutable_buffer for every other purpose. The reactor
// side is a specialization of Asio's receive operation for this buffer type,
// written against the Asio of Boost 1.81 with its epoll reactor. With any
// other Asio the specialization is left out, the build says so, and a
// `DrainedBuffer` reads like a plain buffer; on Boost 1.81 a test fails when
// it is left out. The type and its specialization come in this one header, so
// every read that names the type sees both. For the server's own files only;
// the operation runs on the socket's I/O thread.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/version.hpp>

namespace qb::http::detail {

struct DrainedBuffer : boost::asio::mutable_buffer {
  // told, when given, is set after each read to whether the kernel said
  // what the read left behind; left, when given, to that count (-1 when
  // the kernel did not say). Both must outlive the read.
  explicit DrainedBuffer(boost::asio::mutable_buffer b, bool* told = nullptr, int* left = nullptr)
      : boost::asio::mutable_buffer(b), told(told), left(left) {}
  bool* told;
  int* left;
};

// Has the sockets accepted from the listener fd count what each read leaves
// behind (they inherit the option; no call per connection). False when the
// kernel has no such count: drained reads then go by their length.
inline bool reportBytesLeft(int listener) noexcept {
#ifdef TCP_INQ
  int on = 1;
  return ::setsockopt(listener, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
#else
  (void)listener;
  return false;
#endif
}

}  // namespace qb::http::detail

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/socket_base.hpp>  // the receive operation names it without including it
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<qb::http::detail::DrainedBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const qb::http::detail::DrainedBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  // Tells the specialization from Asio's own template (for the test).
  static constexpr bool reportsDrained = true;

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    iovec iov{o->buffers_.data(), o->buffers_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    ssize_t n;
    do {
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      msg.msg_flags = 0;
      n = ::recvmsg(o->socket_, &msg, o->flags_);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
    // As Asio's own receive: an error, or the end of the stream.
    o->bytes_transferred_ = n > 0 ? static_cast<size_t>(n) : 0;
    if (n < 0) o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
    else if (n == 0 && (o->state_ & socket_ops::stream_oriented) != 0) o->ec_ = boost::asio::error::eof;
    else o->ec_ = boost::system::error_code();
    int left = -1;  // unknown
#ifdef TCP_CM_INQ
    for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int)))
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
#endif
    if (o->buffers_.told) *o->buffers_.told = left >= 0;
    if (o->buffers_.left) *o->buffers_.left = left;
    if (n <= 0) return done_and_exhausted;
    if (left >= 0) return left > 0 ? done : done_and_exhausted;
    // Without the count: less than there was room for means nothing more
    // for now.
    return o->bytes_transferred_ < o->buffers_.size() ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  qb::http::detail::DrainedBuffer buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#else
#warning "drained_read.hpp: not the Asio it was written for (Boost 1.81, epoll): each request costs one more read"
#endif
