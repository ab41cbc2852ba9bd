// The request router: method and path patterns with path values.
//
// A pattern is "[METHOD ]PATH". PATH segments are literals, "{name}" (one
// whole segment, read back with Request::pathValue), "{name...}" (the rest
// of the path; last segment only) or "{$}" (the end of the path, after a
// trailing slash). A PATH ending in "/" matches its whole subtree; "/"
// matches every path. The most specific pattern wins, whatever the order of
// registration; a GET pattern also answers HEAD.
//
// Answers of its own: 301 to the clean form of a path (repeated slashes,
// "." and ".." segments), 301 from "/tree" to "/tree/" when only the latter
// is registered, 405 with "Allow" when only other methods match, and 404
// "404 page not found" otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/admission.hpp"
#include "core/http/http.hpp"

namespace qb::http {

// What the router did with a request, left in Request::route for the layers
// around it.
struct RouteMatch {
  std::string pattern;    // "GET /api/fleet/{id}/config"; empty when the router answered itself
  bool specific = false;  // a route other than the catch-all "/" answered
};
// The router's record for a request; nullptr when no router saw it.
const RouteMatch* routeMatchOf(const Request& r);

// Go's plain-text error answer: the text and a newline, text/plain.
void writeTextError(ResponseWriter& w, int status, std::string_view text);
// A redirect answer; a relative target is resolved against the request path.
void redirect(ResponseWriter& w, const Request& r, std::string_view target, int status);

// The clean form of an escaped URL path: rooted, no repeated slashes, no
// "." or ".." segments, a trailing slash kept.
std::string cleanPath(std::string_view p);

// What a route adds to its placement for the admission phase
// (admission.hpp): its gate's check, and the probe of an InlineOrRouter
// route. Either may be empty.
struct RouteChecks {
  GateCheck gate;
  FreshProbe fresh;
};

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers a pattern, with where the server is to run its handler and
  // what the admission phase asks of the route (its gate's check, its
  // probe). Throws std::invalid_argument for a malformed pattern or one
  // registered before.
  void handle(std::string_view pattern, Handler h, Placement placement = Placement::Local, RouteChecks checks = {});
  void serve(ResponseWriter& w, Request& r) const;
  // Where the request's handler runs as its route declares it; Inline for
  // the router's own answers. Reads nothing but the method, paths and body
  // flag, and leaves what it found as the request's resolution: serve takes
  // it while this table and those fields are still what it was found for.
  Placement placement(Request& r) const;
  // The admission phase (admission.hpp): the placement found as above, then
  // the route's gate check and probe, as decideRoute combines them. The
  // router's own answers run here.
  Admission admit(Request& r) const;

 private:
  friend struct RouteResolution;
  struct Pattern;
  struct Node;
  struct Found;
  struct Resolved;
  Found match(std::string_view method, std::string_view path) const;
  // What the router does with the request: answer itself, or which route.
  // Depends on nothing but the table and the request's method, paths and
  // body flag.
  Resolved resolve(const Request& r) const;
  std::set<std::string> matchingMethods(std::string_view path) const;

  // Tells this table, as it is now, from any other: a new value at every
  // registration.
  uint64_t version_;
  std::vector<std::unique_ptr<Pattern>> patterns_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> byMethod_;
  std::unique_ptr<Node> anyMethod_;
};

}  // namespace qb::http
