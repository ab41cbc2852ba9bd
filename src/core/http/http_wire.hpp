// The HTTP/1.1 wire side that needs no sockets: request targets, header key
// spelling, the buffered response writer and the bytes of an answer, and the
// checks of a websocket handshake request. Used by the server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http.hpp"

namespace qb::http::wire {

// "content-type" -> "Content-Type"; a name holding a character that is not
// allowed in a field name is returned unchanged.
std::string canonicalKey(std::string_view name);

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
  size_t write(std::string_view data) override;

  int status() const { return status_; }  // 0 until fixed
  // The header fields that go out: those fixed with the status, or the
  // current ones while no status is fixed.
  const Headers& fields() const { return status_ ? sent_ : headers_; }
  const FieldBlock* block() const { return block_; }
  const std::string& body() const { return body_; }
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
};
void collectFields(const BufferedWriter& w, AnswerFields& out);

enum class Persist { Default, Close, KeepAlive };

// The bytes of the answer a handler wrote (status 200 when it wrote
// nothing): the handler's fields in key order, then Date, Content-Length,
// a default Content-Type and the Connection field. Persist::Close adds
// "Connection: close" and Persist::KeepAlive "Connection: keep-alive" (for an
// HTTP/1.0 client that asked for it) unless the handler set Connection itself.
std::string renderResponse(const BufferedWriter& w, Persist persist, std::chrono::system_clock::time_point now);
// The same without the body: the status line and fields, up to the blank
// line. The body follows as w.body() when bodyAllowed and not HEAD.
std::string renderHead(const BufferedWriter& w, Persist persist, std::chrono::system_clock::time_point now);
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
