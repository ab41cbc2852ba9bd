// The TLS stream's SSL calls and its BIO (tls_stream.hpp).
#include "core/http/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

#include <stdexcept>

#include <boost/asio/ssl/error.hpp>

namespace qb::http::detail {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

error_code sslError(unsigned long e) { return error_code(static_cast<int>(e), asio::error::get_ssl_category()); }

}  // namespace

// A source/sink BIO over the stream's buffers: reads take from the view of
// ciphertext that arrived, writes append to the outgoing queue.
struct TlsBio {
  // The method table is built once per process (a function-local static, initialised
  // thread-safely) and never freed, and every stream's BIO shares it; if BIO_meth_new fails, the
  // first BIO creation throws.
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qb tls stream");
      if (!bm) throw std::runtime_error("tls: BIO_meth_new failed");
      BIO_meth_set_write(bm, &TlsBio::write);
      BIO_meth_set_read(bm, &TlsBio::read);
      BIO_meth_set_ctrl(bm, &TlsBio::ctrl);
      BIO_meth_set_create(bm, &TlsBio::create);
      return bm;
    }();
    return m;
  }
  // The BIO's data is the TlsStream that owns it, attached by makeSsl before the SSL object ever
  // calls read or write.
  static TlsStream* stream(BIO* b) { return static_cast<TlsStream*>(BIO_get_data(b)); }
  // Marks the BIO ready at once; there is nothing to allocate, since the stream pointer is
  // attached afterwards.
  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  // When bioRead gives nothing (no ciphertext yet, or input held back by the output bound), this
  // returns -1 with the retry flag set, so the SSL call fails with SSL_ERROR_WANT_READ rather than
  // seeing end of stream; perform turns that into Want::Input.
  static int read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    int n = stream(b)->bioRead(out, len);
    if (n <= 0) BIO_set_retry_read(b);
    return n > 0 ? n : -1;
  }
  // bioWrite always takes the whole length into out_, so OpenSSL never sees a short or retried
  // write; back-pressure is left to the Op and the output bound.
  static int write(BIO* b, const char* in, int len) {
    BIO_clear_retry_flags(b);
    return stream(b)->bioWrite(in, len);
  }
  // BIO_CTRL_PENDING reports the ciphertext still waiting in in_; any command not listed returns
  // 0, which means unsupported.
  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_PENDING: return static_cast<long>(stream(b)->inLen_);
      case BIO_CTRL_WPENDING: return 0;
      default: return 0;
    }
  }
};

// The context is held by its raw handle with its own reference, so the asio context may go away
// before the stream does; flushed_ expires never, so a wait on it ends only when cancelled.
TlsStream::TlsStream(next_layer_type next, asio::ssl::context& ctx)
    : next_(std::move(next)),
      ctx_(ctx.native_handle()),
      flushed_(next_.get_executor(), asio::steady_timer::time_point::max()) {
  SSL_CTX_up_ref(ctx_);
}

// ctx_ is non-null only while makeSsl has not succeeded; after that, the SSL object's reference is
// released with the SSL object itself.
TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Called by perform on the first hand-shake step that has bytes in hand; on failure ssl_ stays
// null and nothing else is left allocated.
bool TlsStream::makeSsl(error_code& ec) {
  SSL* ssl = SSL_new(ctx_);
  BIO* bio = ssl ? BIO_new(TlsBio::method()) : nullptr;
  if (!bio) {
    unsigned long e = ERR_get_error();
    ec = e ? sslError(e) : error_code(asio::error::no_memory);
    if (ssl) SSL_free(ssl);
    failed_ = true;
    return false;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);  // one reference, owned by the SSL object
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // A write never needs a read once the hand-shake is done.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  // Server role: the hand-shake begins by waiting for the peer's ClientHello.
  SSL_set_accept_state(ssl);
  ssl_ = ssl;
  SSL_CTX_free(ctx_);  // the SSL object holds its own reference
  ctx_ = nullptr;
  return true;
}

// SSL_pending counts plaintext already decrypted from a record, so a read can succeed even when
// in_ is empty.
bool TlsStream::inputPending() const noexcept { return inLen_ > 0 || (ssl_ && SSL_pending(ssl_) > 0); }

// Reached only through TlsBio::read. For example, with 300 bytes held and OpenSSL asking for a
// 5-byte record header, it copies 5, advances in_, and 295 remain.
int TlsStream::bioRead(char* out, int len) {
  // Over the bound, the peer's next records wait (the read op waits for
  // the write in flight).
  if (inLen_ == 0 || len <= 0 || out_.size() > kOutputBound) return 0;
  size_t n = std::min(inLen_, static_cast<size_t>(len));
  std::memcpy(out, in_, n);
  in_ += n;
  inLen_ -= n;
  return static_cast<int>(n);
}

// queuedPeak_ tracks the high-water mark of out_ and sending_ together.
int TlsStream::bioWrite(const char* in, int len) {
  if (len <= 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  out_.insert(out_.end(), p, p + len);
  queuedPeak_ = std::max(queuedPeak_, out_.size() + sending_.size());
  return len;
}

// Frees the heap buffer only once the SSL object has consumed every byte; the small array is never
// freed.
void TlsStream::releaseInput() {
  if (inLen_ == 0 && big_) {
    big_.reset();
    bigSize_ = 0;
    in_ = nullptr;
  }
}

// Called only with in_ empty (run checks inLen_ first), because it drops big_. For example,
// FIONREAD saying 400 uses small_ (512 bytes), 3000 gives a 3000-byte heap buffer, and 100 KiB is
// capped at kReadMax. A failed query falls back to small_.
asio::mutable_buffer TlsStream::inputSpace() {
  error_code ec;
  size_t avail = 0;
  if (left_ >= 0) avail = static_cast<size_t>(left_);
  else avail = next_.socket().available(ec);
  if (ec || avail <= small_.size()) {
    big_.reset();
    bigSize_ = 0;
    return asio::buffer(small_);
  }
  bigSize_ = std::min(avail, kReadMax);
  big_ = std::make_unique_for_overwrite<unsigned char[]>(bigSize_);
  return asio::buffer(big_.get(), bigSize_);
}

// When n > 0, a non-null big_ means inputSpace chose the heap buffer. A zero-byte read with eof
// before the peer's close_notify becomes stream_truncated, and after it stays eof.
void TlsStream::gotInput(size_t n, error_code& ec) {
  if (n > 0) {
    in_ = big_ ? big_.get() : small_.data();
    inLen_ = n;
    return;
  }
  releaseInput();
  if (ec == asio::error::eof && (!ssl_ || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0))
    ec = asio::ssl::error::stream_truncated;
}

// Sends on the raw descriptor; MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and
// EINTR is retried. For example, with 10000 bytes queued and 4096 sent, rest is 5904 and the first
// 4096 are erased.
void TlsStream::sendNow() noexcept {
  ssize_t n;
  do n = ::send(next_.socket().native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A full socket is for the write operation to wait on.
    if (errno != EAGAIN && errno != EWOULDBLOCK) writeError_ = error_code(errno, asio::error::get_system_category());
    return;
  }
  // Taken in part, the socket is full: the rest waits for room.
  const size_t rest = out_.size() - static_cast<size_t>(n);
  // If nothing was sent (n == 0), rest equals the size and the queue stays as it is.
  if (rest == 0) out_.clear();
  else if (rest < out_.size()) out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_.size() - rest));
}

// There is one buffer per thread, shared by every stream on it; writeNow lends it only to a stream
// whose out_ has no capacity.
std::vector<unsigned char>& TlsStream::spareOutput() noexcept {
  thread_local std::vector<unsigned char> spare;
  return spare;
}

// Returns 0 both when more input is needed and on error, so callers must check ec. OutputRetry is
// a read that wrote output but still wants input, so it also returns 0.
size_t TlsStream::readNow(void* data, size_t size, error_code& ec) {
  if (size == 0 || !ssl_ || !inputPending()) return 0;
  size_t bytes = 0;
  const Want w = perform(Action::Read, data, size, ec, bytes);
  if (w == Want::Output || w == Want::OutputRetry) {
    if (!writing_ && !writeError_) sendNow();
    // Gives the capacity back so an idle connection holds no output buffer.
    if (out_.empty()) out_.shrink_to_fit();
  }
  if (ec || w == Want::Input || w == Want::OutputRetry) return 0;
  return bytes;
}

// Succeeds only when SSL_write_ex took all n bytes; any other outcome is classified by
// SSL_get_error, and SSL or system errors set failed_ so that no close_notify follows.
void TlsStream::writePlain(const unsigned char* p, size_t n, error_code& ec) {
  if (writeError_) {
    ec = writeError_;
    return;
  }
  if (!ssl_) {  // nothing is written before the hand-shake
    ec = asio::ssl::error::unexpected_result;
    return;
  }
  // Clears the thread's error queue so that ERR_get_error below reports this call's error, not one
  // left over.
  ERR_clear_error();
  size_t written = 0;
  if (SSL_write_ex(ssl_, p, n, &written) == 1 && written == n) return;
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_SSL:
      failed_ = true;
      ec = sslError(ERR_get_error());
      break;
    case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; break;
    case SSL_ERROR_SYSCALL: {
      failed_ = true;
      unsigned long e = ERR_get_error();
      ec = e ? sslError(e) : error_code(asio::ssl::error::unspecified_system_error);
      break;
    }
    default: ec = asio::ssl::error::unexpected_result; break;  // a write that wants a read
  }
}

// Runs one SSL step, and the Op loops on the Want it returns; output is detected by comparing
// out_'s size before and after. For example, a hand-shake with no bytes yet returns Input without
// making the SSL object; once a ClientHello arrives, SSL_do_handshake queues the server's flight
// and wants a read, giving OutputRetry.
TlsStream::Want TlsStream::perform(Action a, void* data, size_t size, error_code& ec, size_t& bytes) {
  if (a == Action::WaitReadable) return inputPending() ? Want::Done : Want::Input;
  if (a == Action::Read && size == 0) return Want::Done;
  if (!ssl_) {
    // The first bytes decide: no SSL object for a connection that sends
    // nothing.
    if (a != Action::Handshake) {
      ec = asio::ssl::error::unexpected_result;
      return Want::Done;
    }
    if (inLen_ == 0) return Want::Input;
    if (!makeSsl(ec)) return Want::Done;
  }
  const size_t before = out_.size();
  ERR_clear_error();
  int result = 0;
  size_t got = 0;
  switch (a) {
    case Action::Handshake: result = SSL_do_handshake(ssl_); break;
    case Action::Read: result = SSL_read_ex(ssl_, data, size, &got); break;
    case Action::Shutdown:
      result = SSL_shutdown(ssl_);
      if (result == 0) result = 1;  // close_notify sent; the peer's is not awaited
      break;
    default: break;
  }
  const int err = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
  const bool wrote = out_.size() > before;
  // Releases input after every call, so the heap buffer goes as soon as it has been consumed.
  releaseInput();
  switch (err) {
    case SSL_ERROR_NONE: bytes = got; return wrote ? Want::Output : Want::Done;
    case SSL_ERROR_WANT_READ: return wrote ? Want::OutputRetry : Want::Input;
    case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; break;
    case SSL_ERROR_SSL:
      failed_ = true;
      ec = sslError(ERR_get_error());
      break;
    case SSL_ERROR_SYSCALL: {
      failed_ = true;
      unsigned long e = ERR_get_error();
      ec = e ? sslError(e) : error_code(asio::ssl::error::unspecified_system_error);
      break;
    }
    default: ec = asio::ssl::error::unexpected_result; break;
  }
  // An alert the call wrote still goes out.
  return wrote ? Want::Output : Want::Done;
}

// Queues close_notify and writes it with a blocking asio::write, unless an async write owns the
// socket, which then takes the queue; an SSL_shutdown error takes precedence over a socket error.
void TlsStream::shutdown(error_code& ec) {
  if (!ssl_) return;
  ERR_clear_error();
  if (SSL_shutdown(ssl_) < 0) {
    unsigned long e = ERR_get_error();
    ec = e ? sslError(e) : error_code(asio::ssl::error::unspecified_system_error);
  }
  if (writing_ || out_.empty()) return;
  error_code wec;
  asio::write(next_.socket(), asio::buffer(out_), wec);
  out_.clear();
  out_.shrink_to_fit();
  if (wec && !ec) ec = wec;
}

void setProtocolFloor(SSL_CTX* ctx) {
  // Whatever the host's OpenSSL configuration allows: TLS 1.2 at least, and
  // over 1.2 the AEAD suites with forward secrecy only. TLS 1.3's suites
  // are the library's.
  static constexpr const char* kSuites12 =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
  // Only raises the minimum; a floor already at TLS 1.2 or higher is left as configured.
  if (SSL_CTX_get_min_proto_version(ctx) < TLS1_2_VERSION && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    throw std::runtime_error("tls: cannot set the protocol floor");
  if (SSL_CTX_set_cipher_list(ctx, kSuites12) != 1) {
    ERR_clear_error();
    throw std::runtime_error("tls: cannot set the cipher suites");
  }
}

// The SSL_SENT_SHUTDOWN test limits close_notify to one per connection.
bool TlsStream::mayCloseNotify() const noexcept {
  return ssl_ && !failed_ && !withheld_ && !writeError_ && SSL_is_init_finished(ssl_) &&
         (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0 && next_.socket().is_open();
}

// Makes a single non-blocking attempt and does not record a partial send; the queue is cleared
// either way, and the error queue is emptied around SSL_shutdown so no later call sees its errors.
void TlsStream::closeNotify() noexcept {
  if (writing_ || !mayCloseNotify()) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  if (!out_.empty())
    (void)::send(next_.socket().native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  out_.clear();
  out_.shrink_to_fit();
}

// close_notify lands in out_, which written() sends after the current bytes, then calls
// closeSocket, cancelling the timer. If the timer fires first, the socket closes under the write,
// and keep, held by the handler, keeps the stream alive until then.
bool TlsStream::closeAfterWrite(std::chrono::milliseconds bound, std::shared_ptr<void> keep) {
  if (closing_) return true;
  if (!writing_ || !mayCloseNotify()) return false;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // into the queue, which the write in flight empties before it ends
  ERR_clear_error();
  closing_ = std::make_unique<asio::steady_timer>(next_.get_executor(), bound);
  closing_->async_wait([this, keep = std::move(keep)](const error_code& ec) {
    if (!ec) closeSocket();  // the write did not finish in time
  });
  return true;
}

// Shutdown errors are ignored; cancelling closing_ makes its pending handler see
// operation_aborted, so it does not close again.
void TlsStream::closeSocket() noexcept {
  error_code ec;
  next_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  next_.close();
  if (closing_) closing_->cancel();
}

// The TLS shutdown's error takes precedence: when ec is already set, the TCP teardown reports into
// ec2, which is discarded.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
  stream.shutdown(ec);
  using boost::beast::websocket::teardown;
  boost::system::error_code ec2;
  teardown(role, stream.next_layer(), ec ? ec2 : ec);
}

}  // namespace qb::http::detail
