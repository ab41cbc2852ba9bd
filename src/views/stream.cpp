#include "views/stream.hpp"

#include <condition_variable>
#include <optional>
#include <string_view>
#include <thread>

#include "core/http/httputil.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/base/ticker.hpp"
#include "core/vyos/client.hpp"
#include "core/audit.hpp"

namespace qb::views {

namespace {

// ---------------------------------------------------------------------------
// The host of an Origin, read with the leniency of the usual URL parsers of
// the web platform's servers: whatever they accept is a URL, and its host is
// what stands between "//" and the next "/" (after any user info).

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every "%" starts two hex digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view allowed = "-._:~!$&'()*+,;=%@";
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x80 && !isAlnum(c) && allowed.find(c) == std::string_view::npos) return false;
  return true;
}

// The host as the parser keeps it (escapes of bytes from 0x80 and "%25"
// decoded), or nullopt when it is not a valid host.
std::optional<std::string> unescapeHost(std::string_view s) {
  static constexpr std::string_view allowed = "!$&'()*+,;=:[]<>\"-_.~";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      int v = hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]);
      if (v < 0x80 && v != 0x25) return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !isAlnum(c) && allowed.find(c) == std::string_view::npos)
      return std::nullopt;
    out += c;
  }
  return out;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (hasPrefix(host, "[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescapeHost(host);
}

// The host of the URL (empty when it has none), or nullopt when the text is
// not a URL.
std::optional<std::string> urlHost(std::string_view raw) {
  std::string_view fragment;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  if (!validEscapes(fragment)) return std::nullopt;

  std::string_view scheme, rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!hasPrefix(rest, "/")) {
    if (!scheme.empty()) return std::string();  // opaque: no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::string host;
  if ((!scheme.empty() || !hasPrefix(rest, "///")) && hasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostPart = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo) || !validEscapes(userinfo)) return std::nullopt;
      hostPart = authority.substr(at + 1);
    }
    auto h = parseHost(hostPart);
    if (!h) return std::nullopt;
    host = std::move(*h);
  }
  if (!validEscapes(rest)) return std::nullopt;
  return host;
}

// What the reader thread tells the handler.
class ReaderEnd {
 public:
  void finish() {
    {
      MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool done() const {
    MutexLock lock(mu_);
    return done_;
  }
  // Waits until t; false when the reader ended first.
  bool waitUntil(TickSchedule::Clock::time_point t) const {
    MutexLock lock(mu_);
    return !cv_.wait_until(lock.native(), t, [&]() QB_REQUIRES(mu_) { return done_; });
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ QB_GUARDED_BY(mu_) = false;
};

// The principal's key in byWho_: the kind cannot hold a line feed.
std::string principalKey(const std::string& kind, const std::string& name) { return kind + "\n" + name; }

}  // namespace

bool sameOriginWS(const http::Request& r) {
  std::string origin = r.headers.get("Origin");
  if (origin.empty()) return true;
  auto host = urlHost(origin);
  if (!host) return false;
  return asciiEqualFold(*host, r.host);
}

std::string streamFrame(const RouterReply<vyosResponse>& res, int64_t ts) {
  json frame;
  if (!res.ok()) {
    frame = json{{"type", "error"}, {"ts", ts}, {"error", res.failureText()}};
  } else {
    frame = json{{"type", "interface_stats"}, {"ts", ts}, {"data", res->Data}};
  }
  return toJSON(frame);
}

int64_t unixMillisNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One admitted stream; gives its places back when it goes.
class LiveStreams::Slot {
 public:
  Slot(LiveStreams& s, std::string who) : s_(s), who_(std::move(who)) {
    MutexLock lock(s_.mu_);
    auto it = s_.byWho_.find(who_);
    size_t mine = it == s_.byWho_.end() ? 0 : it->second;
    admitted_ = s_.open_ < s_.limit_ && mine < s_.perPrincipal_;
    if (!admitted_) return;
    ++s_.open_;
    ++s_.byWho_[who_];
  }
  ~Slot() {
    if (!admitted_) return;
    MutexLock lock(s_.mu_);
    --s_.open_;
    auto it = s_.byWho_.find(who_);
    if (--it->second == 0) s_.byWho_.erase(it);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool admitted() const { return admitted_; }

 private:
  LiveStreams& s_;
  std::string who_;
  bool admitted_ = false;
};

size_t LiveStreams::open() const {
  MutexLock lock(mu_);
  return open_;
}

void LiveStreams::serve(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  const Principal who = principalOf(r);
  Slot slot(*this, principalKey(who.Kind, who.Name));
  if (!slot.admitted()) {
    writeError(w, 503, "too many live streams");
    return;
  }
  // The server sets upgrade on every request it serves; without it there is
  // no connection to take over.
  if (!r.upgrade) {
    writeError(w, 400, "websocket upgrade required");
    return;
  }
  http::WebSocketOptions o;
  o.readLimit = kStreamReadLimit;
  o.checkOrigin = sameOriginWS;
  std::shared_ptr<http::WebSocket> ws = r.upgrade(o);
  if (!ws) return;  // the handshake error is answered already

  auto readerEnd = std::make_shared<ReaderEnd>();
  std::thread reader([ws, readerEnd] {
    while (ws->read()) {
    }
    readerEnd->finish();
  });

  TickSchedule ticks(interval_);
  for (;;) {
    RouterReply<vyosResponse> res = client.ShowUncached({"interfaces"});
    std::string frame = streamFrame(res, unixMillisNow());
    if (readerEnd->done()) break;
    if (!ws->sendText(frame)) break;
    if (!readerEnd->waitUntil(ticks.due())) break;
    ticks.take(TickSchedule::Clock::now());
  }
  // Closing fails the reader's pending read, which ends it.
  ws->close();
  reader.join();
}

void handleStream(LiveStreams& streams, VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  streams.serve(client, w, r);
}

}  // namespace qb::views
