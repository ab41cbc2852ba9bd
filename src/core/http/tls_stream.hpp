// The server side of a TLS connection over a beast::tcp_stream, light while
// idle: OpenSSL reads and writes through a BIO of our own over this
// stream's buffers, so an idle connection holds no buffer at all (the SSL
// object gives its record buffers back, SSL_MODE_RELEASE_BUFFERS). A
// connection that has sent nothing holds no SSL object either: the
// hand-shake makes it once the first bytes have arrived.
//
// Incoming ciphertext is read into a small array inside the stream while
// the socket has nothing more waiting, else into a heap buffer sized from
// what is waiting, freed once the SSL object has taken all of it. Reads go
// through the tcp_stream, whose time-out bounds them, until the owner says
// that it bounds them itself (readsBoundByCaller); past the hand-shake they
// then go to the socket itself, where each read learns from the kernel
// what it left behind (no further call to size the next read) and one that
// emptied the socket lets the next wait for readiness without a system call
// (drained_read.hpp). Outgoing ciphertext is queued in a vector, sent at once as far
// as the socket takes it, the rest through the tcp_stream (its time-out
// bounds a stalled write), and released once written.
//
// One read and one write may be outstanding at once. Both run on the
// connection's one I/O thread and share the SSL object: each SSL call runs
// to its end synchronously; whatever any call produces (a read may produce
// output: session tickets, key updates, alerts) goes to the one outgoing
// queue; at most one socket write is in flight, and the operation that
// starts it writes until the queue is empty. Another operation that needs
// its output written waits until that is done. A failed socket write fails
// every later write.
//
// The queue is bounded: while more than kOutputBound bytes wait behind a
// write in flight, the SSL object is given no more input, so a read waits
// for the write to move rather than queue the answers to a peer's records
// (key updates) without end.
//
// closeNotify() is the close's own: it queues close_notify and makes one
// attempt to send it without blocking, so that every close announces
// itself when the socket has room. A close while a write is in flight
// (closeAfterWrite) queues close_notify behind that write's records and lets
// the write finish within a short bound before the socket closes, rather
// than cut a record and announce nothing.
//
// Errors are those of asio's ssl stream: an OpenSSL error in the ssl
// category, stream_truncated for a TCP end without close_notify, eof after
// close_notify, socket errors (the tcp_stream's time-out among them) as
// they come.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <cstdint>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "core/http/drained_read.hpp"

namespace qb::http::detail {

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using error_code = boost::system::error_code;

  // Plaintext encrypted by one write at most.
  static constexpr size_t kWriteMax = 64 * 1024;
  // Ciphertext read at once at most.
  static constexpr size_t kReadMax = 64 * 1024;
  // The array read into while the socket has nothing waiting.
  static constexpr size_t kSmallRead = 512;
  // What a connection holds below the plaintext while a record is half
  // received: OpenSSL's record buffer (a record and its overhead, given
  // back between records) and the SSL object. The request budget charges
  // it to a head that is still arriving, with the ciphertext read ahead
  // (ciphertextHeld).
  static constexpr size_t kReadingFootprint = 28 * 1024;
  // Output queued behind a write in flight past which the SSL object gets
  // no more input: a write's worth and one record.
  static constexpr size_t kOutputBound = kWriteMax + 16384 + 256;

  TlsStream(next_layer_type next, boost::asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  // Null until the hand-shake has had the peer's first bytes.
  SSL* native_handle() noexcept { return ssl_; }

  // From now on reads past the hand-shake go to the socket itself, which
  // the tcp_stream's time-out no longer bounds: for a caller that bounds
  // its reads by cancelling the socket's operations. On the stream's thread,
  // with no read in flight.
  void readsBoundByCaller() noexcept { socketReads_ = true; }

  // Ciphertext queued or being written, and the most there has been.
  size_t queuedBytes() const noexcept { return out_.size() + sending_.size(); }
  size_t queuedPeak() const noexcept { return queuedPeak_; }
  // Ciphertext read from the socket and not yet taken by the SSL object:
  // the heap buffer it waits in (the small array is the stream's own).
  size_t ciphertextHeld() const noexcept { return big_ ? bigSize_ : 0; }
  // Whether a read waits with input held back by the bound.
  bool inputHeldBack() const noexcept { return heldBack_; }

  // Whether a read can make progress without the socket: decrypted data or
  // ciphertext already here.
  bool inputPending() const noexcept;

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return start<void(error_code)>(Action::Handshake, nullptr, 0, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    return start<void(error_code, size_t)>(Action::Read, b.data(), b.size(), std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // Encrypted here, before the operation starts: the buffers need not
    // outlive this call's first step, and the bytes taken are known.
    error_code ec;
    size_t taken = encrypt(buffers, ec);
    return start<void(error_code, size_t)>(Action::Write, nullptr, taken, std::forward<Token>(token), ec);
  }

  // One read that does not wait: the plaintext one SSL read gives from
  // what is already here, 0 when it needs the peer's next bytes (then
  // async_read_some waits for them) or on an error (ec). Output the read
  // made (an alert, a key update's answer) is sent at once as far as the
  // socket takes it; what is left goes out with the next write. For a caller
  // with no read in flight, on the stream's thread; spares the trip through
  // the event loop that an operation takes.
  size_t readNow(void* data, size_t size, error_code& ec);

  // Encrypts buffers (kWriteMax at most) and hands the records to the
  // socket at once, without waiting: the plaintext taken, 0 while a write
  // is in flight or on an error (async_write_some then reports it). What the
  // socket did not take stays queued (queuedBytes) for the next
  // async_write_some, which may be given no buffer just to write it out. On
  // the stream's thread; the records are built in the thread's own buffer
  // and only what the socket does not take is kept by the stream.
  template <class ConstBuffers>
  size_t writeNow(const ConstBuffers& buffers) {
    if (writing_ || writeError_ || !ssl_) return 0;
    std::vector<unsigned char>& spare = spareOutput();
    const bool borrowed = out_.empty() && out_.capacity() == 0;
    if (borrowed) out_.swap(spare);
    error_code ec;
    const size_t taken = encrypt(buffers, ec);
    if (!out_.empty()) sendNow();
    if (borrowed && out_.empty()) {
      out_.swap(spare);
      if (spare.capacity() > kSpareKept) std::vector<unsigned char>().swap(spare);
    }
    return ec ? 0 : taken;
  }

  // Completes when a read can make progress without waiting for the peer
  // (inputPending), reading as a read does (through the tcp_stream, whose
  // time-out applies, unless readsBoundByCaller); the bytes read wait in
  // the stream's own buffer.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return start<void(error_code)>(Action::WaitReadable, nullptr, 0, std::forward<Token>(token));
  }

  // Sends close_notify and writes it out; the peer's is not waited for.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(error_code)>(Action::Shutdown, nullptr, 0, std::forward<Token>(token));
  }
  void shutdown(error_code& ec);

  // For a close: queues close_notify (once, after a hand-shake, unless the
  // connection failed or a write is in flight, whose records come first)
  // and sends what is queued with one write that does not block. What does
  // not fit is dropped: the socket closes next.
  void closeNotify() noexcept;

  // For a close while a write is in flight: queues close_notify behind what
  // is being written and closes the socket once all of it is written, or
  // after bound at the latest (cutting the write). Holds keep (what owns the
  // stream) until then. False, doing nothing, when no write is in flight or
  // the close is not to announce itself (see closeNotify): the caller closes
  // at once. On the stream's thread.
  bool closeAfterWrite(std::chrono::milliseconds bound, std::shared_ptr<void> keep);
  // While held, no close sends close_notify: for data that only the end of
  // the connection ends (an HTTP/1.0 body without a length), where
  // close_notify would vouch for data cut short.
  void withholdCloseNotify(bool held) noexcept { withheld_ = held; }

 private:
  enum class Action { Handshake, Read, Write, WaitReadable, Shutdown };
  // What an SSL call needs next.
  enum class Want {
    Done,        // complete the operation
    Input,       // read ciphertext, then call again
    Output,      // make sure the output goes out, then complete
    OutputRetry  // write the output out, then call again
  };

  template <class Buffers>
  size_t encrypt(const Buffers& buffers, error_code& ec) {
    // Small buffers (a head, a short body) are gathered into one record.
    std::array<unsigned char, 16384> stage;
    size_t staged = 0, taken = 0;
    // Room for the records at once (a record adds at most about 30 bytes
    // under TLS 1.3 and 1.2's AEAD ciphers; more only costs a reallocation).
    const size_t plain = std::min(boost::asio::buffer_size(buffers), kWriteMax);
    out_.reserve(out_.size() + plain + (plain / stage.size() + 1) * 64);
    auto flushStage = [&] {
      if (staged > 0 && !ec) writePlain(stage.data(), staged, ec);
      staged = 0;
    };
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      size_t n = std::min(b.size(), kWriteMax - taken);
      if (n == 0) {
        if (taken == kWriteMax) break;
        continue;
      }
      const auto* p = static_cast<const unsigned char*>(b.data());
      if (n <= stage.size() - staged) {
        std::memcpy(stage.data() + staged, p, n);
        staged += n;
      } else {
        size_t rest = n;
        if (staged > 0) {
          // Fill the record begun, then the rest goes on its own.
          size_t k = stage.size() - staged;
          std::memcpy(stage.data() + staged, p, k);
          staged += k;
          p += k;
          rest -= k;
          flushStage();
        }
        if (rest < stage.size()) {
          std::memcpy(stage.data(), p, rest);
          staged = rest;
        } else if (!ec) {
          writePlain(p, rest, ec);
        }
      }
      taken += n;
      if (ec) break;
    }
    flushStage();
    return ec ? 0 : taken;
  }
  void writePlain(const unsigned char* p, size_t n, error_code& ec);

  // One SSL call for the action; bytes is what a read gave.
  Want perform(Action a, void* data, size_t size, error_code& ec, size_t& bytes);
  // The buffer the next ciphertext read goes into: the small array unless
  // more is known to wait (the count the last read brought, else the
  // kernel's answer to FIONREAD).
  boost::asio::mutable_buffer inputSpace();
  // Sends what the queue holds without blocking, with no write in flight;
  // what the socket takes leaves the queue (emptied, it keeps its capacity),
  // a failure sets writeError_.
  void sendNow() noexcept;
  // The thread's buffer that writeNow builds records in; it keeps its
  // capacity up to kSpareKept between writes.
  static std::vector<unsigned char>& spareOutput() noexcept;
  static constexpr size_t kSpareKept = kWriteMax + 8 * 1024;
  // n bytes of ciphertext arrived in inputSpace(); ec is the read's error.
  void gotInput(size_t n, error_code& ec);
  void releaseInput();
  // Makes the SSL object; false (with ec) when it cannot be made.
  bool makeSsl(error_code& ec);
  // Whether a close may send close_notify: after a hand-shake, the
  // connection sound, none sent yet, nothing withheld, the socket open.
  bool mayCloseNotify() const noexcept;
  // The end of a close that waited for a write (closeAfterWrite).
  void closeSocket() noexcept;

  // The common operation: every action runs through it.
  template <class Signature>
  struct Op;

  template <class Signature, class Token>
  auto start(Action a, void* data, size_t size, Token&& token, error_code early = {}) {
    return boost::asio::async_compose<Token, Signature>(Op<Signature>{*this, a, data, size, early}, token, next_);
  }

  // The BIO's side.
  friend struct TlsBio;
  int bioRead(char* out, int len);
  int bioWrite(const char* in, int len);

  next_layer_type next_;
  SSL_CTX* ctx_;  // a reference of its own until the SSL object is made
  SSL* ssl_ = nullptr;
  bool failed_ = false;  // a fatal SSL error: no close_notify
  // Ciphertext not yet taken by the SSL object: a view into small_ or big_.
  const unsigned char* in_ = nullptr;
  size_t inLen_ = 0;
  std::unique_ptr<unsigned char[]> big_;
  size_t bigSize_ = 0;
  bool socketReads_ = false;  // readsBoundByCaller
  // What the last read on the socket left there, as the kernel said with it
  // (TCP_INQ); -1 when it did not say (the hand-shake's reads, an old
  // kernel).
  int left_ = -1;
  // Ciphertext produced and not yet handed to a socket write, and the bytes
  // being written.
  std::vector<unsigned char> out_;
  std::vector<unsigned char> sending_;
  bool writing_ = false;
  size_t queuedPeak_ = 0;
  bool heldBack_ = false;
  bool withheld_ = false;  // withholdCloseNotify
  // Made by a close that waits for the write in flight (closeAfterWrite);
  // fires at its bound.
  std::unique_ptr<boost::asio::steady_timer> closing_;
  error_code writeError_;              // sticky
  boost::asio::steady_timer flushed_;  // cancelled when a socket write ends
  std::array<unsigned char, kSmallRead> small_;
};

template <class Signature>
struct TlsStream::Op {
  TlsStream& s;
  Action action;
  void* data;
  size_t size;  // the read buffer's size; the bytes taken by a write
  error_code ec;
  size_t bytes = 0;
  enum class State { Start, Writing, Waiting, Throttled, Reading, Posted } state = State::Start;
  bool retryAfterFlush = false;
  bool mustWait = false;   // the operation's output must be written before it completes
  bool suspended = false;  // it has waited once: no longer inside the initiating call

  template <class Self>
  void operator()(Self& self, error_code e = {}, size_t n = 0) {
    if (state != State::Start) suspended = true;
    switch (state) {
      case State::Posted: return finish(self);
      case State::Start:
        if (action == Action::Write) {
          // Encrypted at the start; an error still lets an alert out.
          bytes = size;
          mustWait = true;
          return flush(self);
        }
        return run(self);
      case State::Writing: return written(self, e);
      case State::Waiting: return flush(self);
      case State::Throttled:
        // The write that held the input back has ended.
        s.heldBack_ = false;
        if (s.writeError_) {
          if (!ec) ec = s.writeError_;
          return finish(self);
        }
        return run(self);
      case State::Reading:
        s.gotInput(n, e);
        if (e) {
          ec = e;
          return finish(self);
        }
        return run(self);
    }
  }

  template <class Self>
  void run(Self& self) {
    // A read's output (a ticket, a key update) need only be on its way: a
    // write in flight takes it, and the read goes on.
    mustWait = action == Action::Handshake || action == Action::Shutdown;
    switch (s.perform(action, data, size, ec, bytes)) {
      case Want::Done: return finish(self);
      case Want::Output: retryAfterFlush = false; return flush(self);
      case Want::OutputRetry: retryAfterFlush = true; return flush(self);
      case Want::Input:
        if (!s.out_.empty() && !s.writing_) {
          // What the call wrote (a hand-shake flight) goes out before the
          // peer's answer is awaited.
          retryAfterFlush = true;
          return flush(self);
        }
        if (s.inLen_ > 0) {
          // Input held back while the queue is over its bound (bioRead):
          // taken once the write in flight has drained the queue.
          state = State::Throttled;
          s.heldBack_ = true;
          s.flushed_.async_wait(std::move(self));
          return;
        }
        state = State::Reading;
        if (action == Action::Handshake || !s.socketReads_) {
          // Through the tcp_stream: its time-out bounds the read.
          s.next_.async_read_some(s.inputSpace(), std::move(self));
          return;
        }
        // On the socket itself: the kernel says with each read what it left
        // (sizing the next one without asking), and a read that emptied the
        // socket lets the next wait for readiness without a system call
        // (drained_read.hpp).
        // Sized from what the last read left, before this one says anew.
        const boost::asio::mutable_buffer room = s.inputSpace();
        s.left_ = -1;
        s.next_.socket().async_read_some(DrainedBuffer(room, nullptr, &s.left_), std::move(self));
        return;
    }
  }

  // Makes sure the queued output is written; continues with the call or
  // completes.
  template <class Self>
  void flush(Self& self) {
    if (s.writing_) {
      if (!mustWait) return after(self);  // the write in flight takes it
      state = State::Waiting;
      s.flushed_.async_wait(std::move(self));
      return;
    }
    if (s.writeError_) {
      if (!ec) ec = s.writeError_;
      return finish(self);
    }
    if (s.out_.empty()) return after(self);
    // What the socket takes at once needs no write operation (most answers
    // and every flight of a hand-shake); the rest is written as before.
    s.sendNow();
    if (s.writeError_) {
      if (!ec) ec = s.writeError_;
      return finish(self);
    }
    if (s.out_.empty()) {
      s.out_.shrink_to_fit();
      return after(self);
    }
    s.writing_ = true;
    s.sending_.swap(s.out_);
    state = State::Writing;
    boost::asio::async_write(s.next_, boost::asio::buffer(s.sending_), std::move(self));
  }

  template <class Self>
  void written(Self& self, error_code e) {
    s.sending_.clear();
    s.sending_.shrink_to_fit();
    if (!e && !s.out_.empty()) {
      // Queued meanwhile: the writer writes until nothing is left.
      s.sending_.swap(s.out_);
      boost::asio::async_write(s.next_, boost::asio::buffer(s.sending_), std::move(self));
      return;
    }
    s.writing_ = false;
    if (e) s.writeError_ = e;
    s.flushed_.cancel();
    // A close waited for this write (close_notify was its last record).
    if (s.closing_) s.closeSocket();
    if (e) {
      if (!ec) ec = e;
      return finish(self);
    }
    after(self);
  }

  template <class Self>
  void after(Self& self) {
    if (retryAfterFlush && !ec) {
      retryAfterFlush = false;
      return run(self);
    }
    finish(self);
  }

  template <class Self>
  void finish(Self& self) {
    if (!suspended) {
      // Never complete inside the initiating call.
      state = State::Posted;
      boost::asio::post(s.get_executor(), std::move(self));
      return;
    }
    if constexpr (std::is_same_v<Signature, void(error_code)>) self.complete(ec);
    else self.complete(ec, ec ? 0 : bytes);
  }
};

// The server's floor over whatever the host's configuration allows: TLS 1.2
// at least, and over TLS 1.2 the AEAD suites with forward secrecy only.
// Throws std::runtime_error when OpenSSL refuses it.
void setProtocolFloor(SSL_CTX* ctx);

// The websocket's close: close_notify, then what Beast does for a TCP
// stream (found by argument-dependent lookup).
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

namespace tls_detail {

struct TeardownOp {
  TlsStream& s;
  boost::beast::role_type role;
  int step = 0;
  boost::system::error_code first;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    switch (step++) {
      case 0: s.async_shutdown(std::move(self)); return;
      case 1: {
        first = ec;
        using boost::beast::websocket::async_teardown;
        async_teardown(role, s.next_layer(), std::move(self));
        return;
      }
      default: self.complete(first ? first : ec);
    }
  }
};

}  // namespace tls_detail

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
      tls_detail::TeardownOp{stream, role, 0, {}}, handler, stream);
}

}  // namespace qb::http::detail
