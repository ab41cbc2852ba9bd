/*
 * Writes JSON bodies and error objects to an HTTP response, and reads client details out of a
 * request: the "path" query parameter, host:port addresses and the client's IP. Every JSON writer
 * goes through send, which sets the JSON content type first, calls writeHeader only for a non-zero
 * status, and ends each body with a newline.
 */
#include "core/httputil.hpp"

#include "core/options.hpp"
#include "core/text.hpp"

namespace qb {

namespace {

template <class J>
void send(http::ResponseWriter& w, int status, const J& v) {
  w.header().set("Content-Type", "application/json");
  // A status of 0, as writeJSON passes, skips writeHeader.
  if (status != 0) w.writeHeader(status);
  std::string body = toJSON(v);
  body += '\n';
  w.write(body);
}

}  // namespace

void writeJSON(http::ResponseWriter& w, const json& v) { send(w, 0, v); }
void writeJSON(http::ResponseWriter& w, const ordered_json& v) { send(w, 0, v); }
void writeStatus(http::ResponseWriter& w, int status, const json& v) { send(w, status, v); }
void writeStatus(http::ResponseWriter& w, int status, const ordered_json& v) { send(w, status, v); }

void writeError(http::ResponseWriter& w, int status, std::string_view text) {
  json body = json::object();
  body["error"] = std::string(text);
  send(w, status, body);
}

std::vector<std::string> parsePathParam(const http::Request& r) {
  std::vector<std::string> words;
  auto raw = r.queryParam("path");
  if (!raw || raw->empty()) return words;
  // A value starting with "[" must parse as an array whose items are all strings or nulls; nulls
  // and empty strings are skipped, so ["a",null,"b/c"] gives a and b/c. A parse failure or any
  // other item falls through to splitting on "/", where "a//b" gives a and b.
  if (hasPrefix(trimSpace(*raw), "[")) {
    json list = json::parse(*raw, nullptr, false);
    bool ok = list.is_array();
    if (ok) {
      for (const auto& item : list) {
        if (!item.is_string() && !item.is_null()) {
          ok = false;
          break;
        }
      }
    }
    if (ok) {
      for (const auto& item : list) {
        if (item.is_string() && !item.get_ref<const std::string&>().empty())
          words.push_back(item.get<std::string>());
      }
      return words;
    }
  }
  for (auto& part : split(*raw, "/"))
    if (!part.empty()) words.push_back(std::move(part));
  return words;
}

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // The bracketed form needs "]:" right after the host: "[::1]:80" gives host "::1" and port "80",
  // while "[::1]" fails.
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    auto h = hp.substr(1, end - 1);
    auto p = hp.substr(end + 2);
    if (h.find_first_of("[]") != std::string_view::npos || p.find_first_of("[]") != std::string_view::npos)
      return false;
    host = h;
    port = p;
    return true;
  }
  // An unbracketed host may hold no colon, so "::1" fails. A trailing colon, as in "h:", yields an
  // empty port.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  auto h = hp.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;  // too many colons
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  auto p = hp.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  host = h;
  port = p;
  return true;
}

std::string clientIP(const http::Request& r) {
  if (opts().trustProxy) {
    auto fwd = r.headers.get("X-Forwarded-For");
    if (!fwd.empty()) {
      auto parts = split(fwd, ",");
      auto last = trimSpace(parts.back());
      if (!last.empty()) return std::string(last);
    }
  }
  std::string host, port;
  if (splitHostPort(r.remoteAddr, host, port)) return host;
  return r.remoteAddr;
}

}  // namespace qb
