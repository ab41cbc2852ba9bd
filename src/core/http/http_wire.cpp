/*
 * Writes and reads HTTP/1.1 wire text: canonical field names, HTTP dates, status lines, request
 * targets and comma-separated tokens. A BufferedWriter keeps a handler's status, fields and body.
 * With a PieceQueue attached, a body that reaches threshold_ is pushed as pieces charged to the
 * queue's budget, and a closed queue or a spent budget turns later writes into drops. PieceQueue
 * hands pieces from the writing thread, which blocks at its limit, to the connection that pops
 * them. collectFields and addDerivedFields feed renderHeadAs, which builds heads using
 * thread-local lists; renderOwn builds the server's own closing answers.
 */
#include "core/http/http_wire.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace qb::http::wire {

namespace {

// Indexed by tm_wday, where 0 is Sunday; the months are indexed by tm_mon, 0 to 11.
constexpr std::string_view kHTTPDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kHTTPMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds an uppercase letter onto its lowercase form, so one range test covers
  // both cases; no non-letter lands in 'a' to 'z' this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  // An empty name is never valid, so it is never canonicalized or sent.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

// Line breaks in a handler's field value would end the field early.
std::string cleanValue(std::string_view v) {
  // Each break becomes one space, so the value keeps its length.
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// One "Name: value" line, in one step: a head is made of many.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  const size_t at = out.size();
  // Grows once by name, value and four bytes for ": " and CRLF: "Date" with value "x" adds 9
  // bytes.
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  // An empty view's data may be null, and memcpy must not get a null pointer even for zero bytes.
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

}  // namespace

std::string canonicalKey(std::string_view name) {
  std::string out(name);
  canonicalizeKey(out);
  return out;
}

// Invalid names are left as they are. Otherwise the first character and each one after '-' go to
// upper case and the rest to lower case: "content-TYPE" becomes "Content-Type" and "x_y" becomes
// "X_y".
void canonicalizeKey(std::string& name) {
  if (!validFieldName(name)) return;
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

std::string formatHTTPDate(time_t t) {
  struct tm tm {};
  // Breaks the time down in UTC, so the text does not depend on the local zone.
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kHTTPDays[tm.tm_wday], tm.tm_mday,
                     kHTTPMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<time_t> parseHTTPDate(std::string_view s) {
  // strptime needs a NUL-terminated string, which a string_view does not promise.
  std::string text(s);
  // RFC 1123, RFC 850 and the C library's asctime form.
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), layout, &tm);
    // A layout counts only if it consumes the whole text; timegm reads the fields as UTC.
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

std::string statusLine(int status) {
  auto text = statusText(status);
  std::string code = std::to_string(status);
  while (code.size() < 3) code.insert(code.begin(), '0');
  if (text.empty()) return "HTTP/1.1 " + code + " status code " + std::to_string(status);
  return "HTTP/1.1 " + code + " " + std::string(text);
}

std::optional<Target> parseTarget(std::string_view target, std::string_view method) {
  Target t;
  if (target.empty()) return std::nullopt;
  if (method == "CONNECT" && target.front() != '/') {
    t.host = std::string(target);
    return t;
  }
  if (target == "*") {
    if (method != "OPTIONS") return std::nullopt;
    t.rawPath = "*";
    return t;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority [path] ["?" query].
    auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto scheme = target.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    auto after = target.substr(colon + 3);
    auto end = after.find_first_of("/?");
    auto authority = after.substr(0, end);
    // Drops userinfo up to the last '@', so the host is what follows it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    t.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  }
  auto q = rest.find('?');
  t.rawPath = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  return t;
}

// Looks at every value of the field, split on commas and trimmed, compared without case:
// "keep-alive, Close" holds "close".
bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& line : h.values(name))
    for (const auto& part : split(line, ","))
      if (asciiEqualFold(trimSpace(part), token)) return true;
  return false;
}

// 1xx, 204 and 304 answers carry no body, so no length or type is derived for them.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

Headers& BufferedWriter::header() {
  // Before a status is written, the handler edits headers_ directly. Afterwards, the first call
  // hands out a copy of sent_, so edits never touch sent_ as it was at writeHeader.
  if (status_ && !copied_) {
    headers_ = sent_;
    copied_ = true;
  }
  return headers_;
}

void BufferedWriter::setFields(const FieldBlock& block) {
  // Only the address is kept, so the block must outlive the writer's use of it; a block set after
  // the status is ignored.
  if (status_ == 0 && !hijacked_) block_ = &block;
}

void BufferedWriter::writeHeader(int status) {
  if (hijacked_ || status_ != 0) return;
  // Only the first final status counts; 1xx and out-of-range codes are ignored, leaving the status
  // unset.
  if (status < 200 || status > 999) return;
  status_ = status;
  sent_ = std::move(headers_);
  headers_ = Headers();
  copied_ = false;
}

size_t BufferedWriter::write(std::string_view data) {
  if (hijacked_) return 0;
  // A body written without a status makes it 200. Writing returns 0 when hijacked, when the status
  // allows no body, when no charge is left, or once dropping.
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed(status_)) return 0;
  if (!room(data.size())) return 0;
  body_.append(data);
  spill();
  return dropping_ ? 0 : data.size();
}

size_t BufferedWriter::writeOwned(std::string data) {
  if (hijacked_) return 0;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed(status_)) return 0;
  size_t n = data.size();
  if (!room(n)) return 0;
  // Moving into an empty body spares copying the first or only write.
  if (body_.empty()) body_ = std::move(data);
  else body_.append(data);
  spill();
  return dropping_ ? 0 : n;
}

bool BufferedWriter::gone() const {
  // The queue's close closes its charge: one atomic read per write.
  return dropping_ || (queue_ && queue_->charge()->closed()) || (goneFlag_ && goneFlag_->load());
}

namespace {

// The least a streamed answer takes from its charge at a time: many small
// writes take the budget's lock once per step.
constexpr size_t kChargeStep = 64 * 1024;

}  // namespace

bool BufferedWriter::room(size_t n) {
  if (gone()) {
    // What was written before the client left is not kept either.
    dropping_ = true;
    body_ = std::string();
    return false;
  }
  // Without a queue, nothing is charged. Bytes already taken cover writes until body_ plus n
  // passes charged_.
  if (!queue_ || body_.size() + n <= charged_) return true;
  // Takes at least one step: charged_ 0, body 10 bytes, n 100 gives max(110, 65536) = 65536, so
  // the next writes up to that size take no lock.
  const size_t more = std::max(body_.size() + n - charged_, kChargeStep);
  if (!queue_->charge()->take(more)) {
    dropping_ = true;
    body_ = std::string();
    return false;
  }
  charged_ += more;
  return true;
}

void BufferedWriter::spill() {
  // Below threshold_, the body stays buffered and is sent whole with a Content-Length head.
  if (!queue_ || body_.size() < threshold_) return;
  // Once set, reset no longer clears anything, because pieces may already be queued.
  streaming_ = true;
  // The piece's bytes stay charged until the connection has sent them.
  charged_ -= std::min(charged_, body_.size());
  // A connection that takes nothing more: the rest is dropped.
  if (!dropping_ && !queue_->push(std::move(body_))) dropping_ = true;
  body_ = std::string();
}

bool PieceQueue::push(std::string piece) {
  {
    MutexLock lk(mu_);
    // Blocks the writer while queued bytes are at limit_. A piece larger than limit_ still enters
    // once the queue falls below it. close ends every wait.
    cv_.wait(lk.native(), [this]() QB_REQUIRES(mu_) { return closed_ || queued_ < limit_; });
    if (closed_) return false;
    started_ = true;
    queued_ += piece.size();
    pieces_.push_back(std::move(piece));
  }
  // Wakes the connection after the lock is released, so the woken side does not stop on mu_.
  wake_();
  return true;
}

std::optional<std::string> PieceQueue::pop() {
  MutexLock lk(mu_);
  // Never waits: an empty queue gives nullopt and the connection must poll again after wake_.
  if (pieces_.empty()) return std::nullopt;
  std::string piece = std::move(pieces_.front());
  pieces_.pop_front();
  queued_ -= piece.size();
  // Popping frees room, so writers blocked in push recheck their condition.
  cv_.notify_all();
  return piece;
}

bool PieceQueue::started() const {
  MutexLock lk(mu_);
  return started_;
}

bool PieceQueue::empty() const {
  MutexLock lk(mu_);
  return pieces_.empty();
}

void PieceQueue::close() {
  {
    MutexLock lk(mu_);
    closed_ = true;
    // Queued pieces are dropped unsent, and blocked pushers wake to see closed_ and return false.
    pieces_.clear();
    queued_ = 0;
    cv_.notify_all();
  }
  // Closing the charge makes the writer's gone() true, so its next write drops instead of
  // buffering.
  charge_->close();
}

bool PieceQueue::closed() const {
  MutexLock lk(mu_);
  return closed_;
}

void BufferedWriter::reset() {
  // The pieces sent cannot be taken back.
  if (streaming_) return;
  // Resets status, fields, block and body; hijacked_, dropping_ and charged_ keep their values.
  status_ = 0;
  copied_ = false;
  headers_ = Headers();
  sent_ = Headers();
  block_ = nullptr;
  body_.clear();
}

bool closeRequested(const BufferedWriter& w) { return hasToken(w.fields(), "Connection", "close"); }

namespace {

// Checks the same case rule canonicalizeKey applies, so collectFields copies only names that need
// changing.
bool isCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

template <class Int>
void appendDecimal(std::string& out, Int v) {
  // 24 characters hold any 64-bit integer with its sign; the error code is not checked.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

// The Date field's text, formatted once a second per thread: a function of
// the second alone, so a thread's copy is never wrong, only old, and then
// made again.
struct DateText {
  time_t second = -1;
  std::string text;
};

// The reference points into this thread's cache and stays valid only until a call on the same
// thread in a later second.
const std::string& dateText(std::chrono::system_clock::time_point now) {
  thread_local DateText date;
  time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != date.second) {
    date.text = formatHTTPDate(t);
    date.second = t;
  }
  return date.text;
}

void appendStatusLine(std::string& out, int status) {
  auto text = statusText(status);
  out += "HTTP/1.1 ";
  // Pads 0 to 99 to three digits like statusLine; negative codes are written as is.
  if (status >= 0 && status < 100) out.append(status < 10 ? "00" : "0");
  appendDecimal(out, status);
  if (text.empty()) {
    out += " status code ";
    out += std::to_string(status);
  } else {
    out += ' ';
    out += text;
  }
}

}  // namespace

// Fills out from the handler's fields: invalid names are skipped and others are canonicalized. The
// first Content-Length is kept aside and Transfer-Encoding is dropped, since both are derived.
// Values with CR or LF are cleaned. Names end up sorted with equal names in handler order, then
// the block's fields are merged in. Views point into w's fields or into out.owned.
void collectFields(const BufferedWriter& w, AnswerFields& out) {
  const auto& items = w.fields().items();
  out.fields.clear();
  out.owned.clear();
  // Each item adds at most two strings, so owned never reallocates and the strings the views point
  // to never move.
  out.owned.reserve(2 * items.size());  // views into it stay valid
  out.declaredLength.reset();
  out.hasDate = out.hasType = out.hasConnection = false;
  for (const auto& [k, v] : items) {
    if (!validFieldName(k)) continue;
    std::string_view key = k;
    if (!isCanonical(key)) key = out.owned.emplace_back(canonicalKey(k));
    if (key == "Content-Length") {
      // Later Content-Length values are ignored; only the first can be echoed for a HEAD answer.
      if (!out.declaredLength) out.declaredLength = v;
      continue;
    }
    if (key == "Transfer-Encoding") continue;
    if (key == "Date") out.hasDate = true;
    if (key == "Content-Type") out.hasType = true;
    if (key == "Connection") out.hasConnection = true;
    std::string_view value = v;
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }))
      value = out.owned.emplace_back(cleanValue(v));
    // Insertion keeps the order of equal names; a handler sets few fields.
    auto pos = out.fields.end();
    while (pos != out.fields.begin() && (pos - 1)->first > key) --pos;
    out.fields.emplace(pos, key, value);
  }
  // The block's fields are assumed sorted by name. A name the handler set hides the block's entry:
  // handler {Date, Server} and block {Server, Vary} add only Vary. std::merge takes equal names
  // from the first range first.
  if (const FieldBlock* b = w.block()) {
    // Both lists are sorted: merge, the handler's names first.
    size_t own = out.fields.size(), i = 0;
    for (const auto& [k, v] : b->fields) {
      while (i < own && out.fields[i].first < k) ++i;
      if (i < own && out.fields[i].first == k) continue;
      out.fields.emplace_back(k, v);
    }
    auto mid = out.fields.begin() + static_cast<std::ptrdiff_t>(own);
    out.scratch.clear();
    std::merge(out.fields.begin(), mid, mid, out.fields.end(), std::back_inserter(out.scratch),
               [](const auto& a, const auto& b) { return a.first < b.first; });
    // Swapping keeps both vectors' capacity in the thread-local lists.
    out.fields.swap(out.scratch);
  }
}

void addDerivedFields(const BufferedWriter& w, const AnswerFields& f, std::chrono::system_clock::time_point now,
                      const std::function<void(std::string_view, std::string_view)>& add) {
  // A writer with no status is answered as 200.
  int status = w.status() ? w.status() : 200;
  const std::string& body = w.body();
  if (!f.hasDate) add("Date", dateText(now));
  if (!bodyAllowed(status)) return;
  // A HEAD answer with no body repeats the handler's declared length. A HEAD with neither gets no
  // length, and every other answer states the body's real size.
  if (w.head() && body.empty() && f.declaredLength) {
    add("Content-Length", cleanValue(*f.declaredLength));
  } else if (!w.head() || !body.empty()) {
    char len[24];
    auto [end, ec] = std::to_chars(len, len + sizeof len, body.size());
    add("Content-Length", std::string_view(len, static_cast<size_t>(end - len)));
  }
  // A default type is added only for a non-empty body the handler left untyped.
  if (!f.hasType && !body.empty()) add("Content-Type", "text/plain; charset=utf-8");
}

namespace {

// The head of an answer; streamed: Transfer-Encoding (chunked) or nothing
// in place of Content-Length.
void renderHeadAs(std::string& out, const BufferedWriter& w, Persist persist, std::chrono::system_clock::time_point now,
                  bool streamed, bool chunked) {
  // The thread's own: its lists keep their capacity from one head to the
  // next, so that rendering a head allocates nothing but the head.
  thread_local AnswerFields f;
  // Every field view in f points into w or f.owned, so w must stay alive until the head is
  // appended.
  collectFields(w, f);
  size_t size = 64 + 192;  // the status line, and room for the derived fields
  for (const auto& [k, v] : f.fields) size += k.size() + v.size() + 4;
  out.clear();
  out.reserve(size);
  appendStatusLine(out, w.status() ? w.status() : 200);
  out += "\r\n";
  for (const auto& [k, v] : f.fields) appendField(out, k, v);
  // A streamed answer's length is unknown, so only a chunked answer gets Transfer-Encoding, and
  // the default type is added even for an empty body.
  if (!streamed) {
    addDerivedFields(w, f, now, [&out](std::string_view k, std::string_view v) { appendField(out, k, v); });
  } else {
    if (!f.hasDate) appendField(out, "Date", dateText(now));
    if (!f.hasType) appendField(out, "Content-Type", "text/plain; charset=utf-8");
    if (chunked) appendField(out, "Transfer-Encoding", "chunked");
  }
  // A Connection field set by the handler is kept; otherwise Persist values other than Close and
  // KeepAlive add nothing.
  if (!f.hasConnection) {
    if (persist == Persist::Close) appendField(out, "Connection", "close");
    else if (persist == Persist::KeepAlive) appendField(out, "Connection", "keep-alive");
  }
  out += "\r\n";
}

}  // namespace

std::string renderHead(const BufferedWriter& w, Persist persist, std::chrono::system_clock::time_point now) {
  std::string out;
  renderHeadAs(out, w, persist, now, false, false);
  return out;
}

void renderHeadInto(std::string& out, const BufferedWriter& w, Persist persist,
                    std::chrono::system_clock::time_point now) {
  // Clears and refills the caller's buffer, so a reused string keeps its capacity.
  renderHeadAs(out, w, persist, now, false, false);
}

std::string renderStreamHead(const BufferedWriter& w, Persist persist, bool chunked,
                             std::chrono::system_clock::time_point now) {
  std::string out;
  renderHeadAs(out, w, persist, now, true, chunked);
  return out;
}

// The server's own answer always closes the connection. Its Date is formatted anew rather than
// taken from the per-thread cache, and Content-Type is left out when empty.
std::string renderOwn(int status, std::string_view contentType, std::string_view body,
                      std::chrono::system_clock::time_point now) {
  std::string out = statusLine(status);
  out += "\r\n";
  if (!contentType.empty()) appendField(out, "Content-Type", contentType);
  appendField(out, "Date", formatHTTPDate(std::chrono::system_clock::to_time_t(now)));
  appendField(out, "Content-Length", std::to_string(body.size()));
  appendField(out, "Connection", "close");
  out += "\r\n";
  out += body;
  return out;
}

namespace {

// A Sec-WebSocket-Key must be the base64 text of 16 bytes.
bool validChallengeKey(std::string_view key) {
  // Sixteen bytes encode to 24 base64 characters, of which the last two are "==" padding; only the
  // first 22 are checked against the alphabet.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

int checkUpgrade(const Request& r, const WebSocketOptions& o) {
  // The order decides the code: a POST without upgrade fields gets 400, not 405. The origin check
  // runs before the key check, and 0 means the handshake may proceed.
  if (!hasToken(r.headers, "Connection", "upgrade")) return 400;
  if (!hasToken(r.headers, "Upgrade", "websocket")) return 400;
  if (r.method != "GET") return 405;
  if (!hasToken(r.headers, "Sec-WebSocket-Version", "13")) return 400;
  if (r.proto != "HTTP/1.1") return 400;
  if (o.checkOrigin && !o.checkOrigin(r)) return 403;
  if (!validChallengeKey(r.headers.get("Sec-WebSocket-Key"))) return 400;
  return 0;
}

void writeUpgradeError(ResponseWriter& w, int status) {
  auto& h = w.header();
  h.set("Sec-Websocket-Version", "13");
  // A stale length is removed so the head states the size of the text written below.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string text(statusText(status));
  text += '\n';
  // The body is the status text and a newline; write sets nothing when the status allows no body.
  w.write(text);
}

}  // namespace qb::http::wire
