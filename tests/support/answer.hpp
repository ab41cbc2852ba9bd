// The one in-process answer helper: runs a handler on a request with a
// recording writer and keeps what it answered (status, body, the body read
// as JSON, the header fields sent). Never throws for a body that is not JSON;
// any thread may use it.
#pragma once

#include <string>
#include <utility>

#include "core/base/json.hpp"
#include "core/http/http.hpp"

namespace qb::testing {

struct Answer {
  int status = 0;  // 0 when the handler answered nothing
  std::string body;
  json doc;  // discarded when the body is not JSON
  http::Headers headers;
  // The body's "error" text; "" when there is none.
  std::string error() const {
    return doc.is_object() && doc.contains("error") && doc["error"].is_string() ? doc["error"].get<std::string>() : "";
  }
};

// What run wrote into the recording writer it is given.
template <class Run>
Answer answerOf(Run&& run) {
  http::RecordingWriter w;
  std::forward<Run>(run)(w);
  Answer a;
  a.status = w.status;
  a.body = std::move(w.body);
  a.doc = json::parse(a.body, nullptr, false);
  a.headers = std::move(w.sentHeaders);
  return a;
}

// The answer of a handler to r.
inline Answer answerOf(const http::Handler& h, http::Request r) {
  return answerOf([&](http::ResponseWriter& w) { h(w, r); });
}

}  // namespace qb::testing
