// The HTTP/1.1 wire side that needs no sockets: request targets, header key
// spelling, the buffered response writer and the bytes of an answer, and the
// checks of a websocket handshake request. Used by the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/thread_annotations.hpp"
#include "core/http/answer_budget.hpp"
#include "core/http/http.hpp"

namespace qb::http::wire {

// "content-type" -> "Content-Type"; a name holding a character that is not
// allowed in a field name is returned unchanged.
std::string canonicalKey(std::string_view name);
// The same, in place.
void canonicalizeKey(std::string& name);

// HTTP dates, the Date field form: "Mon, 02 Jan 2006 15:04:05 GMT". parse
// also takes the RFC 850 and asctime forms.
std::string formatHTTPDate(time_t t);
std::optional<time_t> parseHTTPDate(std::string_view s);

// "HTTP/1.1 404 Not Found" (no line end); unknown codes read "status code N".
std::string statusLine(int status);

struct Target {
  std::string rawPath;   // still escaped
  std::string rawQuery;  // after "?", without it
  std::string host;      // from an absolute-form target; empty otherwise
};
// Splits a request target: origin form ("/a?b"), absolute form
// ("http://h/a?b"), "*" for OPTIONS, authority form for CONNECT. nullopt when
// a server must refuse it.
std::optional<Target> parseTarget(std::string_view target, std::string_view method);

// Whether a comma-separated field of h (any of its lines) lists token,
// compared without regard to case.
bool hasToken(const Headers& h, std::string_view name, std::string_view token);

// Whether a body may follow a status (not 1xx, 204, 304).
bool bodyAllowed(int status);

// Where the body of a large answer goes while its handler still writes it:
// the connection sends each piece as it comes. Thread-safe: the handler's
// thread pushes, the connection's thread pops. At most about limit bytes wait
// in it; a push beyond that blocks until the connection has taken some.
// Its charge is the answer's part of the answer budget (none: counted only),
// which the writer takes before it writes and the connection gives back as
// the bytes leave; closing the queue closes it.
class PieceQueue {
 public:
  // wake is called, outside the lock, after every push and must bring the
  // connection's thread to pop (it may run on any thread).
  PieceQueue(size_t limit, std::function<void()> wake, std::shared_ptr<AnswerCharge> charge = nullptr)
      : limit_(limit), wake_(std::move(wake)), charge_(charge ? std::move(charge) : std::make_shared<AnswerCharge>()) {}
  // False once the connection takes nothing more (the piece is dropped).
  bool push(std::string piece);
  // The next piece, nullopt when none waits.
  std::optional<std::string> pop();
  // Whether a piece was ever pushed: the answer's head is fixed and goes
  // out before its body.
  bool started() const;
  bool empty() const;
  // The connection takes nothing more: waiting and later pushes fail, and
  // the charge is closed.
  void close();
  bool closed() const;
  const std::shared_ptr<AnswerCharge>& charge() const { return charge_; }

 private:
  const size_t limit_;
  std::function<void()> wake_;
  const std::shared_ptr<AnswerCharge> charge_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_ QB_GUARDED_BY(mu_);
  size_t queued_ QB_GUARDED_BY(mu_) = 0;
  bool started_ QB_GUARDED_BY(mu_) = false;
  bool closed_ QB_GUARDED_BY(mu_) = false;
};

// The response writer the server hands to handlers: it keeps the status and
// header fields fixed at the first writeHeader or write and collects the body.
class BufferedWriter : public ResponseWriter {
 public:
  explicit BufferedWriter(bool head = false) : head_(head) {}
  // After the status is fixed: a copy, whose changes are ignored.
  Headers& header() override;
  // Keeps a reference to the block (see ResponseWriter); its fields are not
  // seen through header() or fields().
  void setFields(const FieldBlock& block) override;
  // Codes outside 200..999 are ignored (informational answers are the
  // server's own business).
  void writeHeader(int status) override;
  // Both return 0, and keep nothing, once the client has gone (gone()).
  // Streaming, they first take room in the queue's charge, waiting while the
  // answer budget is full.
  size_t write(std::string_view data) override;
  size_t writeOwned(std::string data) override;
  // The client has gone (the connection ended, the stream was reset, a
  // piece could not be sent): nothing written from now on goes out.
  bool gone() const override;
  // The body bytes that left for the client, of a streamed answer.
  size_t sentBytes() const override { return queue_ ? queue_->charge()->sentBytes() : 0; }
  // Takes room for n more bytes in the queue's charge, waiting while the
  // answer budget is full.
  bool awaitRoom(size_t n) override { return room(n); }

  // Sends the body through queue, piece by piece, once threshold bytes of it
  // are held (never for HEAD). Set before the handler runs.
  void streamTo(PieceQueue* queue, size_t threshold) {
    queue_ = head_ ? nullptr : queue;
    threshold_ = threshold;
  }
  // The flag the connection sets when the client has gone (Exchange::gone).
  void watchGone(std::shared_ptr<const std::atomic<bool>> flag) { goneFlag_ = std::move(flag); }
  // Pieces went to the queue: the head is fixed and body() holds only what
  // was written after the last piece.
  bool streaming() const { return streaming_; }
  // A streamed answer that cannot be finished (its handler failed midway):
  // the connection ends without completing it.
  void fail() { failed_ = true; }
  bool failed() const { return failed_; }

  int status() const { return status_; }  // 0 until fixed
  // The header fields that go out: those fixed with the status, or the
  // current ones while no status is fixed.
  const Headers& fields() const { return status_ ? sent_ : headers_; }
  const FieldBlock* block() const { return block_; }
  const std::string& body() const { return body_; }
  // Hands the body over, leaving it empty.
  std::string takeBody() { return std::move(body_); }
  bool head() const { return head_; }

  // The connection was taken over: later writes are dropped and no answer
  // follows the handler.
  void hijack() { hijacked_ = true; }
  bool hijacked() const { return hijacked_; }
  // Forgets what was written (for the server's own error answer).
  void reset();

 private:
  bool head_;
  bool hijacked_ = false;
  int status_ = 0;
  bool copied_ = false;  // headers_ holds a copy of sent_
  Headers headers_;
  Headers sent_;
  const FieldBlock* block_ = nullptr;
  std::string body_;
  PieceQueue* queue_ = nullptr;
  size_t threshold_ = 0;
  bool streaming_ = false;
  bool dropping_ = false;  // the queue takes nothing more
  bool failed_ = false;
  std::shared_ptr<const std::atomic<bool>> goneFlag_;
  size_t charged_ = 0;  // taken from the charge for body_ and the room after it

  // Room for n more bytes in the charge; false once the client has gone.
  bool room(size_t n);
  void spill();
};

// The header fields of an answer as they go out: names canonical, values
// without line breaks, invalid names, Content-Length and Transfer-Encoding
// left out; ascending by name, the handler's own fields (in the order set)
// before, and instead of, a block field of the same name. The views point
// into the writer, its block or owned. Reusing one object saves allocations.
struct AnswerFields {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::optional<std::string_view> declaredLength;  // the handler's Content-Length
  bool hasDate = false, hasType = false, hasConnection = false;
  std::vector<std::string> owned;
  std::vector<std::pair<std::string_view, std::string_view>> scratch;  // the merge with the block
};
void collectFields(const BufferedWriter& w, AnswerFields& out);
// The fields that follow the collected ones on either protocol version: Date
// unless the handler set it, then, where the status allows a body,
// Content-Length and a default Content-Type. Calls add for each.
void addDerivedFields(const BufferedWriter& w, const AnswerFields& f, std::chrono::system_clock::time_point now,
                      const std::function<void(std::string_view, std::string_view)>& add);

enum class Persist { Default, Close, KeepAlive };

// The head of the answer a handler wrote (status 200 when it wrote nothing):
// the status line, the handler's fields in key order, then Date,
// Content-Length, a default Content-Type and the Connection field, up to the
// blank line. Persist::Close adds "Connection: close" and Persist::KeepAlive
// "Connection: keep-alive" (for an HTTP/1.0 client that asked for it) unless
// the handler set Connection itself. The body follows as w.body() when
// bodyAllowed and not HEAD.
std::string renderHead(const BufferedWriter& w, Persist persist, std::chrono::system_clock::time_point now);
// The same into out, replacing what it held: a buffer kept across answers
// saves an allocation each.
void renderHeadInto(std::string& out, const BufferedWriter& w, Persist persist,
                    std::chrono::system_clock::time_point now);
// The head of a streamed answer (w.streaming()): as renderHead, but without
// Content-Length; chunked adds "Transfer-Encoding: chunked" (else the body
// ends with the connection, and persist should be Close). Reads only what is
// fixed with the status, so it may run while the handler still writes.
std::string renderStreamHead(const BufferedWriter& w, Persist persist, bool chunked,
                             std::chrono::system_clock::time_point now);
// Whether the handler's answer asks to close the connection.
bool closeRequested(const BufferedWriter& w);

// A complete answer of the server's own, ending the connection.
std::string renderOwn(int status, std::string_view contentType, std::string_view body,
                      std::chrono::system_clock::time_point now);

// Checks a websocket handshake request in the order of the usual Go
// websocket upgrader: 0 when it may be upgraded, else the status to answer.
int checkUpgrade(const Request& r, const WebSocketOptions& o);
// Writes the refusal of a handshake: the status text as a plain-text body.
void writeUpgradeError(ResponseWriter& w, int status);

}  // namespace qb::http::wire
