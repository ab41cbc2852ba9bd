// The server side of an HTTP/2 connection over libnghttp2, without sockets:
// the connection feeds in the bytes it read from the (TLS) stream and writes
// out what the session yields. Each complete request is handed over as the
// agent's own Request, and the collected answer of that stream comes back
// through respond(), in any order and at any later time.
//
// Not thread-safe: every call, the request sink included, happens on the
// connection's own executor. A handler that runs elsewhere posts its answer
// back there. The sink is called from receive(), after the bytes have been
// taken, never from inside libnghttp2, so it may call respond() at once.
//
// Rules of the session:
//  - at most maxConcurrentStreams streams open at once; a further stream is
//    refused (RST_STREAM REFUSED_STREAM) and the client may retry it;
//  - a header list (names, values and 32 bytes each, as HPACK counts them)
//    over headerListLimit is answered 431 on that stream and never reaches
//    the sink; the connection goes on;
//  - a body over maxBodyBytes (or a content-length announcing one) is not
//    kept: the request goes to the sink at once with bodyTooLarge set and
//    an empty body, and once it is answered the stream is reset (NO_ERROR),
//    as HTTP/1 closes the connection;
//  - hop-by-hop fields of an answer (Connection, Keep-Alive,
//    Proxy-Connection, Transfer-Encoding, Upgrade) are not sent; an answer
//    to HEAD has no body;
//  - header fields kept over all streams still arriving above
//    connectionHeaderLimit end the connection with GOAWAY
//    ENHANCE_YOUR_CALM;
//  - with a budget, what the library holds of a header block still arriving
//    (up to one field undecoded) is charged to the connection, and every
//    header field kept and the storage of the body to the stream's lease (a
//    declared length reserved once, with the head): a header block the
//    budget refuses is answered 431, a body 503, on that stream; the sink
//    may take the lease of the request it is given (takeLease) and give it
//    back when a handler takes it;
//  - an answer whose body has not moved writeStallBytes (the peer's
//    flow-control window stays shut, or opens by a trickle) since a given
//    time can be reset (resetStalled), that stream alone; waiting for its
//    handler is no stall;
//  - with an answer budget, every answer's body held here counts against
//    it until its last byte has gone to output(): a streamed one through the
//    charge of its pieces, one given whole through a charge made here (or
//    the one given with it); a reset stream's bytes come back at once, and
//    dropAnswers() gives back those of every stream when the connection
//    ends;
//  - a HEADERS frame that would open a stream below one already opened
//    ends the connection with GOAWAY PROTOCOL_ERROR (one on a stream that
//    this side reset, which the peer may not yet know, is let pass);
//  - shutdown() sends GOAWAY: streams already taken are still answered, no
//    new one is, and done() turns true once the last one is sent.
//
// Memory while idle: the library keeps a buffer of one frame (about 16 KiB)
// for what it sends, from creation to the end. The session gives it pages of
// their own, and rest() hands those pages back to the system while the
// library has nothing to send: it packs every frame anew from the start of
// that buffer and never reads what an earlier frame left there (the tests
// overwrite those bytes and check every byte of the answers after), so the
// pages come back zeroed on the next output at the cost of a fault each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/answer_budget.hpp"
#include "core/http/budget.hpp"
#include "core/http/http.hpp"
#include "core/http/http_wire.hpp"

struct nghttp2_session;

namespace qb::http::h2 {

// The ALPN name of the protocol.
inline constexpr std::string_view kAlpn = "h2";

struct SessionConfig {
  size_t maxBodyBytes = 16 * 1024 * 1024;
  size_t headerListLimit = (1u << 20) + 4096;
  uint32_t maxConcurrentStreams = 250;
  size_t connectionHeaderLimit = size_t{4} << 20;
  // An answer's body counts as moving once it has moved this much.
  size_t writeStallBytes = 16 * 1024;
  RequestBudget* budget = nullptr;                       // none: only the limits above
  AnswerBudget* answers = nullptr;                       // none: answers are counted, never bounded
  std::shared_ptr<AnswerBudget::Account> answerAccount;  // this connection's part of answers
  std::string remoteAddr;                                // copied into every request
  bool tls = true;
  bool trustProxy = false;  // copied into every request
  // For tests: rest() overwrites the output buffer with a pattern instead of
  // handing its pages back, so that any later read of those bytes shows.
  bool poisonAtRest = false;
};

// The bytes of output buffers, over all sessions of the process, not handed
// back by rest() (counted as held again from the next output on).
size_t heldOutputBytes();

// Receives each complete request with the stream that answers it.
using RequestSink = std::function<void(int32_t stream, Request req)>;

class Session {
 public:
  Session(SessionConfig cfg, RequestSink sink);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes bytes read from the peer and hands out the requests they
  // completed. False on a connection error: write what output() still
  // yields (the GOAWAY), then close.
  bool receive(std::string_view data);
  // The bytes to write now, at most about maxChunk of them; empty when
  // nothing is pending.
  std::string output(size_t maxChunk = 256 * 1024);
  // The same into out (emptied first), whose memory is kept.
  void output(std::string& out, size_t maxChunk = 256 * 1024);
  // Answers a stream handed to the sink. Ignored when the stream is gone
  // (the peer reset it). charge: what the body already holds of the answer
  // budget (null: charged here).
  void respond(int32_t stream, wire::BufferedWriter& w, std::shared_ptr<AnswerCharge> charge = nullptr);
  // Answers a stream whose body is still being written (w.streaming()):
  // the head now, the body from pieces as the peer's window lets it go.
  // resume() after every push; endBody() once the handler is done, with the
  // rest of the body (failed: the stream is reset instead of ended).
  void respondStreaming(int32_t stream, const wire::BufferedWriter& w, std::shared_ptr<wire::PieceQueue> pieces);
  void resume(int32_t stream);
  void endBody(int32_t stream, std::string rest, bool failed);
  // Graceful end: GOAWAY naming the last stream taken.
  void shutdown();
  // From inside the sink: the budget lease of the request being handed out.
  RequestBudget::Lease takeLease();

  using Clock = std::chrono::steady_clock;
  // The oldest time an answer whose body is still being sent last moved;
  // nullopt when no such answer is pending.
  std::optional<Clock::time_point> oldestPendingAnswer() const;
  // The latest of those times: the connection still moves while one moves.
  std::optional<Clock::time_point> latestPendingMove() const;
  // Resets (RST_STREAM CANCEL) the answers that have not moved since
  // before, their bytes given back at once; how many.
  size_t resetStalled(Clock::time_point before);
  // The connection has ended: every answer's bytes are dropped and their
  // charges closed (a handler still writing fails its next write).
  void dropAnswers();
  // Whether the header block of a request has begun and not yet ended.
  bool headerBlockArriving() const;
  // Whether the stream is still open (not reset or closed).
  bool isOpen(int32_t stream) const { return streams_.count(stream) > 0; }

  // Streams received or handed out and not yet fully answered, those whose
  // handler still runs after the peer reset them included.
  size_t busyStreams() const;
  // Streams whose request is still arriving (not yet handed out).
  size_t arrivingStreams() const;
  // Nothing more to read or write: the connection may close.
  bool done() const;

  // For a connection that waits with nothing to do: hands back the output
  // buffer's pages when the library has nothing to send and the last
  // output() took all it had, and the storage kept for handing out
  // requests. Whether pages went back.
  bool rest();
  // The output buffer in pages of its own: their size (0 when the library
  // made no such buffer at creation), and how much of it is in memory now.
  size_t pagedOutputBytes() const { return pages_.mapped; }
  size_t residentOutputBytes() const;

 private:
  struct Stream;
  struct Callbacks;

  Stream* find(int32_t id);
  void handOut(int32_t id, Stream& s);
  void dropHeaders(Stream& s);
  void refuseHeaders(Stream& s);  // the stream's header block is answered 431
  void endBlock();                // a header block has ended
  void answerOwn(int32_t id, int status, std::string_view text);
  void submit(int32_t id, Stream& s, wire::BufferedWriter& w, bool streamed = false);
  // Drops what the stream holds of its answer.
  void dropAnswer(Stream& s);
  // A HEADERS frame on id begins: whether it opens a stream below the
  // highest (the connection then ends).
  bool opensBackwards(int32_t id);
  void resetHere(int32_t id);
  // Has the library ask for the stream's body again.
  void wake(int32_t id, Stream& s);

  // The allocator's state: the one block placed in pages of its own (the
  // library's output buffer, made while the session is created).
  struct OutputPages {
    void* block = nullptr;
    size_t mapped = 0;     // the pages' bytes
    bool placing = false;  // the session is being created
    bool drained = false;  // the last call for output found nothing to send
    bool rested = false;   // the pages have been handed back since
  };
  struct Alloc;

  SessionConfig cfg_;
  RequestSink sink_;
  OutputPages pages_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::set<int32_t> awaiting_;  // handed out, not yet answered
  struct Ready {
    int32_t id;
    Request req;
    RequestBudget::Lease lease;
  };
  std::vector<Ready> ready_;        // handed out during receive, for the sink
  RequestBudget::Lease handing_;    // the lease of the request in the sink
  size_t arrivingHeaderBytes_ = 0;  // header fields kept by streams not yet handed out
  bool calm_ = false;               // over connectionHeaderLimit: the connection ends
  // The header block arriving (one at a time on a connection): its bytes so
  // far, what the library may hold of it undecoded, charged to the budget,
  // and whether the budget refused that.
  size_t blockBytes_ = 0;
  int32_t blockStream_ = 0;  // the stream whose header block it is
  RequestBudget::Lease undecoded_;
  bool blockRefused_ = false;
  bool failed_ = false;
  // The highest stream the peer has opened, and the streams below it this
  // side reset lately (the peer may still send on them).
  int32_t highestStream_ = 0;
  std::set<int32_t> resetHere_;
  bool backwards_ = false;  // a stream opened below highestStream_: the connection ends
};

}  // namespace qb::http::h2
