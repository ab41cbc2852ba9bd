// The agent's own HTTP request and response types. Handlers see only these;
// the network side lives in the server.
#pragma once

#include "core/base/text.hpp"

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::http {

// Header fields: names compared without regard to case, several values per
// name, insertion order kept.
class Headers {
 public:
  Headers() = default;
  // The fields given, in their order.
  explicit Headers(std::vector<std::pair<std::string, std::string>> items) : items_(std::move(items)) {}
  // First value of the field, empty when absent.
  std::string get(std::string_view name) const;
  std::optional<std::string> find(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// URL escaping lives with the text helpers; the frame's callers name it here.
using ::qb::pathEscape;
using ::qb::pathUnescape;
using ::qb::queryEscape;
using ::qb::queryUnescape;

// A parsed query string: each name with its values in order.
using Query = std::vector<std::pair<std::string, std::string>>;
Query parseQuery(std::string_view raw);

class WebSocket;
struct Request;
struct RouteMatch;
struct RouteResolution;

struct WebSocketOptions {
  size_t readLimit = 4096;  // largest incoming message; a larger one closes with 1009
  // When set and it returns false, the handshake is refused with 403.
  std::function<bool(const Request&)> checkOrigin;
};

struct Request {
  std::string method;    // "GET"
  std::string target;    // the request target as sent ("/api/x?y=1")
  std::string path;      // decoded URL path ("/api/x")
  std::string rawPath;   // the path as sent, still escaped
  std::string rawQuery;  // "y=1"
  std::string proto = "HTTP/1.1";
  std::string host;  // the Host header
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "127.0.0.1:50312" or "[::1]:50312"
  bool tls = false;        // came over TLS
  // X-Forwarded-For is trusted (ServerConfig::trustProxy): see clientIP.
  bool trustProxy = false;
  // The body was larger than the server reads and was left unread (body is
  // empty): the route table answers 413, the connection then closes.
  bool bodyTooLarge = false;

  // Path values of the matched pattern ("{id}" -> value).
  std::map<std::string, std::string> pathValues;
  // Per-request values set by the layers around a handler (the caller's identity).
  std::map<std::string, std::any> context;
  // What the router made of the request (mux.hpp); null until it saw it.
  const RouteMatch* route = nullptr;
  // What the router found when the server asked where the request runs,
  // for the serving that follows (mux.hpp); null when no router was asked.
  std::shared_ptr<const RouteResolution> resolution;

  // Set by the server for a request that may be upgraded to a websocket.
  // Answers the handshake and hands the connection to the caller; nullptr when
  // the request is not a valid upgrade (the handshake error is already sent).
  std::function<std::shared_ptr<WebSocket>(const WebSocketOptions&)> upgrade;

  std::string pathValue(const std::string& name) const;
  // First value of a query parameter; empty when absent.
  std::string queryValue(std::string_view name) const;
  // nullopt when the parameter is absent.
  std::optional<std::string> queryParam(std::string_view name) const;
  const Query& query() const;
  // Value of a cookie; nullopt when absent.
  std::optional<std::string> cookie(std::string_view name) const;

 private:
  mutable std::optional<Query> query_;
};

// Header fields made once for many answers: canonical names in ascending
// order, values without line breaks. Made at start-up, never changed.
struct FieldBlock {
  std::vector<std::pair<std::string, std::string>> fields;
};

// The answer side. The status and header fields are sent with the first
// writeHeader or write; later header changes are ignored, and later status
// changes too.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sets every field of the block, as header().set would. The server's own
  // writer keeps a reference to the block instead, and a field the handler
  // sets itself wins over the block's; block lives as long as the process.
  virtual void setFields(const FieldBlock& block) {
    for (const auto& [k, v] : block.fields) header().set(k, v);
  }
  virtual void writeHeader(int status) = 0;
  // Appends body bytes (sends status 200 first when none was sent).
  virtual size_t write(std::string_view data) = 0;
  // The same, taking the bytes over: a writer that keeps them saves a copy.
  virtual size_t writeOwned(std::string data) { return write(data); }
  // Whether the client has gone before the end of the answer (its
  // connection ended, its stream was reset): what is written from then on
  // goes nowhere and the writes return 0. A handler that makes a long
  // answer stops when it sees this.
  virtual bool gone() const { return false; }
  // The body bytes that have left for the client so far; of a gone
  // answer, all that ever will.
  virtual size_t sentBytes() const { return 0; }
  // Waits until the answer may hold n more bytes, before the handler makes
  // them: a large answer whose client reads slowly holds its handler here
  // rather than a piece made in vain. False once the client has gone.
  virtual bool awaitRoom(size_t n) {
    (void)n;
    return !gone();
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Where the server runs a route's handler, as the route table declares it.
// The admission phase (admission.hpp) turns it, with the route's gate and
// probe, into the request's Admission before any of the chain runs.
enum class Placement : unsigned char {
  Local,          // a worker thread of the local share: state, hashing, files
  Router,         // a worker thread of the router share: calls the router
  Inline,         // the I/O thread: never blocks
  InlineOrRouter  // the I/O thread when fresh cached reads answer it, else the router share
};

// Where a request's chain runs, as its admission phase decided: once, there.
enum class Where : unsigned char {
  Here,   // on the I/O thread, inside a qb::NonBlockingScope
  Local,  // a worker of the local share
  Router  // a worker of the router share
};

// What the admission phase decided for a request, before its chain runs.
struct Admission {
  Admission() = default;
  // The decision of a route without gate or probe: Inline runs here, the
  // others on their share (InlineOrRouter on the router share).
  Admission(Placement declared)  // NOLINT: a plain placement is a decision
      : where(declared == Placement::Inline  ? Where::Here
              : declared == Placement::Local ? Where::Local
                                             : Where::Router),
        placement(declared) {}
  Admission(Where w, Placement declared, bool refusal = false) : where(w), placement(declared), refusal(refusal) {}

  Where where = Where::Local;
  Placement placement = Placement::Local;  // the route's, as declared
  // The gate refuses the request: its answer needs no body, and a client
  // that waits to send one (Expect: 100-continue) is not asked for it.
  bool refusal = false;
};

// The admission phase of a server: decides, before the chain, where a
// request runs. It may leave what it found on the request
// (Request::resolution, Request::context) for the chain's run.
using Placer = std::function<Admission(Request&)>;

// An upgraded connection, used from the handler's own thread. Each call
// blocks until done; all fail (false / nullopt) once the connection is gone.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual bool sendText(std::string_view text) = 0;
  // Next text or binary message; nullopt when the peer closed or failed.
  virtual std::optional<std::string> read() = 0;
  virtual void close() = 0;
};

// A response collected in memory: for tests and for layers that need the
// whole answer.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  size_t write(std::string_view data) override;

  int status = 0;  // 0 until sent
  Headers sentHeaders;
  std::string body;

 private:
  Headers headers_;
};

// Reason phrase for a status ("Not Found").
std::string_view statusText(int status);

}  // namespace qb::http
