/*
 * Turns JSON values, ready JSON text and error messages into answers through one path: send
 * serializes with toJSON, and sendText sets the JSON content type, fixes the status only when it
 * is not 0 (so writeJSON leaves 200 to the first write), appends a newline and hands the body over
 * with writeOwned. The file also reads the "path" query parameter, refuses path words that hold
 * control characters, and picks the client address.
 */
#include "core/http/httputil.hpp"

#include "core/base/net.hpp"
#include "core/base/text.hpp"

namespace qb {

namespace {

void sendText(http::ResponseWriter& w, int status, std::string body) {
  // Set before writeHeader, because once the status is fixed header() hands out a copy whose
  // changes are ignored.
  w.header().set("Content-Type", "application/json");
  if (status != 0) w.writeHeader(status);
  body += '\n';
  w.writeOwned(std::move(body));
}

template <class J>
void send(http::ResponseWriter& w, int status, const J& v) {
  sendText(w, status, toJSON(v));
}

}  // namespace

void writeJSON(http::ResponseWriter& w, const json& v) { send(w, 0, v); }
void writeJSON(http::ResponseWriter& w, const ordered_json& v) { send(w, 0, v); }
void writeJSONText(http::ResponseWriter& w, std::string body) { sendText(w, 0, std::move(body)); }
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
  // A value starting with "[" after trimming is tried as a JSON list; if it does not parse, is not
  // an array or holds an item other than a string or null, it falls through to the "/" split
  // below, so "[a/b" gives "[a" and "b".
  if (hasPrefix(trimSpace(*raw), "[")) {
    Result<json> parsed = parseJSONBounded(*raw);
    json list = parsed.ok() ? std::move(parsed).value() : json();  // unreadable: null, split below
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
        // Nulls and empty strings are dropped, so ["a",null,""] gives just "a".
        if (item.is_string() && !item.get_ref<const std::string&>().empty()) words.push_back(item.get<std::string>());
      }
      return words;
    }
  }
  for (auto& part : split(*raw, "/"))
    if (!part.empty()) words.push_back(std::move(part));
  return words;
}

Status checkPathWords(const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (hasControlChar(w)) return Status::failure("path words may not hold control characters");
  return Status::success();
}

std::optional<std::vector<std::string>> pathParamOr400(http::ResponseWriter& w, const http::Request& r) {
  std::vector<std::string> path = parsePathParam(r);
  if (Status bad = checkPathWords(path); !bad.ok()) {
    writeError(w, 400, bad.error());
    return std::nullopt;
  }
  return path;
}

std::string clientIP(const http::Request& r) {
  if (r.trustProxy) {
    auto fwd = join(r.headers.values("X-Forwarded-For"), ",");
    if (!fwd.empty()) {
      auto parts = split(fwd, ",");
      auto last = trimSpace(parts.back());
      if (!last.empty()) return std::string(last);
    }
  }
  // The host of a host:port address, else the address as it stands.
  if (auto hp = splitHostPort(r.remoteAddr)) return hp->first;
  return r.remoteAddr;
}

}  // namespace qb
