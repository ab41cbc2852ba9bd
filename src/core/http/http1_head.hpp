// The HTTP/1 request head reader of the request loop (http1_conn.cpp): how
// reading a head ends, and a test seam for the fuzz target that runs the
// loop's own reader, head and body, on bytes from memory instead of a
// socket. Beast stays behind it; the error codes are Boost.System's.
//
// Pure functions, safe from any thread; never throw for bad input.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace qb::http::detail {

// Whether the HTTP parser stopped on bytes it refuses (the end of the
// stream, before or within a request, is not such a stop).
bool isParseError(const boost::system::error_code& ec);

// How reading a request's head ended: read whole, the connection closes at
// once (its stream ended or failed first), or the server refuses the
// request with its own answer.
struct HeadEnd {
  enum Kind { Read, Drop, Refuse } kind = Read;
  int status = 0;         // Refuse: 400 or 431
  std::string_view text;  // Refuse: the answer's body
};
// The one mapping from how the parser stopped on a head to that end.
HeadEnd headEnd(const boost::system::error_code& ec);

struct Http1Head {
  int refusal = 0;        // the status when the loop would refuse the request, else 0
  bool headDone = false;  // the request line and every field were read
  bool done = false;      // the whole request, body included, was read
  bool tooLarge = false;  // the body is over maxBody and is not read
  std::string method;
  std::string target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

// Reads one request from the front of bytes as the loop does, with the
// loop's own steps, limits and refusals: its head, then the body from what
// follows (the role gate aside, which lets an expectation through); a body
// declared or grown over maxBody is not read (done stays false). What the
// reader holds is charged to a request budget of budgetBytes.
Http1Head readHttp1Head(std::string_view bytes, size_t maxBody,
                        size_t budgetBytes = std::numeric_limits<size_t>::max());

}  // namespace qb::http::detail
