#include "core/http/http_wire.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace qb::http::wire {

namespace {

constexpr std::string_view kHTTPDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kHTTPMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

// Line breaks in a handler's field value would end the field early.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::string canonicalKey(std::string_view name) {
  if (!validFieldName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string formatHTTPDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kHTTPDays[tm.tm_wday], tm.tm_mday,
                     kHTTPMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<time_t> parseHTTPDate(std::string_view s) {
  std::string text(s);
  // RFC 1123, RFC 850 and the C library's asctime form.
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), layout, &tm);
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
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    t.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  }
  auto q = rest.find('?');
  t.rawPath = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  return t;
}

bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& line : h.values(name))
    for (const auto& part : split(line, ","))
      if (asciiEqualFold(trimSpace(part), token)) return true;
  return false;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

void BufferedWriter::writeHeader(int status) {
  if (hijacked_ || status_ != 0) return;
  if (status < 200 || status > 999) return;
  status_ = status;
  sent_ = headers_;
}

size_t BufferedWriter::write(std::string_view data) {
  if (hijacked_) return 0;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed(status_)) return 0;
  body_.append(data);
  return data.size();
}

void BufferedWriter::reset() {
  status_ = 0;
  headers_ = Headers();
  sent_ = Headers();
  body_.clear();
}

bool closeRequested(const BufferedWriter& w) {
  return hasToken(w.fields(), "Connection", "close");
}

AnswerHead answerHead(const BufferedWriter& w, std::chrono::system_clock::time_point now) {
  AnswerHead a;
  a.status = w.status() ? w.status() : 200;
  const Headers& h = w.fields();
  const std::string& body = w.body();
  bool allowed = bodyAllowed(a.status);
  a.withBody = allowed && !w.head();

  a.fields.reserve(h.items().size() + 3);
  std::optional<std::string> declaredLength;
  bool hasDate = false, hasType = false;
  for (const auto& [k, v] : h.items()) {
    if (!validFieldName(k)) continue;
    auto key = canonicalKey(k);
    if (key == "Content-Length") {
      if (!declaredLength) declaredLength = v;
      continue;
    }
    if (key == "Transfer-Encoding") continue;
    if (key == "Date") hasDate = true;
    if (key == "Content-Type") hasType = true;
    if (key == "Connection") a.hasConnection = true;
    a.fields.emplace_back(std::move(key), cleanValue(v));
  }
  std::stable_sort(a.fields.begin(), a.fields.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

  if (!hasDate) a.fields.emplace_back("Date", formatHTTPDate(std::chrono::system_clock::to_time_t(now)));
  if (allowed) {
    if (w.head() && body.empty() && declaredLength) a.fields.emplace_back("Content-Length", cleanValue(*declaredLength));
    else if (!w.head() || !body.empty()) a.fields.emplace_back("Content-Length", std::to_string(body.size()));
    if (!hasType && !body.empty()) a.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  }
  return a;
}

std::string renderResponse(const BufferedWriter& w, Persist persist, std::chrono::system_clock::time_point now) {
  AnswerHead a = answerHead(w, now);
  const std::string& body = w.body();
  std::string out;
  out.reserve(256 + (a.withBody ? body.size() : 0));
  out += statusLine(a.status);
  out += "\r\n";
  for (const auto& [k, v] : a.fields) appendField(out, k, v);
  if (!a.hasConnection) {
    if (persist == Persist::Close) appendField(out, "Connection", "close");
    else if (persist == Persist::KeepAlive) appendField(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  if (a.withBody) out += body;
  return out;
}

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
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

int checkUpgrade(const Request& r, const WebSocketOptions& o) {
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
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string text(statusText(status));
  text += '\n';
  w.write(text);
}

}  // namespace qb::http::wire
