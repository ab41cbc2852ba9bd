/*
 * Finds header fields by a linear scan that ignores case, parses query strings and cookies from
 * the raw request, and records an answer in memory. Request::query parses only on its first call
 * and keeps the result. RecordingWriter fixes its status and header snapshot at the first
 * writeHeader or write.
 */
#include "core/http/http.hpp"

#include <cctype>

#include "core/base/text.hpp"

namespace qb::http {

// Gives the first match. An absent field and an empty value both return an empty string; find
// tells the two apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (asciiEqualFold(k, name)) return v;
  return {};
}

std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (asciiEqualFold(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (asciiEqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const { return find(name).has_value(); }

// Removes every value whose name matches without regard to case, then appends, so the field moves
// to the end under the name given here.
void Headers::set(std::string name, std::string value) {
  del(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return asciiEqualFold(kv.first, name); });
}

// A part holding ';' is skipped whole, and a part without '=' gets an empty value. A pair whose
// name or value fails to unescape is dropped. For example, "a=1&b&c;d=2" gives (a,"1") and (b,"").
Query parseQuery(std::string_view raw) {
  Query q;
  for (const auto& part : split(raw, "&")) {
    if (part.empty() || part.find(';') != std::string::npos) continue;
    auto eq = part.find('=');
    std::string_view k = std::string_view(part).substr(0, eq);
    std::string_view v = eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1);
    auto dk = queryUnescape(k);
    auto dv = queryUnescape(v);
    if (!dk || !dv) continue;
    q.emplace_back(std::move(*dk), std::move(*dv));
  }
  return q;
}

std::string Request::pathValue(const std::string& name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

const Query& Request::query() const {
  // Parsed once into query_: a later change to rawQuery is not seen.
  if (!query_) query_ = parseQuery(rawQuery);
  return *query_;
}

// Names match exactly, with case, unlike header names.
std::optional<std::string> Request::queryParam(std::string_view name) const {
  for (const auto& [k, v] : query())
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::queryValue(std::string_view name) const { return queryParam(name).value_or(""); }

// Reads every Cookie line in order, and the first name that matches wins. Only the name is
// trimmed. One pair of enclosing quotes is stripped from the value, so a="x y" gives x y.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& line : headers.values("Cookie")) {
    for (const auto& part : split(line, ";")) {
      auto p = trimSpace(part);
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      auto k = trimSpace(p.substr(0, eq));
      auto v = p.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (k == name) return std::string(v);
    }
  }
  return std::nullopt;
}

// Only the first status counts. sentHeaders copies the fields as they stand now, so a later
// header() change is not in it.
void RecordingWriter::writeHeader(int s) {
  if (status != 0) return;
  status = s;
  sentHeaders = headers_;
}

size_t RecordingWriter::write(std::string_view data) {
  if (status == 0) writeHeader(200);
  body.append(data);
  return data.size();
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A status not listed gets an empty phrase.
    default: return "";
  }
}

}  // namespace qb::http
