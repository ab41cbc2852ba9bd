// The HTTP/1 side of a connection: the request loop with its time-outs, one
// request at a time. Each turn reads like the protocol: wait for the next
// request, read its head, read its body, build the agent's Request, hand it
// to the dispatch, write the answer. A request the server refuses itself
// (bad syntax, fields too large, an unknown expectation) is answered here
// and ends the connection. The websocket take-over starts from here
// (ws_conn.cpp), on the handler's thread.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/base/blocking.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/http/drained_read.hpp"
#include "core/http/http1_head.hpp"
#include "core/http/server_internal.hpp"

namespace qb::http::detail {

namespace {

namespace bhttp = beast::http;

// How long unread input is drained before closing after an error answer, so
// that the peer sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The most one write step hands to the stream: the stall time-out counts
// per step.
constexpr size_t kWriteSlice = 64 * 1024;

// What HTTP/1 keeps of a connection between and during its requests, beside
// what every protocol's connection has (Conn). Made by serveRequests and
// held by its frame, by the completion of a handler on the pool and by the
// peer watch; timers and streamed pieces know it only weakly. It holds the
// connection, which does not know it: no cycle. A websocket takes the
// connection over, not the session, which ends with the request loop.
template <class Stream>
struct Http1Session final : StreamSource, std::enable_shared_from_this<Http1Session<Stream>> {
  explicit Http1Session(std::shared_ptr<Conn<Stream>> conn) : c(std::move(conn)), wake(c->ex), reads(c->ex) {}

  // A streamed answer's queue: each piece wakes the loop, which pops what
  // is there. Its charge is the connection's part of the answer budget.
  std::shared_ptr<wire::PieceQueue> pieceQueue(Exchange&) override {
    return std::make_shared<wire::PieceQueue>(
        kStreamQueued,
        [ws = this->weak_from_this(), ex = c->ex] {
          asio::post(ex, [ws] {
            if (auto s = ws.lock()) s->wake.cancel();
          });
        },
        std::make_shared<AnswerCharge>(c->core->answers.get(), answers));
  }

  const std::shared_ptr<Conn<Stream>> c;
  // What the connection's answers hold of the answer budget.
  const std::shared_ptr<AnswerBudget::Account> answers = c->core->answers->account();
  // What was read and not yet parsed.
  beast::flat_buffer buffer;
  // The answers' heads are rendered here, kept from one answer to the next;
  // over TLS only a head too long for the thread's string (prepareAnswer).
  std::string answerHead;
  // Waited on while a handler runs on the pool; its completion cancels it.
  asio::steady_timer wake;
  // Every read of a request, from the wait for its first bytes to the end
  // of its body, ends by readBy (ReadDeadline). Its one timer is moved only
  // when it would fire too late, so a connection that keeps busy arms none
  // per request.
  asio::steady_timer reads;
  Clock::time_point readBy;
  bool reading = false;
  bool readsArmed = false;
  // The client has sent its last byte (a half-close): the answer to the
  // request in hand is the connection's last.
  bool peerEnded = false;
};

std::string ownAnswer(int status, std::string_view body) {
  return wire::renderOwn(status, "text/plain; charset=utf-8", body, std::chrono::system_clock::now());
}

// Hands a plain connection's socket what it takes at once, without
// waiting; the bytes taken. A write the socket takes whole needs no timer
// and no trip through the event loop; what is left, or a failure, goes the
// usual way.
template <class Buffers>
size_t writeNow(Conn<PlainStream>& c, const Buffers& bufs) {
  std::array<iovec, 8> iov;
  size_t n = 0;
  for (auto b : beast::buffers_range_ref(bufs)) {
    if (b.size() == 0) continue;
    if (n == iov.size()) break;
    iov[n++] = {const_cast<void*>(b.data()), b.size()};
  }
  if (n == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  ssize_t sent = ::sendmsg(c.lowest().socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<size_t>(sent) : 0;
}

// Writes bufs step by step, bounded by the stall time-out from when the
// answer last moved a floor's worth (ConnBase::wrote): an answer that keeps
// moving is never cut, one that stops or trickles ends the connection.
// False when the write failed.
template <class Stream, class Buffers>
asio::awaitable<bool> writeMoving(Conn<Stream>& c, const Buffers& bufs) {
  beast::buffers_suffix<Buffers> rest(bufs);
  bool ok = true;
  size_t taken = 0;
  // Over TLS, records the socket did not take whole wait in the stream's
  // queue for a write given no buffer.
  bool queued = false;
  if constexpr (!kTls<Stream>) {
    // Taken whole: the answer never waited, so it never stalled.
    if ((taken = writeNow(c, rest)) != 0) {
      rest.consume(taken);
      if (beast::buffer_bytes(rest) == 0) {
        c.lowest().expires_never();
        co_return true;
      }
    }
  } else {
    taken = c.stream.writeNow(beast::buffers_prefix(kWriteSlice, rest));
    rest.consume(taken);
    queued = c.stream.queuedBytes() > 0;
    if (beast::buffer_bytes(rest) == 0 && !queued) {
      c.lowest().expires_never();
      co_return true;
    }
  }
  c.writeStarted();
  c.wrote(taken);
  while (beast::buffer_bytes(rest) > 0 || std::exchange(queued, false)) {
    c.lowest().expires_at(c.stallDeadline());
    auto [ec, n] = co_await c.stream.async_write_some(beast::buffers_prefix(kWriteSlice, rest), kTuple);
    if (ec) {
      if (ec == beast::error::timeout) log::info("http: answer to " + c.remote + " stalled; closing the connection");
      ok = false;
      break;
    }
    rest.consume(n);
    c.wrote(n);
  }
  c.writeDone();
  c.lowest().expires_never();
  co_return ok;
}

// Writes an answer of the server's own, lets the peer finish sending for a
// moment (so that it reads the answer rather than a reset) and closes.
template <class Stream>
asio::awaitable<void> answerAndClose(std::shared_ptr<Conn<Stream>> c, std::string out) {
  const std::array<asio::const_buffer, 1> bufs{asio::buffer(out)};
  auto writing = writeMoving(*c, bufs);
  if (co_await std::move(writing)) {
    c->shutdownSend();
    c->lowest().expires_after(kLingerTime);
    std::vector<char> scratch(16384);
    for (;;) {
      auto [rec, n] = co_await c->lowest().async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
    }
  }
  c->closeNow();
}

// The most a chunk's size line may take, its extensions included (as Go's
// reader bounds it): a longer one is refused.
constexpr size_t kChunkLine = 4096;

// Reads one request into plain strings. Beast's own field container holds
// no field longer than 64 KiB (it throws), so the header block is kept here
// instead, as large as the header limit lets it be.
//
// What it keeps is charged to lease where it is taken: each field with the
// slot it takes in fields, and the body by its storage (a declared length
// reserved once, exactly; a chunked body doubling up to maxBody).
//
// The framing is checked as RFC 9112 has it: a Transfer-Encoding must end
// in chunked, applied once (else 400); a coding before it is one this
// server does not know (501); a chunk's size line is at most kChunkLine.
// Trailer fields are read and dropped: nothing reads them, and they never
// join the header fields (no credentials, Host or forwarding address comes
// from them); with the head they are at most the header limit.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  using Field = std::pair<std::string, std::string>;
  explicit RequestReader(size_t maxBodyBytes) : maxBody(maxBodyBytes) {}

  std::string method;
  std::string target;
  int version = 11;
  std::vector<Field> fields;
  std::string body;
  // What the fields and the body hold of the server's request budget.
  RequestBudget::Lease lease;
  bool overBudget = false;  // the last refusal was the budget's
  // The last refusal was of a transfer coding other than chunked (501).
  bool unknownCoding = false;
  // The bytes of the head, empty lines before it included; the trailer
  // section counts against the header limit with them.
  size_t headBytes = 0;
  const size_t maxBody;
  // The start of the bytes handed to the next put(): a size line is
  // measured back from its extensions to there at most.
  const char* putFrom = nullptr;

  const std::string* field(std::string_view name) const {
    for (const auto& [k, v] : fields)
      if (asciiEqualFold(k, name)) return &v;
    return nullptr;
  }

  // Reserves the storage of a declared body, once its head is read; false
  // when the budget has no room for it. A body over maxBody is not read and
  // takes none.
  bool reserveDeclared() {
    auto cl = content_length();
    if (!cl || *cl > maxBody || reserveBody(body, lease, static_cast<size_t>(*cl))) return true;
    overBudget = true;
    return false;
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, beast::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (inTrailer_) {
      trailerBytes_ += name.size() + value.size() + 4;
      if (headBytes + trailerBytes_ > kHeaderLimit) ec = bhttp::error::header_limit;
      return;
    }
    if (f == bhttp::field::transfer_encoding) {
      if (!codings_.empty()) codings_ += ',';
      codings_.append(value.data(), value.size());
      hasCodings_ = true;
    }
    // The slots grow by doubling from 16, one allocation for the fields of
    // most requests; each growth is charged before it is made.
    size_t slots = 0;
    if (fields.size() == fields.capacity()) slots = std::max<size_t>(16, 2 * fields.capacity()) - fields.capacity();
    if (!lease.grow(name.size() + value.size() + slots * sizeof(Field))) {
      overBudget = true;
      ec = bhttp::error::header_limit;
      return;
    }
    if (slots) fields.reserve(fields.capacity() + slots);
    fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override {
    if (!hasCodings_) return;
    // An HTTP/1.0 message with a Transfer-Encoding has faulty framing.
    if (version < 11) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    const std::vector<std::string> parts = split(codings_, ",");
    std::vector<std::string_view> list;
    for (const auto& part : parts) {
      auto coding = trimSpace(std::string_view(part).substr(0, part.find(';')));
      if (!coding.empty()) list.push_back(coding);
    }
    if (list.empty() || !asciiEqualFold(list.back(), "chunked")) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      if (asciiEqualFold(list[i], "chunked")) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
      unknownCoding = true;
    }
    if (unknownCoding) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    if (!reserveDeclared()) ec = bhttp::error::body_limit;
  }
  std::size_t on_body_impl(beast::string_view b, beast::error_code& ec) override { return take(b, ec); }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view ext, beast::error_code& ec) override {
    // The size line's digits (leading zeros too) stand right before its
    // extensions.
    const char* line = ext.data();
    while (putFrom && line > putFrom && std::isxdigit(static_cast<unsigned char>(line[-1]))) --line;
    if (static_cast<size_t>(ext.data() - line) + ext.size() > kChunkLine) {
      ec = bhttp::error::bad_chunk_extension;
      return;
    }
    if (size == 0) inTrailer_ = true;  // the last chunk: the trailer section follows
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code& ec) override {
    return take(b, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
  std::size_t take(beast::string_view b, beast::error_code& ec) {
    // A declared body fits what was reserved; only a chunked one grows.
    if (!roomInBody(body, lease, b.size(), maxBody)) {
      overBudget = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    body.append(b.data(), b.size());
    return b.size();
  }

  std::string codings_;  // the Transfer-Encoding fields' values, joined
  bool hasCodings_ = false;
  bool inTrailer_ = false;
  size_t trailerBytes_ = 0;
};

// Whether what the parser has left in the buffer while it waits for more
// stays within the framing's bounds: a chunk's size line of at most
// kChunkLine, or, after the last chunk's line, a trailer section that with
// the head fits the header limit. Other bytes are never left (the body's
// go to the request as they come).
bool framingWithin(const RequestReader& parser, const beast::flat_buffer& b) {
  if (!parser.is_header_done() || !parser.chunked() || parser.is_done()) return true;
  std::string_view held(static_cast<const char*>(b.data().data()), b.size());
  if (held.substr(0, 2) == "\r\n") held.remove_prefix(2);  // the end of the chunk before
  const size_t eol = held.find("\r\n");
  if (eol == std::string_view::npos) return held.size() <= kChunkLine + 1;
  return parser.headBytes + (held.size() - eol - 2) <= kHeaderLimit;
}

// The limits of a request's reader while it reads the head.
void readyForHead(RequestReader& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
}

// How a step of the request loop ended: the loop goes on, the connection
// closes at once, or it closes after the server's own answer.
struct Step {
  enum Kind { Go, Drop, Refuse };
  Kind kind = Go;
  std::string reply;  // Refuse: the whole answer, written before closing
};
Step go() { return {}; }
Step drop() { return {Step::Drop, {}}; }
Step refuse(std::string reply) { return {Step::Refuse, std::move(reply)}; }
Step refuse(int status, std::string_view text) { return refuse(ownAnswer(status, text)); }

// One request as it comes off the wire, with the time-outs that count from
// its first bytes.
struct Incoming {
  Incoming(Clock::time_point began, Core& core) : Incoming(began, core.cfg, *core.budget) {}
  Incoming(Clock::time_point began, const ServerConfig& cfg, RequestBudget& budget)
      : parser(cfg.maxBodyBytes),
        headBuffer(budget.lease()),
        framing(budget.lease()),
        headerDeadline(began + cfg.readHeaderTimeout),
        readDeadline(began + cfg.readTimeout) {
    readyForHead(parser);
    parser.lease = budget.lease();
  }
  RequestReader parser;
  // The connection's read buffer while the head arrives, by its capacity:
  // a head still coming is held as surely as a parsed one.
  RequestBudget::Lease headBuffer;
  // The same buffer while the body is read, by its capacity: what it holds
  // then is framing (a chunk's size line, the trailer section).
  RequestBudget::Lease framing;
  const Clock::time_point headerDeadline;
  const Clock::time_point readDeadline;
  // The body is over the limit and is not read: the request goes through
  // the handler chain without it, is answered 413 there (with the security
  // headers, the "request" line and the counters) and ends the connection.
  bool tooLarge = false;
};

// The deadline of the read the loop waits on. The timer fires at the
// deadline it was set for; a read that came meanwhile moved the deadline on,
// and the timer follows it. A read still waiting at its deadline has the
// socket's operations cancelled: the loop ends and closes through closeNow,
// which over TLS sends close_notify first (the tcp_stream's own timer would
// close the socket under the stream).
template <class Stream>
void armReads(Http1Session<Stream>& s) {
  s.reads.expires_at(s.readBy);
  s.readsArmed = true;
  s.reads.async_wait([ws = s.weak_from_this()](const beast::error_code& ec) {
    if (ec) return;  // moved or cancelled: the arming that did it owns the flag
    auto session = ws.lock();
    if (!session) return;
    session->readsArmed = false;
    if (!session->reading) return;
    if (Clock::now() < session->readBy) {
      armReads(*session);
      return;
    }
    beast::error_code ignored;
    session->c->lowest().socket().cancel(ignored);
  });
}

// While it lives, the loop's reads (and the 100 Continue written among
// them) end at deadline. One per step of reading; every way out of the step
// (done, an error, the time-out) ends it.
template <class Stream>
class ReadDeadline {
 public:
  ReadDeadline(Http1Session<Stream>& s, Clock::time_point deadline) : s_(s) {
    s.readBy = deadline;
    s.reading = true;
    if (!s.readsArmed || s.reads.expiry() > deadline) armReads(s);
  }
  ~ReadDeadline() { s_.reading = false; }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

 private:
  Http1Session<Stream>& s_;
};

// Takes what a plain socket holds at once, without the reactor: for a
// client that has ended its sending side, and after a drained read that
// went by its length alone (drained_read.hpp: no count from the kernel),
// which told the reactor that the socket is empty when it may have stopped
// short at an urgent (out-of-band) mark with the rest behind it; no new
// readiness event comes for bytes already there. Reads until a read finds
// the socket empty or ended.
void readAtOnce(Http1Session<PlainStream>& s) {
  const int fd = s.c->lowest().socket().native_handle();
  while (s.buffer.size() < kHeaderLimit) {
    auto room = s.buffer.prepare(16384);
    ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n <= 0) return;  // empty indeed; an end or an error is for the reads that follow
    s.buffer.commit(static_cast<size_t>(n));
    if (static_cast<size_t>(n) < room.size()) return;
  }
}

// The client has ended its sending side: what it sent before is all that
// can still come. False when nothing is left, so that the connection ends
// after its last answer instead of waiting out the idle time-out.
template <class Stream>
bool restAfterEnd(Http1Session<Stream>& s) {
  if constexpr (kTls<Stream>) {
    char b;
    return ::recv(s.c->lowest().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  } else {
    readAtOnce(s);
    return s.buffer.size() > 0;
  }
}

bool holdsWholeHead(const beast::flat_buffer& b) {
  std::string_view bytes(static_cast<const char*>(b.data().data()), b.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

// Waits for the first bytes of the next request and returns the time its
// time-outs count from: the header time-out counts from the wait for the
// first request, the idle time-out for later ones. nullopt: the connection
// ended.
template <class Stream>
asio::awaitable<std::optional<Clock::time_point>> awaitRequest(Http1Session<Stream>& s, bool first) {
  Conn<Stream>& c = *s.c;
  const auto& cfg = c.core->cfg;
  auto began = Clock::now();
  if (s.buffer.size() == 0 && s.peerEnded && !restAfterEnd(s)) co_return std::nullopt;
  if (s.buffer.size() == 0) {
    if (s.buffer.capacity() > 65536) s.buffer.shrink_to_fit();
    ReadDeadline<Stream> bound(s, began + (first ? cfg.readHeaderTimeout : cfg.idleTimeout));
    beast::error_code ec;
    size_t n = 0;
    bool told = false;  // the kernel said what the read left (plain)
    if constexpr (kTls<Stream>) {
      // Idle over TLS without a buffer: wait for input, then read it (the
      // rest of a record begun, within the same deadline).
      if (first) {
        c.lowest().expires_never();     // the hand-shake's
        c.stream.readsBoundByCaller();  // ReadDeadline cancels them
      }
      s.buffer.shrink_to_fit();
      std::tie(ec) = co_await c.stream.async_wait_readable(kTuple);
      if (ec) co_return std::nullopt;
      // A record here whole is read at once into the thread's scratch (a
      // record's plaintext at most) and kept at its size; only a record
      // still arriving takes a buffer of its own to be read into.
      thread_local std::array<unsigned char, 16384> scratch;
      n = c.stream.readNow(scratch.data(), scratch.size(), ec);
      if (n > 0) {
        s.buffer.commit(asio::buffer_copy(s.buffer.prepare(n), asio::buffer(scratch.data(), n)));
        n = 0;
      } else if (!ec) {
        std::tie(ec, n) = co_await c.stream.async_read_some(s.buffer.prepare(8192), kTuple);
      }
    } else {
      // On the socket itself: one recv, and none at all before the socket is
      // readable when the last read emptied it.
      std::tie(ec, n) = co_await c.lowest().socket().async_read_some(DrainedBuffer(s.buffer.prepare(8192), &told),
                                                                     kTuple);
    }
    if (ec) co_return std::nullopt;
    s.buffer.commit(n);
    if constexpr (!kTls<Stream>)
      if (!told && n < 8192 && !holdsWholeHead(s.buffer)) readAtOnce(s);  // no count: at an urgent mark?
    if (!first) began = Clock::now();
  }
  co_return began;
}

// How reading the request line and the header fields ended.
Step headStep(const HeadEnd& end) {
  if (end.kind == HeadEnd::Refuse) return refuse(end.status, end.text);
  if (end.kind == HeadEnd::Drop) return drop();
  return go();
}

// Parses the request line and the header fields from what the buffer
// holds, taking from it what the parser read. nullopt: more bytes are
// needed; the parser keeps its place.
// Empty lines before the request line are passed over (RFC 9112 section
// 2.2), counted with the head.
std::optional<HeadEnd> parseHead(RequestReader& parser, beast::flat_buffer& buffer) {
  if (!parser.got_some()) {
    std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    size_t skipped = 0;
    while (bytes.substr(skipped, 2) == "\r\n" && parser.headBytes + skipped + 2 <= kHeaderLimit) skipped += 2;
    buffer.consume(skipped);
    parser.headBytes += skipped;
    if (parser.headBytes + 2 > kHeaderLimit) return headEnd(bhttp::error::header_limit);
    if (buffer.size() == 1 && *static_cast<const char*>(buffer.data().data()) == '\r') return std::nullopt;
  }
  if (buffer.size() == 0) return std::nullopt;
  beast::error_code ec;
  const size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  parser.headBytes += used;
  if (ec == bhttp::error::need_more || (!ec && !parser.is_header_done())) return std::nullopt;
  if (parser.unknownCoding) return HeadEnd{HeadEnd::Refuse, 501, "501 Not Implemented"};
  return headEnd(ec);
}

// A head's read buffer grows by half its capacity, to kHeadStep at least,
// and never past what the header limit needs; the next read waits for room
// of at least kHeadRead. In steps that grow with the buffer (a dozen to the
// limit, where a fixed step took dozens): each buffer given up on the way
// is memory the allocator may keep. Not by doubling: its capacity is what
// the head is charged.
constexpr size_t kHeadStep = 16384;
constexpr size_t kHeadRead = 4096;
// A buffer grown past this for a large head is given back once it is read.
constexpr size_t kKeptBuffer = 65536;

// Charges the head's lease for the buffer's capacity, first for what it
// holds, then, when the next read needs room, for the room it grows by,
// before it grows; once part of the head is in, also for what the stream
// below holds meanwhile (transport: a TLS record half received). False
// when the budget has no room (or the buffer none).
bool roomForHead(beast::flat_buffer& b, Incoming& in, size_t transport) {
  RequestBudget::Lease& held = in.headBuffer;
  const size_t size = b.size();
  const size_t below = size > 0 ? transport : 0;
  if (b.capacity() + below > held.bytes() && !held.grow(b.capacity() + below - held.bytes())) return false;
  if (b.capacity() - size >= kHeadRead) return true;
  const size_t want = std::min(std::max(kHeadStep, b.capacity() + b.capacity() / 2), size_t{kHeaderLimit} + kHeadStep);
  if (want <= b.capacity()) return b.capacity() > size;  // at the limit: a head that large is refused
  if (want + below > held.bytes() && !held.grow(want + below - held.bytes())) return false;
  // A fresh buffer takes the capacity asked for; the buffer's own growth
  // would double it.
  beast::flat_buffer grown;
  grown.reserve(want);
  grown.commit(asio::buffer_copy(grown.prepare(size), b.data()));
  b = std::move(grown);
  return true;
}

// The head is read or refused: its buffer counts no more, and one grown
// for a large head is given back (keeping what it holds of the body, unless
// the connection ends).
Step headRead(beast::flat_buffer& buffer, Incoming& in, Step step) {
  if (step.kind != Step::Go) buffer.clear();
  if (buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
  in.headBuffer.release();
  return step;
}

// Parses the request line and the header fields when the buffer already
// holds them, as the read below would, without a trip through the event
// loop. nullopt: more bytes are needed; the parser keeps its place.
template <class Stream>
std::optional<Step> headInBuffer(Http1Session<Stream>& s, Incoming& in) {
  auto end = parseHead(in.parser, s.buffer);
  if (!end) return std::nullopt;
  return headRead(s.buffer, in, headStep(*end));
}

// Reads the request line and the header fields, the buffer charged to the
// budget as it grows: a head the budget has no room for is refused as one
// over the header limit.
template <class Stream>
asio::awaitable<Step> readHead(Http1Session<Stream>& s, Incoming& in) {
  Conn<Stream>& c = *s.c;
  ReadDeadline<Stream> bound(s, std::min(in.headerDeadline, in.readDeadline));
  for (;;) {
    size_t below = 0;
    if constexpr (kTls<Stream>) below = TlsStream::kReadingFootprint + c.stream.ciphertextHeld();
    if (!roomForHead(s.buffer, in, below))
      co_return headRead(s.buffer, in, headStep(headEnd(bhttp::error::header_limit)));
    auto [ec, n] = co_await c.stream.async_read_some(s.buffer.prepare(s.buffer.capacity() - s.buffer.size()), kTuple);
    if (ec)
      co_return headRead(s.buffer, in, drop());  // the end of the stream, before or within the head, or its time-out
    s.buffer.commit(n);
    if (auto step = headInBuffer(s, in)) co_return std::move(*step);
  }
}

// A body over the limit is not read.
void checkDeclaredLength(const ServerConfig& cfg, Incoming& in) {
  if (auto cl = in.parser.content_length(); cl && *cl > cfg.maxBodyBytes) in.tooLarge = true;
}

// Whether readBody has anything to wait for: body bytes to come or an
// expectation to answer.
bool bodyWaits(const Incoming& in) { return !in.parser.is_done() || in.parser.field("Expect"); }

// Makes room in the buffer for the next read of a body (kHeadStep at
// least, so that a large body takes few reads), charged to the request's
// framing lease for the buffer's capacity before it grows: what the parser
// leaves in it is bounded by framingWithin, the body's bytes go to the
// request. False when the budget has no room.
bool roomForBody(beast::flat_buffer& b, Incoming& in) {
  RequestBudget::Lease& held = in.framing;
  if (b.capacity() > held.bytes() && !held.grow(b.capacity() - held.bytes())) return false;
  if (b.capacity() - b.size() >= kHeadRead && b.capacity() >= kHeadStep) return true;
  // Never past what a trailer section within the header limit needs: one
  // larger is refused once the buffer is full.
  const size_t want = std::min(b.size() + std::max(kHeadStep, b.size()), size_t{kHeaderLimit} + kHeadStep);
  if (want <= b.capacity()) return b.capacity() > b.size();
  if (want > held.bytes() && !held.grow(want - held.bytes())) return false;
  beast::flat_buffer grown;
  grown.reserve(want);
  grown.commit(asio::buffer_copy(grown.prepare(b.size()), b.data()));
  b = std::move(grown);
  return true;
}

// Hands the parser what the buffer holds, taking from it what the parser
// read; need_more is no error.
beast::error_code parseBody(RequestReader& parser, beast::flat_buffer& buffer) {
  beast::error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    parser.putFrom = static_cast<const char*>(buffer.data().data());
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec || used == 0) break;
  }
  parser.putFrom = nullptr;
  if (ec == bhttp::error::need_more) ec = {};
  return ec;
}

// Whether the client waits to be asked for a body it will send: an
// expectation on an HTTP/1.1 request whose body is read.
bool expecting(const Incoming& in, const std::string* expect) {
  return !in.tooLarge && expect && in.parser.version >= 11;
}

// The refusal of an expectation other than 100-continue (417).
std::optional<Step> unmetExpectation(const Incoming& in, const std::string* expect) {
  if (expecting(in, expect) && !asciiEqualFold(*expect, "100-continue"))
    return refuse(wire::renderOwn(417, "", "", std::chrono::system_clock::now()));
  return std::nullopt;
}

// Reserves the storage of a declared body before the client is asked for
// it; refused (503) when the budget has no room.
std::optional<Step> reserveBody(Incoming& in) {
  if (!in.tooLarge && !in.parser.reserveDeclared()) return refuse(503, "503 Service Unavailable");
  return std::nullopt;
}

// The limits of a request's reader while it reads the body.
void readyForBody(RequestReader& parser, size_t maxBody) {
  parser.body_limit(maxBody);
  parser.eager(true);
}

// Reads the body from what the buffer holds: a refusal (400 for broken
// framing, 503 when the budget has no room for the body or the buffer), the
// end of the connection, or go() once the body is read or found over the
// limit (in.tooLarge). nullopt: more bytes are needed, and the buffer has
// room for them.
std::optional<Step> bodyInBuffer(Incoming& in, beast::flat_buffer& buffer) {
  RequestReader& parser = in.parser;
  beast::error_code ec = parseBody(parser, buffer);
  if (ec == bhttp::error::body_limit && parser.overBudget) return refuse(503, "503 Service Unavailable");
  if (ec == bhttp::error::body_limit) {
    in.tooLarge = true;
    return go();
  }
  if (isParseError(ec) || !framingWithin(parser, buffer)) return refuse(400, "400 Bad Request");
  if (ec) return drop();
  if (parser.is_done()) return go();
  if (!roomForBody(buffer, in)) return refuse(503, "503 Service Unavailable");
  return std::nullopt;
}

// How an expectation of 100-continue was met before the body is read.
enum class Continue { Asked, Refused };

// Answers an expectation and reads the body, unless it is over the limit.
// A caller that expects 100-continue has its request decided on the head
// (decide: the admission phase, once; the dispatch keeps the decision): one
// the gate refuses is never asked for the body (Continue::Refused); its
// chain runs where the decision says, and the connection ends after the
// answer.
template <class Stream>
asio::awaitable<Step> readBody(Http1Session<Stream>& s, Incoming& in, Exchange& x, const std::string* expect,
                               Continue& met) {
  Conn<Stream>& c = *s.c;
  const auto& cfg = c.core->cfg;
  RequestReader& parser = in.parser;
  met = Continue::Asked;
  checkDeclaredLength(cfg, in);
  ReadDeadline<Stream> bound(s, in.readDeadline);
  const bool expects = expecting(in, expect);
  if (auto unmet = unmetExpectation(in, expect)) co_return std::move(*unmet);
  if (expects && !parser.is_done() && decide(*c.core, x).refusal) {
    met = Continue::Refused;
    co_return go();
  }
  // Before the client is asked for the body: its storage, reserved once.
  if (auto refused = reserveBody(in)) co_return std::move(*refused);
  if (expects && !parser.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kContinue), kTuple);
    if (ec) co_return drop();
  }
  if (!in.tooLarge && !parser.is_done()) {
    readyForBody(parser, cfg.maxBodyBytes);
    for (;;) {
      if (auto step = bodyInBuffer(in, s.buffer)) {
        if (step->kind != Step::Go) co_return std::move(*step);
        break;
      }
      auto [rec, n] = co_await c.stream.async_read_some(s.buffer.prepare(s.buffer.capacity() - s.buffer.size()),
                                                        kTuple);
      if (rec) co_return drop();  // the end of the stream within the body, or its time-out
      s.buffer.commit(n);
    }
  }
  in.framing.release();
  if (s.buffer.capacity() > kKeptBuffer) s.buffer.shrink_to_fit();
  co_return go();
}

// Builds the agent's Request from its head, with the connection's facts
// and the websocket take-over; the body comes later (takeBody).
template <class Stream>
Step buildRequest(Http1Session<Stream>& s, Incoming& in, Exchange& x) {
  RequestReader& parser = in.parser;
  const int version = parser.version;
  Request& req = x.req;
  req.method = std::move(parser.method);
  req.target = std::move(parser.target);
  req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (auto& field : parser.fields) wire::canonicalizeKey(field.first);
  req.headers = Headers(std::move(parser.fields));  // the websocket hand-shake reads req.headers
  parser.fields.clear();
  auto target = wire::parseTarget(req.target, req.method);
  std::optional<std::string> path;
  if (target) path = pathUnescape(target->rawPath);
  if (!target || !path || (version != 10 && version != 11)) return refuse(400, "400 Bad Request");
  const std::string* host = nullptr;
  size_t hosts = 0;
  for (const auto& [k, v] : req.headers.items())
    if (asciiEqualFold(k, "Host") && hosts++ == 0) host = &v;
  if (hosts > 1) return refuse(400, "400 Bad Request: too many Host headers");
  if (hosts == 0 && version == 11) return refuse(400, "400 Bad Request: missing required Host header");
  req.rawPath = std::move(target->rawPath);
  req.rawQuery = std::move(target->rawQuery);
  req.path = std::move(*path);
  req.host = target->host.empty() ? (host ? *host : std::string()) : std::move(target->host);
  req.remoteAddr = s.c->remote;
  req.tls = kTls<Stream>;
  req.trustProxy = s.c->core->cfg.trustProxy;

  // For the handler's call only: the loop clears it once the handler is
  // done, while the connection and the exchange are alive. Held by pointer,
  // which keeps nothing alive and needs no allocation.
  req.upgrade = [session = &s, &x](const WebSocketOptions& o) -> std::shared_ptr<WebSocket> {
    mayBlock();  // the hand-shake waits for this connection's own thread
    const bool pending = session->buffer.size() > 0;
    return upgradeConnection(session->c, x.req, x.req.proto == "HTTP/1.0" ? 10 : 11, pending, x.w, o);
  };
  return go();
}

// Gives the request its body once it is read, with what it holds of the
// budget.
void takeBody(Incoming& in, Exchange& x) {
  if (in.tooLarge) x.req.bodyTooLarge = true;
  else x.req.body = std::move(in.parser.body);
  x.lease = std::move(in.parser.lease);
}

// What the socket says of its peer, without reading or waiting.
enum class Peer { There, Ended, Gone };
Peer peerOf(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return Peer::There;
  // POLLHUP: reset, or both directions shut; our sending side is open.
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Peer::Gone;
  if (p.revents & POLLRDHUP) return Peer::Ended;
  return Peer::There;
}

// The watch over a client while its request waits for its handler. Ended by
// the loop once the handler is done: a wait that completed meanwhile does
// nothing.
struct PeerWatch {
  std::shared_ptr<std::atomic<bool>> gone;
  bool on = true;
  bool errorsOnly = false;                    // waits for a reset only
  std::unique_ptr<asio::steady_timer> pause;  // paces wakes that tell nothing
};

// How long the watch lets a socket rest after a wake for which the socket
// has neither ended nor failed while it waits for errors only (an urgent byte
// left unread keeps that wait ready).
constexpr auto kPeerWatchPause = std::chrono::milliseconds(100);

// A client whose connection is really gone (reset, failed) marks it gone,
// so that a job not yet run is dropped. The end of its sending side is not
// that: a client that half-closes after a whole request may still read the
// answer, which is then the connection's last; the watch goes on for a later
// reset.
//
// Asio re-arms the socket's interest at every wait, so a wait for input ends
// at once for as long as unread bytes wait in the socket (a pipelined
// request, a TLS record): were it waited for again, the I/O thread would spin
// for as long as the handler runs. After its first wake the watch therefore
// waits for errors only; a wake there that shows no error is paced.
template <class Stream>
void watchPeer(const std::shared_ptr<Http1Session<Stream>>& s, std::shared_ptr<PeerWatch> watch) {
  auto what = watch->errorsOnly ? tcp::socket::wait_error : tcp::socket::wait_read;
  s->c->lowest().socket().async_wait(what, [s, watch = std::move(watch)](const beast::error_code& ec) mutable {
    if (ec || !watch->on) return;
    switch (peerOf(s->c->lowest().socket())) {
      case Peer::Gone: watch->gone->store(true); return;
      case Peer::Ended: s->peerEnded = true; break;
      case Peer::There: break;  // a pipelined request, a TLS record, urgent data
    }
    if (!std::exchange(watch->errorsOnly, true)) return watchPeer(s, std::move(watch));
    if (!watch->pause) watch->pause = std::make_unique<asio::steady_timer>(s->c->lowest().socket().get_executor());
    auto& pause = *watch->pause;
    pause.expires_after(kPeerWatchPause);
    pause.async_wait([s, watch = std::move(watch)](const beast::error_code& ec) mutable {
      if (!ec && watch->on) watchPeer(s, std::move(watch));
    });
  });
}

// Hands the request to the dispatch and waits until its answer is in x.w.
// Returns when the handler has answered (answered is set) or has begun to
// stream a large answer (x.stream started). A job dropped because its
// client has gone leaves nothing to write: the connection closes at once.
template <class Stream>
asio::awaitable<Step> runHandler(const std::shared_ptr<Http1Session<Stream>>& s, Exchange& x, bool& answered) {
  const auto& c = s->c;
  auto ioc = c->ioc.lock();
  if (!ioc) co_return drop();
  x.streams = s.get();
  if (!dispatch(*c->core, ioc, x, [s, &answered] {
        answered = true;
        s->wake.cancel();
      })) {
    ioc.reset();  // the frame must not hold its own io_context while it waits
    // What happened while the request was read is seen here; what happens
    // from now on, by the watch.
    auto watch = std::make_shared<PeerWatch>();
    watch->gone = x.gone;
    switch (peerOf(c->lowest().socket())) {
      case Peer::Gone: x.gone->store(true); break;
      case Peer::Ended:
        s->peerEnded = true;
        watch->errorsOnly = true;
        [[fallthrough]];
      case Peer::There: watchPeer(s, watch); break;
    }
    while (!answered && !(x.stream && x.stream->started())) {
      s->wake.expires_at(Clock::time_point::max());
      co_await s->wake.async_wait(kTuple);
    }
    watch->on = false;
    beast::error_code ec;
    c->lowest().socket().cancel(ec);  // the watch
    if (watch->pause) watch->pause->cancel();
    if (x.gone->load() && !(x.stream && x.stream->started())) {
      c->closeNow();
      co_return drop();
    }
  }
  co_return go();
}

// Writes a streamed answer: the head, then each piece as the handler writes
// it (chunked on HTTP/1.1; on HTTP/1.0 the body ends with the connection),
// then the rest once the handler is done. Returns after the handler is done
// in every case (the exchange lives until then). Go: the connection stays
// open for the next request.
template <class Stream>
asio::awaitable<Step> streamAnswer(Http1Session<Stream>& s, Incoming& in, Exchange& x, const bool& answered) {
  Conn<Stream>& c = *s.c;
  const int version = in.parser.version;
  const bool chunked = version == 11;
  bool close = !chunked || !in.parser.keep_alive() || c.core->isShutting() || wire::closeRequested(x.w);
  auto persist = close ? wire::Persist::Close : wire::Persist::Default;
  std::string head = wire::renderStreamHead(x.w, persist, chunked, std::chrono::system_clock::now());
  // An HTTP/1.0 body ends with the connection: until it is whole, a close
  // over TLS sends no close_notify, which would pass a body cut short as
  // complete.
  if constexpr (kTls<Stream>) c.stream.withholdCloseNotify(!chunked);
  const std::array<asio::const_buffer, 1> headBuf{asio::buffer(head)};
  auto writingHead = writeMoving(c, headBuf);
  bool ok = co_await std::move(writingHead);
  char sizeLine[24];
  // A piece has been written: its bytes left, and their charge comes back.
  auto left = [&x](std::string_view piece) {
    x.stream->charge()->sent(piece.size());
    x.stream->charge()->release(piece.size());
  };
  // One piece, as a chunk when chunked.
  auto writePiece = [&](std::string_view piece) -> asio::awaitable<bool> {
    if (piece.empty()) co_return true;
    int n = chunked ? std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece.size()) : 0;
    static constexpr std::string_view kEnd = "\r\n";
    const std::array<asio::const_buffer, 3> bufs{asio::buffer(sizeLine, static_cast<size_t>(std::max(n, 0))),
                                                 asio::buffer(piece.data(), piece.size()),
                                                 chunked ? asio::buffer(kEnd) : asio::const_buffer()};
    auto writing = writeMoving(c, bufs);
    co_return co_await std::move(writing);
  };
  for (;;) {
    while (ok) {
      auto piece = x.stream->pop();
      if (!piece) break;
      auto writing = writePiece(*piece);
      ok = co_await std::move(writing);
      if (ok) left(*piece);
    }
    // The client has gone: the handler's later writes fail, and what the
    // answer holds comes back now.
    if (!ok) x.stream->close();
    if (answered) break;
    s.wake.expires_at(Clock::time_point::max());
    co_await s.wake.async_wait(kTuple);
  }
  x.req.upgrade = nullptr;
  if (ok && !x.w.failed()) {
    auto writing = writePiece(x.w.body());
    ok = co_await std::move(writing);
    if (ok) left(x.w.body());
    if (ok && chunked) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      const std::array<asio::const_buffer, 1> last{asio::buffer(kLast)};
      auto ending = writeMoving(c, last);
      ok = co_await std::move(ending);
    }
  }
  if constexpr (kTls<Stream>)
    if (ok && !x.w.failed()) c.stream.withholdCloseNotify(false);  // the body is whole
  if (!ok || x.w.failed() || close) {
    c.closeNow();
    co_return drop();
  }
  co_return go();
}

// An answer ready to be written: its head and body, and whether the
// connection closes after it; or, when the connection is refused instead
// (a body over the limit follows unread), that step. Made without a frame
// of its own, so that writing an answer nests one frame fewer than the
// executor recycles (two).
struct AnswerOut {
  std::array<asio::const_buffer, 2> bytes;
  bool close = false;
  std::optional<Step> refused;
};

// head: the connection's buffer for the answer's head (Http1Session::answerHead).
template <class Stream>
AnswerOut prepareAnswer(Conn<Stream>& c, Incoming& in, Exchange& x, std::string& head) {
  const wire::BufferedWriter& w = x.w;
  const int version = in.parser.version;
  const bool keepAlive = !in.tooLarge && in.parser.keep_alive();
  AnswerOut a;
  a.close = !keepAlive || c.core->isShutting() || wire::closeRequested(w);
  auto persist = a.close ? wire::Persist::Close : (version == 10 ? wire::Persist::KeepAlive : wire::Persist::Default);
  // Over TLS the head is rendered into the thread's own string: writeMoving
  // has the stream encrypt the answer's first kWriteSlice bytes before it
  // first waits (writeNow, else the first write's start), so a head no
  // longer than that is never read once another connection may run. A
  // longer one is copied into the connection's own.
  thread_local std::string threadHead;
  std::string* into = &head;
  if constexpr (kTls<Stream>) into = &threadHead;
  wire::renderHeadInto(*into, w, persist, std::chrono::system_clock::now());
  if (into->size() > kWriteSlice) {
    head = *into;
    into = &head;
  }
  const bool withBody = wire::bodyAllowed(w.status() ? w.status() : 200) && !w.head();
  if (in.tooLarge) {
    // The unread body follows; let the peer see the answer first.
    std::string reply = *into;
    if (withBody) reply += w.body();
    a.refused = refuse(std::move(reply));
    return a;
  }
  a.bytes = {asio::buffer(*into), withBody ? asio::buffer(w.body()) : asio::const_buffer()};
  return a;
}

// After an answer's write (written: it went out whole). Go: the connection
// stays open for the next request.
template <class Stream>
Step answerWritten(Conn<Stream>& c, const AnswerOut& a, bool written) {
  if (!written || a.close) {
    c.closeNow();
    return drop();
  }
  return go();
}

// What a request holds while it is in hand: what came off the wire and
// the exchange the handler sees (made once the head is read). Its memory
// comes from a few blocks that each thread keeps from one request to the
// next, so that a request allocates no frame-sized block of its own and an
// idle connection holds none.
struct InHand {
  InHand(Clock::time_point began, Core& core) : in(began, core) {}
  Incoming in;
  std::optional<Exchange> x;

  static void* operator new(size_t n);
  static void operator delete(void* p, size_t n) noexcept;
};

struct InHandPool {
  std::array<void*, 4> blocks{};
  size_t count = 0;
  ~InHandPool() {
    gone = true;
    for (size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
  }
  // Set once the thread's pool is destroyed: blocks freed later (the frames
  // of a context torn down at the thread's end) go back to the heap.
  static inline thread_local bool gone = false;
  static InHandPool& mine() {
    thread_local InHandPool pool;
    return pool;
  }
};

void* InHand::operator new(size_t n) {
  if (n == sizeof(InHand) && !InHandPool::gone) {
    InHandPool& p = InHandPool::mine();
    if (p.count > 0) return p.blocks[--p.count];
  }
  return ::operator new(n);
}

void InHand::operator delete(void* b, size_t n) noexcept {
  if (n == sizeof(InHand) && !InHandPool::gone) {
    InHandPool& p = InHandPool::mine();
    if (p.count < p.blocks.size()) {
      p.blocks[p.count++] = b;
      return;
    }
  }
  ::operator delete(b);
}

// One request, from its head to its answer. Go: the connection waits for
// the next; otherwise how it ends. It holds the request and its exchange
// (InHand) while it runs, so that a connection waiting between requests
// keeps only the loop's frame.
template <class Stream>
asio::awaitable<Step> serveOne(std::shared_ptr<Http1Session<Stream>> s, Clock::time_point began) {
  const std::shared_ptr<Conn<Stream>>& c = s->c;
  Step end;
  // Not in this frame: a frame as large as a request is not one the
  // executor recycles.
  const std::unique_ptr<InHand> held = std::make_unique<InHand>(began, *c->core);
  Incoming& in = held->in;

  if (auto ready = headInBuffer(*s, in)) {
    end = std::move(*ready);
  } else {
    auto head = readHead(*s, in);
    end = co_await std::move(head);
  }
  if (end.kind != Step::Go) co_return end;
  const bool waits = bodyWaits(in);
  std::optional<std::string> expect;
  if (const std::string* e = in.parser.field("Expect")) expect = *e;

  // Lives until the connection takes the next request.
  Exchange& x = held->x.emplace(in.parser.method == "HEAD");
  end = buildRequest(*s, in, x);
  if (end.kind != Step::Go) co_return end;
  Continue met = Continue::Asked;
  if (waits) {
    auto body = readBody(*s, in, x, expect ? &*expect : nullptr, met);
    end = co_await std::move(body);
    if (end.kind != Step::Go) co_return end;
  } else {
    // What readBody does when it has nothing to wait for.
    checkDeclaredLength(c->core->cfg, in);
  }
  if (met == Continue::Refused) {
    // Refused at the gate before its body was asked for: the refusal runs
    // once, where it was placed; the body that may still come is not
    // read, and the connection ends after the answer (as after a body
    // over the limit).
    in.tooLarge = true;
    bool answered = false;
    auto refusing = runHandler(s, x, answered);
    end = co_await std::move(refusing);
    if (end.kind != Step::Go) co_return end;
    AnswerOut a = prepareAnswer(*c, in, x, s->answerHead);
    if (a.refused) co_return std::move(*a.refused);
    auto writing = writeMoving(*c, a.bytes);
    end = answerWritten(*c, a, co_await std::move(writing));
    co_return end.kind == Step::Go ? drop() : std::move(end);
  }
  takeBody(in, x);
  bool answered = false;  // set on this thread when the handler is done
  auto handling = runHandler(s, x, answered);
  end = co_await std::move(handling);
  if (end.kind != Step::Go) co_return end;
  if (x.stream && x.stream->started()) {
    // The answer is streamed, its handler perhaps still writing.
    auto streaming = streamAnswer(*s, in, x, answered);
    end = co_await std::move(streaming);
    if (end.kind != Step::Go) co_return end;
    co_return c->core->setState(*c, ConnState::Idle) ? go() : drop();
  }
  x.req.upgrade = nullptr;
  if (x.w.hijacked()) {
    // The websocket, if the hand-shake made one, ends with the handler.
    std::shared_ptr<WsBase> ws;
    {
      MutexLock lk(c->core->mu);
      ws = c->ws.lock();
    }
    if (ws) ws->kill();
    c->closeNow();
    co_return drop();
  }

  AnswerOut a = prepareAnswer(*c, in, x, s->answerHead);
  if (a.refused) co_return std::move(*a.refused);
  auto writing = writeMoving(*c, a.bytes);
  end = answerWritten(*c, a, co_await std::move(writing));
  if (end.kind != Step::Go) co_return end;
  co_return c->core->setState(*c, ConnState::Idle) ? go() : drop();
}

}  // namespace

template <class Stream>
asio::awaitable<void> serveRequests(std::shared_ptr<Conn<Stream>> c) {
  auto s = std::make_shared<Http1Session<Stream>>(c);
  Step end;  // how the connection ends, when not at once
  for (bool first = true;; first = false) {
    auto waiting = awaitRequest(*s, first);
    auto began = co_await std::move(waiting);
    if (!began || !c->core->setState(*c, ConnState::Active)) co_return;
    auto serving = serveOne(s, *began);
    end = co_await std::move(serving);
    if (end.kind != Step::Go) break;
  }
  if (end.kind == Step::Refuse) {
    auto answer = answerAndClose(c, std::move(end.reply));
    co_await std::move(answer);
  }
}

template asio::awaitable<void> serveRequests<PlainStream>(std::shared_ptr<Conn<PlainStream>>);
template asio::awaitable<void> serveRequests<TlsStream>(std::shared_ptr<Conn<TlsStream>>);

namespace {

// The status of an answer the loop writes itself.
int statusOf(std::string_view answer) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  int status = 0;
  for (char ch : answer.substr(kVersion.size(), 3)) status = status * 10 + (ch - '0');
  return status;
}

}  // namespace

// The loop's own steps in the loop's order, with the stream's part left out:
// each read hands over what fits the buffer's room, and the role gate lets
// an expectation through.
Http1Head readHttp1Head(std::string_view bytes, size_t maxBody, size_t budgetBytes) {
  ServerConfig cfg;
  cfg.maxBodyBytes = maxBody;
  RequestBudget budget(budgetBytes);
  Incoming in(Clock::now(), cfg, budget);
  RequestReader& parser = in.parser;
  beast::flat_buffer buffer;
  const auto readSome = [&] {
    const size_t n = asio::buffer_copy(buffer.prepare(buffer.capacity() - buffer.size()),
                                       asio::buffer(bytes.data(), bytes.size()));
    buffer.commit(n);
    bytes.remove_prefix(n);
    return n > 0;
  };
  Http1Head out;
  // The head as readHead reads it; bytes that end within it end the
  // connection.
  std::optional<Step> step;
  for (;;) {
    if (!roomForHead(buffer, in, 0)) {
      step = headRead(buffer, in, headStep(headEnd(bhttp::error::header_limit)));
      break;
    }
    if (!readSome()) break;
    if (auto end = parseHead(parser, buffer)) {
      step = headRead(buffer, in, headStep(*end));
      break;
    }
  }
  // The body as readBody reads it; bytes that end within it end the
  // connection.
  if (step && step->kind == Step::Go) {
    const std::string* expect = parser.field("Expect");
    const bool waits = bodyWaits(in);
    checkDeclaredLength(cfg, in);
    step.reset();
    if (waits) {
      step = unmetExpectation(in, expect);
      if (!step) step = reserveBody(in);
      if (!step && !in.tooLarge && !parser.is_done()) {
        readyForBody(parser, cfg.maxBodyBytes);
        while (!(step = bodyInBuffer(in, buffer)) && readSome()) {
        }
      }
    }
  }
  if (step && step->kind == Step::Refuse) out.refusal = statusOf(step->reply);
  out.headDone = parser.is_header_done();
  out.done = parser.is_done();
  out.tooLarge = in.tooLarge;
  out.method = std::move(parser.method);
  out.target = std::move(parser.target);
  out.version = parser.version;
  out.fields = std::move(parser.fields);
  out.body = std::move(parser.body);
  return out;
}

}  // namespace qb::http::detail
