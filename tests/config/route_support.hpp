// Calls through the route table as a token holder, and the answers they
// give, for the configuration and fleet route tests.
#pragma once

#include <string>
#include <utility>

#include "core/http/frame_support.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "support/answer.hpp"

namespace qb::testing {

// The answer of the handler to one request from 127.0.0.1 carrying the
// bearer secret.
inline Answer sendAs(const http::Handler& handler, const std::string& method, const std::string& target,
                     const std::string& secret, std::string body = "") {
  http::Request r = makeRequest(method, target, "127.0.0.1:41000");
  r.headers.add("Authorization", "Bearer " + secret);
  r.body = std::move(body);
  return answerOf(handler, std::move(r));
}

}  // namespace qb::testing
