// A read buffer for a plain TCP socket that tells Asio's reactor when a read
// left the socket empty.
//
// Asio tries each read at once, before it waits for the socket to become
// readable, and it stops trying only after a read of 0 bytes. On an HTTP/1
// connection the next request is asked for right after an answer went out,
// when the peer has not even seen it: that first try always finds nothing,
// one system call per request for nothing. A read given a `DrainedBuffer`
// that returns fewer bytes than it had room for reports the socket drained,
// as Asio's own reads do at end of stream and its writes when the socket
// takes less than offered; the next read on the socket then waits for the
// next readiness event. The kernel reports each arrival of data anew (Asio
// registers sockets edge-triggered), and every event lets reads try at once
// again, so nothing that arrives later is missed.
//
// The buffer is an asio::mutable_buffer for every other purpose. The reactor
// side is a specialization of Asio's receive operation for this buffer type,
// written against the Asio of Boost 1.81 with its epoll reactor. With any
// other Asio the specialization is left out, the build says so, and a
// `DrainedBuffer` reads like a plain buffer; on Boost 1.81 a test fails when
// it is left out. The type and its specialization come in this one header, so
// every read that names the type sees both. For the server's own files only.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/version.hpp>

namespace qb::http::detail {

struct DrainedBuffer : boost::asio::mutable_buffer {
  explicit DrainedBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};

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
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.data(), o->buffers_.size(), o->flags_,
                                        (o->state_ & socket_ops::stream_oriented) != 0, o->ec_, o->bytes_transferred_))
      return not_done;
    // Less than there was room for (an error and the end of the stream
    // included): the socket holds nothing more for now.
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
