// libcurl helpers for the server tests: the options every loopback transfer
// sets, and the write and header callbacks (the body into a std::string,
// the header fields into http::Headers).
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/http/http.hpp"

namespace qbtest {

// What every transfer to the server under test sets: its URL straight (no
// proxy), a time-out, the HTTP version (CURL_HTTP_VERSION_*), waiting to
// share an HTTP/2 connection, and the test certificate as the only root
// when caFile is given.
inline void setTransfer(CURL* h, const std::string& url, long version, const std::string& caFile, long timeoutMs) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

inline size_t collectBody(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// A status line starts a new answer (after 100 Continue): the fields
// collected so far are dropped.
inline size_t collectHeader(char* p, size_t s, size_t n, void* out) {
  std::string_view line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    static_cast<qb::http::Headers*>(out)->add(std::string(line.substr(0, colon)),
                                              std::string(qb::trimSpace(line.substr(colon + 1))));
  else if (qb::hasPrefix(line, "HTTP/")) *static_cast<qb::http::Headers*>(out) = qb::http::Headers();
  return s * n;
}

}  // namespace qbtest
