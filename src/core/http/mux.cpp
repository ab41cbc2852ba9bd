/*
 * Routes requests through one tree of pattern nodes per method plus one tree for patterns with no
 * method. handle parses a pattern into segments, walks or grows the chosen tree along them and
 * hangs the route on the last node; match descends the trees trying literals, then a wildcard,
 * then the rest of the path. resolve cleans the path and chooses between a 413, a redirect, no
 * route or a route; placement stores that choice on the request, tagged with the table's version
 * and the request fields it read. serve reuses the stored choice only while both still hold, then
 * answers itself or fills path values and runs the handler.
 */
#include "core/http/mux.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/http/admission.hpp"

namespace qb::http {

// One registered pattern, owned by patterns_; nodes point into it, so it must live as long as the
// mux. A trailing slash is stored as a wild, multi segment with empty text, and "{$}" as the
// literal "/".
struct ServeMux::Pattern {
  struct Segment {
    std::string text;  // literal (unescaped), or the wildcard's name ("" for a trailing slash)
    bool wild = false;
    bool multi = false;
  };
  std::string str;
  std::string method;  // empty: any method
  std::vector<Segment> segments;
  RouteMatch match;  // what the requests it answers carry in Request::route
};

// A node answers only when pattern is set; otherwise it is just a step on the way to longer
// patterns. children is keyed by unescaped literal text, the same form firstSegment hands to the
// lookup.
struct ServeMux::Node {
  const Pattern* pattern = nullptr;
  Handler handler;
  Placement placement = Placement::Local;
  RouteChecks checks;                                                  // asked by the admission phase
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // literal segments; "/" is a trailing slash
  std::unique_ptr<Node> wild;                                          // one whole segment
  std::unique_ptr<Node> multi;                                         // the rest of the path
};

// node stays null when no tree matched; matches holds one entry per wildcard that took a value, so
// a trailing slash adds none.
struct ServeMux::Found {
  const Node* node = nullptr;
  std::vector<std::string> matches;  // wildcard values in pattern order
};

// path is left empty on TooLarge; every other answer sets it.
struct ServeMux::Resolved {
  enum class Answer { TooLarge, Redirect, NoRoute, Route } answer = Answer::NoRoute;
  std::string path;      // the clean path
  std::string redirect;  // Redirect: the target path, without the query
  Found found;           // Route: the route and its wildcard values
};

namespace {

// Go's path.Clean.
std::string cleanSlashPath(std::string_view p) {
  // An empty input yields "." rather than an empty string.
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  size_t n = p.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of out that a ".." may not back up past: 1 for a rooted path, so the root
  // survives, or the end of any leading ".." kept in an unrooted one.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // A "." segment is dropped by skipping its dot; the following slash is skipped next round.
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every segment except the first after the root, or the first of an
      // unrooted path.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  // Reached when every segment cancels out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

// A segment whose escapes fail to decode is kept in its raw form, so matching and registration
// still agree on it.
std::string unescapeSegment(std::string_view s) {
  auto u = pathUnescape(s);
  return u ? std::move(*u) : std::string(s);
}

// The first segment of a rooted path, unescaped, and the rest; a lone "/" is
// the trailing-slash segment. The segment is a view into the path unless it
// holds an escape, when it is unescaped into scratch.
std::pair<std::string_view, std::string_view> firstSegment(std::string_view path, std::string& scratch) {
  // A lone "/" is the trailing-slash segment and matches the "/" child that "{$}" registers.
  // Matching "/a/" gives "a" first, then "/" with nothing after.
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  auto i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  std::string_view seg = path.substr(0, i);
  // Only a segment holding '%' is copied; any other stays a view into the path.
  if (seg.find('%') != std::string_view::npos) {
    scratch = unescapeSegment(seg);
    seg = scratch;
  }
  return {seg, path.substr(i)};
}

// Rejects control bytes, space, DEL, non-ASCII bytes and the separators listed below.
bool isTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// A digit is accepted anywhere but first: "id2" passes, "2id" fails. Bytes from 0x80 up count as
// letters.
bool validWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool letter = std::isalpha(c) || c == '_' || c >= 0x80;
    if (!letter && !(i > 0 && std::isdigit(c))) return false;
  }
  return true;
}

// Each byte from 0x80 up becomes an upper-case %XX, so 0xC3 is written as "%C3"; ASCII passes
// through as is.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) out += fmt::format("%{:02X}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

namespace {

// Whether cleanPath leaves p as it is: rooted, no empty segment but a
// trailing slash, no "." or ".." segment.
bool isCleanPath(std::string_view p) {
  // Each pass reads one segment and jumps i to its slash. "/a//b" fails on the empty segment
  // before "b"; "/a/" ends with an empty segment at the very end and passes.
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 1; i <= p.size(); ++i) {
    size_t end = std::min(p.find('/', i), p.size());
    std::string_view seg = p.substr(i, end - i);
    if (seg == "." || seg == ".." || (seg.empty() && end != p.size())) return false;
    i = end;
  }
  return true;
}

}  // namespace

// Unclean input is rooted, cleaned, and gets its trailing slash back: "a/./b/" becomes "/a/b/".
std::string cleanPath(std::string_view p) {
  if (isCleanPath(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string rooted;
  rooted.reserve(p.size() + 1);
  if (p[0] != '/') rooted.push_back('/');
  rooted.append(p);
  std::string np = cleanSlashPath(rooted);
  // The check against "/" keeps a path that cleans to the root from becoming "//".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

// Request::route points to the route's own record (made once, at
// registration) or to this one, for the router's own answers.
const RouteMatch kOwnAnswer{};

const RouteMatch* routeMatchOf(const Request& r) { return r.route; }

// Any Content-Length set earlier is removed, since it would not fit this body.
void writeTextError(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body += '\n';
  w.write(body);
}

// A target containing "://" or starting with "//" is used as given; any other is made absolute and
// cleaned before it is sent.
void redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
  std::string url(target);
  bool local = url.find("://") == std::string::npos && !hasPrefix(url, "//");
  if (local) {
    std::string old = r.path.empty() ? "/" : r.path;
    // A relative target replaces the last segment of the request path: "/a/b" with "c" gives
    // "/a/c".
    if (url.empty() || url[0] != '/') url = old.substr(0, old.rfind('/') + 1) + url;
    std::string query;
    // The query is split off first so cleaning cannot touch it, then appended again.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = hasSuffix(url, "/");
    url = cleanSlashPath(url);
    if (trailing && !hasSuffix(url, "/")) url += '/';
    url += query;
  }
  auto& h = w.header();
  // The type and the small HTML body are added only when the handler had set no Content-Type of
  // its own; HEAD gets the type but never a body.
  bool hadCT = h.has("Content-Type");
  h.set("Location", hexEscapeNonASCII(url));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadCT && r.method == "GET") {
    w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), statusText(status)));
  }
}

namespace {

// One counter for the whole process, so tables in different muxes never share a version; the first
// value is 1.
uint64_t nextTableVersion() {
  static std::atomic<uint64_t> versions{0};
  return ++versions;
}

}  // namespace

// The any-method tree always exists; method trees are created when their first pattern arrives.
ServeMux::ServeMux() : version_(nextTableVersion()), anyMethod_(std::make_unique<Node>()) {}
ServeMux::~ServeMux() = default;

void ServeMux::handle(std::string_view text, Handler h, Placement placement, RouteChecks checks) {
  // The version changes before parsing, so even a registration that throws invalidates resolutions
  // already stored on requests.
  version_ = nextTableVersion();
  auto bad = [&](std::string_view why) {
    throw std::invalid_argument(fmt::format("parsing {}: {}", quote(text), why));
  };
  auto p = std::make_unique<Pattern>();
  p->str = std::string(text);
  std::string_view rest = text;
  // Text before the first space or tab is the method; the path follows any further blanks.
  if (auto sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    p->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    for (unsigned char c : p->method)
      if (!isTokenChar(c)) bad("invalid method");
  }
  if (rest.empty() || rest.front() != '/') bad("path must begin with '/' (host patterns are not supported)");
  // The path must already be clean, so "/a//b" or "/a/../b" is rejected rather than silently
  // rewritten.
  if (cleanPath(rest) != rest) bad("unclean path");
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    // Each pass strips the segment's leading slash; a slash with nothing after it becomes the
    // trailing-slash segment that matches the whole subtree.
    rest.remove_prefix(1);
    if (rest.empty()) {
      p->segments.push_back({"", true, true});
      break;
    }
    auto i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    auto seg = rest.substr(0, i);
    rest = rest.substr(i);
    auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Literals are stored unescaped, the same form firstSegment produces for requests.
      p->segments.push_back({unescapeSegment(seg), false, false});
      continue;
    }
    if (brace != 0) bad("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') bad("bad wildcard segment (must end with '}')");
    auto name = seg.substr(1, seg.size() - 2);
    // "{$}" becomes the literal "/" child, which only a request path ending exactly in a slash
    // reaches.
    if (name == "$") {
      if (!rest.empty()) bad("{$} not at end");
      p->segments.push_back({"/", false, false});
      break;
    }
    bool multi = hasSuffix(name, "...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) bad("{...} wildcard not at end");
    if (name.empty()) bad("empty wildcard");
    if (!validWildcardName(name)) bad(fmt::format("bad wildcard name {}", quote(name)));
    // names only checks for duplicates within this one pattern.
    if (!names.insert(std::string(name)).second) bad(fmt::format("duplicate wildcard name {}", quote(name)));
    p->segments.push_back({std::string(name), true, multi});
  }

  Node* n;
  if (p->method.empty()) {
    n = anyMethod_.get();
  } else {
    auto& slot = byMethod_[p->method];
    if (!slot) slot = std::make_unique<Node>();
    n = slot.get();
  }
  for (const auto& seg : p->segments) {
    std::unique_ptr<Node>* next;
    if (seg.multi) next = &n->multi;
    else if (seg.wild) next = &n->wild;
    else next = &n->children[seg.text];
    if (!*next) *next = std::make_unique<Node>();
    n = next->get();
  }
  // Wildcard names do not shape the tree, so "/a/{x}" and "/a/{y}" under the same method land on
  // one node and conflict.
  if (n->pattern) bad(fmt::format("conflicts with {}", quote(n->pattern->str)));
  // Only a bare "/" pattern, with or without a method, counts as the catch-all and is marked not
  // specific.
  bool catchAll = p->segments.size() == 1 && p->segments[0].multi && p->segments[0].text.empty();
  p->match = RouteMatch{p->str, !catchAll};
  // The node keeps a raw pointer; the Pattern itself stays put when its unique_ptr moves into
  // patterns_.
  n->pattern = p.get();
  n->handler = std::move(h);
  n->placement = placement;
  n->checks = std::move(checks);
  patterns_.push_back(std::move(p));
}

namespace {

// path is the rooted rest of the request path; an empty rest means every segment was consumed, and
// only a node with a route then matches.
template <class NodeT>
const NodeT* matchPath(const NodeT* n, std::string_view path, std::vector<std::string>& matches) {
  if (!n) return nullptr;
  if (path.empty()) return n->pattern ? n : nullptr;
  std::string scratch;
  auto [seg, rest] = firstSegment(path, scratch);
  // Literals are more specific than a wildcard, a wildcard more than the rest
  // of the path: try them in that order.
  if (auto it = n->children.find(seg); it != n->children.end()) {
    // A literal branch that fails deeper down falls through to the wildcard and rest-of-path
    // branches.
    if (auto* found = matchPath(it->second.get(), rest, matches)) return found;
  }
  // A single-segment wildcard never takes the trailing slash.
  if (seg != "/" && n->wild) {
    // Pushed before descending and popped on failure, so matches ends up holding exactly the
    // wildcards of the found route, in order.
    matches.emplace_back(seg);
    if (auto* found = matchPath(n->wild.get(), rest, matches)) return found;
    matches.pop_back();
  }
  if (n->multi && n->multi->pattern) {
    // The rest-of-path value is the remainder without its leading slash, unescaped:
    // "/files/{p...}" on "/files/a/b" gives "a/b". A trailing-slash pattern has empty text and
    // records nothing.
    if (!n->multi->pattern->segments.back().text.empty()) matches.push_back(unescapeSegment(path.substr(1)));
    return n->multi.get();
  }
  return nullptr;
}

}  // namespace

// The request's method tree is tried first, then GET's for a HEAD request, then the any-method
// tree.
ServeMux::Found ServeMux::match(std::string_view method, std::string_view path) const {
  Found f;
  auto tryTree = [&](std::string_view m) {
    auto it = byMethod_.find(m);
    if (it == byMethod_.end()) return false;
    f.matches.clear();
    f.node = matchPath(it->second.get(), path, f.matches);
    return f.node != nullptr;
  };
  if (tryTree(method)) return f;
  if (method == "HEAD" && tryTree("GET")) return f;
  f.matches.clear();
  f.node = matchPath(anyMethod_.get(), path, f.matches);
  return f;
}

// Collects the methods whose trees match the path or the path plus a slash; the Allow header of a
// 405 is built from this.
std::set<std::string> ServeMux::matchingMethods(std::string_view path) const {
  std::set<std::string> out;
  std::vector<std::string> scratch;
  auto collect = [&](std::string_view p) {
    for (const auto& [m, tree] : byMethod_) {
      scratch.clear();
      if (matchPath(tree.get(), p, scratch)) out.insert(m);
    }
  };
  collect(path);
  if (!hasSuffix(path, "/")) collect(std::string(path) + "/");
  // HEAD is listed wherever GET is, as match serves it from GET's tree.
  if (out.count("GET")) out.insert("HEAD");
  return out;
}

namespace {

// Whether the pattern matched the whole path, not just a subtree prefix.
template <class PatternT>
bool exactMatch(const PatternT* p, std::string_view path) {
  // A pattern without a subtree segment always matched the whole path. A subtree pattern does only
  // on a slash-ended path with as many slashes as segments: "/tree/" (two segments) on "/tree/" is
  // exact, on "/tree/x/" it is not.
  if (!p) return false;
  if (!p->segments.back().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return p->segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

// Builds the answer in order: an oversized body first, then the slash redirect, then the
// clean-path redirect, then the route or none.
ServeMux::Resolved ServeMux::resolve(const Request& r) const {
  using enum Resolved::Answer;
  Resolved out;
  // The server left the body unread: no route may act on the request.
  if (r.bodyTooLarge) {
    out.answer = TooLarge;
    return out;
  }
  std::string fromPath;
  // With no raw form the decoded path is escaped again, so cleaning and matching always see the
  // escaped form.
  if (r.rawPath.empty()) fromPath = pathEscape(r.path);
  std::string_view escaped = r.rawPath.empty() ? std::string_view(fromPath) : std::string_view(r.rawPath);
  out.path = cleanPath(escaped);
  Found f = match(r.method, out.path);
  // When nothing matched exactly and the path has no trailing slash, the slashed form is tried:
  // with only "/tree/" registered, "/tree" may reach the "/" catch-all but not exactly, and is
  // redirected.
  if (!(f.node && exactMatch(f.node->pattern, out.path)) && !hasSuffix(out.path, "/")) {
    std::string withSlash = out.path + "/";
    Found f2 = match(r.method, withSlash);
    if (f2.node && exactMatch(f2.node->pattern, withSlash)) {
      out.answer = Redirect;
      out.redirect = std::move(withSlash);
      return out;
    }
  }
  // A path that cleaning changed is redirected to the clean form instead of being routed.
  if (out.path != escaped) {
    out.answer = Redirect;
    out.redirect = out.path;
    return out;
  }
  out.answer = f.node ? Route : NoRoute;
  out.found = std::move(f);
  return out;
}

// What a placement found, with what it was found for: the table's version
// and the request's fields the finding depends on.
struct RouteResolution {
  // A snapshot of the table version and of every request field resolve reads, for checking later
  // whether the stored answer still applies.
  uint64_t table = 0;
  std::string method, path, rawPath;
  bool bodyTooLarge = false;
  ServeMux::Resolved res;

  bool isFor(uint64_t version, const Request& r) const {
    return table == version && r.bodyTooLarge == bodyTooLarge && r.method == method && r.path == path &&
           r.rawPath == rawPath;
  }
};

// Resolves the request once and stores the result on it, so serve can skip doing it again.
Placement ServeMux::placement(Request& r) const {
  auto found = std::make_shared<RouteResolution>();
  found->table = version_;
  found->method = r.method;
  found->path = r.path;
  found->rawPath = r.rawPath;
  found->bodyTooLarge = r.bodyTooLarge;
  found->res = resolve(r);
  // The router's own answers (413, redirects, 404, 405) never block.
  const Placement where = found->res.answer == Resolved::Answer::Route ? found->res.found.node->placement
                                                                       : Placement::Inline;
  r.resolution = std::move(found);
  return where;
}

Admission ServeMux::admit(Request& r) const {
  const Placement declared = placement(r);
  const auto& found = r.resolution;
  // The router's own answers are decided here, with the Inline placement chosen above.
  if (found->res.answer != Resolved::Answer::Route) return Admission(Where::Here, declared);
  const RouteChecks& checks = found->res.found.node->checks;
  // A route with no gate check passes a null verdict.
  if (!checks.gate) return decideRoute(declared, nullptr, checks.fresh, r);
  const GateVerdict verdict = checks.gate(r);
  return decideRoute(declared, &verdict, checks.fresh, r);
}

void ServeMux::serve(ResponseWriter& w, Request& r) const {
  // What the placement found, unless the table or the request changed since
  // (a body found too large after the decision, say).
  const std::shared_ptr<const RouteResolution> found = r.resolution;
  std::optional<Resolved> fresh;
  // The stored resolution is reused only when it exists and matches the current version and
  // request fields; otherwise it is resolved anew.
  if (!found || !found->isFor(version_, r)) fresh = resolve(r);
  const Resolved& res = fresh ? *fresh : found->res;
  // The router's own answers point route at kOwnAnswer, whose empty pattern and false specific
  // tell the outer layers that no route answered.
  if (res.answer != Resolved::Answer::Route) r.route = &kOwnAnswer;
  // Its client has gone: the request is recorded under what it found, and
  // nothing answers it.
  if (markedLeft(r) && res.answer != Resolved::Answer::Route) {
    w.writeHeader(kLeftStatus);
    return;
  }
  switch (res.answer) {
    case Resolved::Answer::TooLarge:
      w.header().set("Content-Type", "application/json");
      w.writeHeader(413);
      w.write("{\"error\":\"request body too large\"}\n");
      return;
    case Resolved::Answer::Redirect:
      // The redirect target is the bare path, so the request's query is appended again here.
      redirect(w, r, res.redirect + (r.rawQuery.empty() ? "" : "?" + r.rawQuery), 301);
      return;
    case Resolved::Answer::NoRoute: {
      // Methods are gathered for the clean path; an empty set means 404, any other means 405 with
      // Allow.
      auto allowed = matchingMethods(res.path);
      if (!allowed.empty()) {
        w.header().set("Allow", join(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
        writeTextError(w, 405, "Method Not Allowed");
        return;
      }
      writeTextError(w, 404, "404 page not found");
      return;
    }
    case Resolved::Answer::Route: break;
  }

  const Found& f = res.found;
  const Pattern* p = f.node->pattern;
  // Values are paired with the pattern's named wildcards in order; the trailing-slash segment has
  // no name and took no value, so it is skipped.
  r.pathValues.clear();
  size_t mi = 0;
  for (const auto& seg : p->segments) {
    if (!seg.wild || seg.text.empty()) continue;
    if (mi < f.matches.size()) r.pathValues[seg.text] = f.matches[mi++];
  }
  // route is set before the left and busy checks, so those requests are still recorded under the
  // route they found.
  r.route = &p->match;
  if (markedLeft(r)) {
    w.writeHeader(kLeftStatus);
    return;
  }
  // No room for it on the pool: the route's answer is the refusal.
  if (markedBusy(r)) {
    answerBusy(w);
    return;
  }
  f.node->handler(w, r);
}

}  // namespace qb::http
