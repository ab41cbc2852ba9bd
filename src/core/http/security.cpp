/*
 * Wraps a handler in middleware. recoverPanics turns any exception into a logged 500,
 * securityHeaders puts one prebuilt header block on the writer before the inner handler runs, and
 * observe times the handler through a statusRecorder, then counts and logs it under a route label.
 * routeLabel shrinks a path into a small set of labels by replacing id-like parts; labelOf uses
 * the router's RouteMatch to put the catch-all and the router's own answers under the unmatched
 * label.
 */
#include "core/http/security.hpp"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include "core/http/admission.hpp"
#include "core/http/httputil.hpp"
#include "core/base/log.hpp"
#include "core/http/mux.hpp"
#include "core/base/text.hpp"

namespace qb {

namespace {

// A short trace of the calling thread, one frame a line.
std::string currentStack() {
  // At most 32 frames are taken.
  std::array<void*, 32> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  if (n <= 0) return "unavailable";
  // backtrace_symbols returns one allocated block, released with std::free below; null or no
  // frames give "unavailable".
  char** names = ::backtrace_symbols(frames.data(), n);
  if (!names) return "unavailable";
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += names[i];
  }
  std::free(names);
  return out;
}

void answerPanic(http::ResponseWriter& w, const http::Request& r, std::string_view err) {
  log::error("panic serving request",
             {{"method", r.method}, {"path", r.path}, {"err", err}, {"stack", currentStack()}});
  writeStatus(w, 500, json{{"error", "internal error — see the agent log"}});
}

// The security headers, made once: with Strict-Transport-Security for TLS
// and without it.
const http::FieldBlock& securityFields(bool tls) {
  // Both blocks are built on first use: the common fields, plus HSTS only for TLS.
  static const auto make = [](bool withHSTS) {
    const std::string csp = join({"default-src 'self'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data:",
                                  "font-src 'self' data:", "connect-src 'self' ws: wss:", "frame-ancestors 'none'",
                                  "base-uri 'none'", "form-action 'self'"},
                                 "; ");
    http::FieldBlock b;
    b.fields = {
        {"Content-Security-Policy", csp},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Permissions-Policy", "geolocation=(), microphone=(), camera=(), interest-cohort=()"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
    };
    if (withHSTS) b.fields.emplace_back("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    // Fields are sorted by name, then value.
    std::sort(b.fields.begin(), b.fields.end());
    return b;
  };
  static const http::FieldBlock plain = make(false), tlsBlock = make(true);
  return tls ? tlsBlock : plain;
}

// The label a request is counted under: its route label when a route of its
// own answered, else one fixed label.
std::string labelOf(const http::Request& r) {
  // With no router record, or a route marked specific, the label comes from the path; the
  // catch-all and the router's own answers (kOwnAnswer) get the unmatched label.
  const auto* m = http::routeMatchOf(r);
  if (m && !m->specific) return unmatchedRouteLabel(r.path);
  return routeLabel(r.path);
}

}  // namespace

http::Handler recoverPanics(http::Handler next) {
  // std::exception first, then thrown strings and C strings, with anything else reported as
  // "unknown failure".
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    try {
      next(w, r);
    } catch (const std::exception& e) {
      answerPanic(w, r, e.what());
    } catch (const std::string& s) {
      answerPanic(w, r, s);
    } catch (const char* s) {
      answerPanic(w, r, s ? s : "unknown failure");
    } catch (...) {
      answerPanic(w, r, "unknown failure");
    }
  };
}

http::Handler securityHeaders(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.setFields(securityFields(r.tls));
    next(w, r);
  };
}

// The registry made here is held by the handler, and nothing else reads it.
http::Handler observe(http::Handler next) { return observe(std::move(next), std::make_shared<Metrics>()); }

http::Handler observe(http::Handler next, std::shared_ptr<Metrics> m) {
  // The lambda holds the shared_ptr, which keeps the Metrics alive for the reference-based handler
  // inside it.
  return [m, h = observe(std::move(next), *m)](http::ResponseWriter& w, http::Request& r) { h(w, r); };
}

http::Handler observe(http::Handler next, Metrics& m) {
  return [next = std::move(next), &m](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    // Only this exact path is counted with status 101.
    if (r.path == "/api/stream") {
      // The live stream takes the connection over: it gets the writer
      // itself and is counted when the connection ends.
      next(w, r);
      m.observe(r.method, labelOf(r), 101, std::chrono::steady_clock::now() - start);
      return;
    }
    statusRecorder rec(w);
    next(rec, r);
    // A status of 0 means the handler neither set one nor wrote, which goes out as 200.
    int status = rec.status == 0 ? 200 : rec.status;
    // The client left while the answer was on its way: what really left.
    const bool cut = !http::markedLeft(r) && rec.gone();
    if (cut) {
      status = 499;
      rec.bytes = static_cast<int64_t>(rec.sentBytes());
    }
    auto took = std::chrono::steady_clock::now() - start;
    m.observe(r.method, labelOf(r), status, took);
    log::Level level = status >= 500 ? log::Level::Error : status >= 400 ? log::Level::Warn : log::Level::Info;
    // Leaving early at a disabled level skips building the attributes, including the client IP.
    if (!log::enabled(level)) return;
    log::Attrs fields{{"method", r.method},
                      {"path", r.path},
                      {"status", status},
                      {"bytes", rec.bytes},
                      {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()},
                      {"ip", clientIP(r)}};
    // Dropped unrun: the line says why no answer went out.
    if (http::markedLeft(r)) fields.emplace_back("note", "client left before its handler ran");
    if (cut) fields.emplace_back("note", "client left before the end of its answer");
    log::current()->log(level, "request", fields);
  };
}

void statusRecorder::writeHeader(int s) {
  status = s;
  w_.writeHeader(s);
}

size_t statusRecorder::write(std::string_view data) {
  // A first write without writeHeader is recorded as 200, the status that goes out implicitly.
  if (status == 0) status = 200;
  size_t n = w_.write(data);
  bytes += static_cast<int64_t>(n);
  return n;
}

size_t statusRecorder::writeOwned(std::string data) {
  if (status == 0) status = 200;
  size_t n = w_.writeOwned(std::move(data));
  bytes += static_cast<int64_t>(n);
  return n;
}

// A linear scan of the fixed list; static_assert pins its size.
bool isKnownAPISection(std::string_view section) {
  static constexpr std::string_view sections[] = {
      "auth",        "version", "system", "config", "interfaces", "neighbors", "routes",   "wan",        "vrrp",
      "diagnostics", "lldp",    "vpn",    "dhcp",   "dns",        "firewall",  "nat",      "qos",        "sessions",
      "conntrack",   "routing", "ids",    "drift",  "wireguard",  "daemons",   "apps",     "containers", "services",
      "processes",   "pki",     "ntp",    "ddns",   "log",        "audit",     "history",  "staged",     "stream",
      "reconcile",   "fleet",   "stage",  "commit", "discard",    "configure", "rollback", "capture",    "admin"};
  static_assert(std::size(sections) == 45);
  for (auto s : sections)
    if (s == section) return true;
  return false;
}

// Leading and trailing slashes are trimmed first. Outside "api/", only "health" and "metrics" keep
// their own label; every other path is "/ui".
std::string routeLabel(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!hasPrefix(path, "api/")) {
    // Outside the API the label is the path itself for the two pages of
    // the agent's own, the UI's otherwise.
    if (path != "health" && path != "metrics") return "/ui";
    std::string label = "/";
    label += path;
    return label;
  }
  auto parts = split(path, "/");
  // "api/" always splits into at least two parts; an empty or unlisted section, as with "/api/",
  // gives "/api/{unknown}".
  if (!isKnownAPISection(parts[1])) return "/api/{unknown}";
  if (parts.size() >= 3) {
    // Under fleet the third part is the id: "/api/fleet/edge7/config" becomes
    // "/api/fleet/{id}/config".
    if (parts[1] == "fleet") {
      parts[2] = "{id}";
    } else if (parts.size() >= 4) {
      std::string head = parts[0];
      head.append("/").append(parts[1]).append("/").append(parts[2]);
      // For these listed prefixes the fourth part is an id.
      if (head == "api/admin/users" || head == "api/admin/tokens" || head == "api/auth/sessions" ||
          head == "api/apps/logs" || head == "api/apps/hints")
        parts[3] = "{id}";
    }
  }
  for (size_t i = 2; i < parts.size(); ++i) {
    if (parts[i].find_first_of(".:") != std::string::npos || parts[i].size() > 20) parts[i] = "{id}";
  }
  std::string label = "/";
  label += join(parts, "/");
  return label;
}

std::string unmatchedRouteLabel(std::string_view path) {
  // Only the API/non-API split of the path's label is kept.
  return hasPrefix(routeLabel(path), "/api/") ? "/api/{unknown}" : "/ui";
}

}  // namespace qb
