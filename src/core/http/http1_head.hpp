// Test seam of the HTTP/1 request reader (http1_conn.cpp), for the fuzz
// target: the reader the request loop uses, with the same header limit, fed
// from memory instead of a socket. Beast stays behind it.
//
// Pure function, safe from any thread; never throws for bad input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::http::detail {

struct Http1Head {
  int refusal = 0;        // 400 or 431 when the loop would refuse the request, else 0
  bool headDone = false;  // the request line and every field were read
  bool done = false;      // the whole request, body included, was read
  std::string method;
  std::string target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

// Reads one request from the front of bytes; a body over maxBody ends the
// read as the loop does (done stays false).
Http1Head readHttp1Head(std::string_view bytes, size_t maxBody);

}  // namespace qb::http::detail
