#include "identity/authhttp.hpp"

#include <any>
#include <charconv>
#include <chrono>

#include "core/http/admission.hpp"
#include "core/http/httputil.hpp"
#include "core/base/log.hpp"
#include "core/metrics.hpp"
#include "core/http/security.hpp"
#include "core/state/store.hpp"
#include "core/base/text.hpp"

namespace qb {

bool safeCompare(std::string_view a, std::string_view b) { return constantTimeEqual(a, b); }

bool isMutation(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

namespace {

struct Authority {
  std::string_view host;
  unsigned port = 0;
};

// "host[:port]" or "[v6][:port]", with the default port when none is
// written; nullopt when it is not of that form.
std::optional<Authority> splitAuthority(std::string_view a, unsigned defaultPort) {
  Authority out{a, defaultPort};
  std::string_view port;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = a.substr(0, close + 1);
    std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    out.host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host)
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || static_cast<unsigned char>(c) <= 0x20)
      return std::nullopt;
  if (!port.empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) return std::nullopt;
    out.port = n;
  }
  return out;
}

}  // namespace

bool originIsOwn(const http::Request& r, bool https) {
  const std::string origin = r.headers.get("Origin");
  if (origin.empty()) return true;
  std::string_view o = origin;
  size_t sep = o.find("://");
  if (sep == std::string_view::npos) return false;  // "null" too
  const std::string_view scheme = o.substr(0, sep);
  const bool originHTTPS = asciiEqualFold(scheme, "https");
  if (!originHTTPS && !asciiEqualFold(scheme, "http")) return false;
  if (originHTTPS != https) return false;
  const unsigned defaultPort = https ? 443 : 80;
  auto theirs = splitAuthority(o.substr(sep + 3), defaultPort);
  auto ours = splitAuthority(r.host, defaultPort);
  return theirs && ours && theirs->port == ours->port && asciiEqualFold(theirs->host, ours->host);
}

std::optional<std::string> bearerToken(const http::Request& r) {
  auto auth = r.headers.find("Authorization");
  if (auth && hasPrefix(*auth, "Bearer ")) return auth->substr(7);
  // "Bearer " with nothing after it arrives as "Bearer": the server trims
  // header values. It is an empty secret, not an absent header.
  if (auth && *auth == "Bearer") return std::string();
  auto q = r.queryValue("token");
  if (q.empty()) return std::nullopt;
  return q;
}

namespace {

// What authentication found, changing nothing: the result, and the API
// token it found (whose use is then recorded).
struct Identified {
  AuthResult auth;
  std::optional<APIToken> token;
};

Identified identify(const Store& store, std::string_view breakGlass, const http::Request& r, RecordTime now) {
  // 1. A browser session: its cookie decides alone.
  if (auto cookie = r.cookie(kSessionCookie); cookie && !cookie->empty()) {
    auto s = findSession(store, *cookie, now);
    if (!s) return {{std::nullopt, "session expired"}, std::nullopt};
    if (isMutation(r.method)) {
      // A session without a CSRF token (a damaged record) accepts no header.
      auto header = r.headers.get(kCSRFHeader);
      if (s->csrf.empty() || !safeCompare(header, s->csrf))
        return {{std::nullopt, "missing or invalid CSRF token"}, std::nullopt};
    }
    Principal p{s->user, s->role, "session", *s};
    return {{std::move(p), {}}, std::nullopt};
  }

  // 2. A bearer secret, from the Authorization header or the query.
  auto secret = bearerToken(r);
  if (!secret) return {{std::nullopt, "unauthorized"}, std::nullopt};
  if (secret->empty()) return {{std::nullopt, "unauthorized"}, std::nullopt};

  // 3. An API token.
  if (auto t = findToken(store, *secret, now)) {
    Principal p{"token:" + t->label, t->role, "token", std::nullopt};
    return {{std::move(p), {}}, std::move(t)};
  }

  // 4. The break-glass token.
  if (!breakGlass.empty() && safeCompare(*secret, breakGlass))
    return {{Principal{"admin-token", RoleAdmin, "bootstrap", std::nullopt}, {}}, std::nullopt};

  return {{std::nullopt, "invalid token"}, std::nullopt};
}

// Whether touchToken would write at now.
bool touchDue(const APIToken& token, RecordTime now) { return now.since(token.lastUsed) >= std::chrono::seconds(60); }

}  // namespace

AuthResult authenticate(Store& store, std::string_view breakGlass, const http::Request& r, RecordTime now) {
  Identified found = identify(store, breakGlass, r, now);
  if (found.token) touchToken(store, *found.token, now);
  return std::move(found.auth);
}

void touchToken(Store& store, const APIToken& token, RecordTime now) {
  if (!touchDue(token, now)) return;
  Status err = store.Write([&](State& st) {
    for (auto& t : st.tokens)
      if (t.id == token.id) t.lastUsed = now;
  });
  if (!err.ok()) log::warn("could not record token use", {{"token", token.id}, {"err", err.error()}});
}

// The audit log takes a bounded number of refusals per principal, so that
// one caller cannot push every other entry out of it.
std::shared_ptr<const RefusalCounting> refusalCounting(std::shared_ptr<Metrics> metrics) {
  if (!metrics) metrics = std::make_shared<Metrics>();
  return std::make_shared<const RefusalCounting>(
      RefusalCounting{newLimiter(kDeniedPerMinute, std::chrono::minutes(1)), std::move(metrics)});
}

namespace {

// The request-context key of what a gate's check found.
constexpr const char* kGateFindingKey = "identity.gate";

// One role gate: its check and its handler share it.
struct RoleGate {
  Store* store;
  std::string breakGlass;
  Role minimum;
  RecordClock clock;
  std::shared_ptr<const RefusalCounting> refusals;  // never null

  // What the gate finds of a request, at one instant.
  struct Finding {
    const RoleGate* gate;  // the gate that found it
    RecordTime now;
    Identified found;
  };

  Finding find(const http::Request& r) const {
    RecordTime now = clock();
    return Finding{this, now, identify(*store, breakGlass, r, now)};
  }

  // What the gate's run will do with a finding (see requireRole).
  http::GateVerdict verdict(const Finding& f) const {
    const auto& p = f.found.auth.principal;
    if (!p) return http::GateVerdict::RefuseHere;
    if (!p->Role.AtLeast(minimum)) return http::GateVerdict::RefuseOnWorker;
    if (f.found.token && touchDue(*f.found.token, f.now)) return http::GateVerdict::PassOnWorker;
    return http::GateVerdict::Pass;
  }

  // What this gate's check left on the request, taken off it; else what
  // the gate finds now (a chain run without the admission phase).
  std::shared_ptr<const Finding> take(http::Request& r) const {
    if (auto it = r.context.find(kGateFindingKey); it != r.context.end()) {
      auto* kept = std::any_cast<std::shared_ptr<const Finding>>(&it->second);
      std::shared_ptr<const Finding> f = kept ? *kept : nullptr;
      r.context.erase(it);
      if (f && f->gate == this) return f;
    }
    return std::make_shared<const Finding>(find(r));
  }

  void serve(const http::Handler& next, http::ResponseWriter& w, http::Request& r) const {
    std::shared_ptr<const Finding> f = take(r);
    if (!f->found.auth.principal) {
      writeStatus(w, 401, json{{"error", f->found.auth.error}});
      return;
    }
    // The use of a token is recorded whatever the gate then says.
    if (f->found.token) touchToken(*store, *f->found.token, f->now);
    Principal p = *f->found.auth.principal;
    if (p.Role.AtLeast(minimum)) {
      r.context[kPrincipalKey] = std::move(p);
      next(w, r);
      return;
    }
    if (refusals->audited->allow(p.Kind + ":" + p.Name)) {
      AuditEntry e;
      e.actor = p.Name;
      e.role = p.Role.str();
      e.remoteIP = clientIP(r);
      e.operation = "denied " + r.method + " " + r.path;
      e.success = false;
      e.error = "requires " + minimum.str();
      store->Record(std::move(e));
    } else {
      refusals->metrics->recordDroppedDenial();
    }
    writeStatus(w, 403, json{{"error", "this action requires the " + minimum.str() + " role"}});
  }
};

}  // namespace

GatedRoute gateByRole(Store& store, std::string breakGlass, Role minimum, http::Handler next, RecordClock clock,
                      std::shared_ptr<const RefusalCounting> refusals) {
  if (!refusals) refusals = refusalCounting();
  auto gate = std::make_shared<const RoleGate>(
      RoleGate{&store, std::move(breakGlass), std::move(minimum), std::move(clock), std::move(refusals)});
  http::GateCheck check = [gate](http::Request& r) {
    auto f = std::make_shared<const RoleGate::Finding>(gate->find(r));
    const http::GateVerdict v = gate->verdict(*f);
    r.context[kGateFindingKey] = std::move(f);
    return v;
  };
  http::Handler handler = [gate, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    gate->serve(next, w, r);
  };
  return GatedRoute(std::move(handler), std::move(check));
}

http::Handler requireRole(Store& store, std::string breakGlass, Role minimum, http::Handler next, RecordClock clock,
                          std::shared_ptr<const RefusalCounting> refusals) {
  return gateByRole(store, std::move(breakGlass), std::move(minimum), std::move(next), std::move(clock),
                    std::move(refusals))
      .handler;
}

Role roleOfLevel(Level level) {
  switch (level) {
    case Level::Viewer: return RoleViewer;
    case Level::Operator: return RoleOperator;
    case Level::Admin: return RoleAdmin;
    case Level::Public: break;
  }
  return {};
}

GateFactory roleGate(std::shared_ptr<Store> store, std::string breakGlass, std::shared_ptr<Metrics> metrics) {
  return [store = std::move(store), breakGlass = std::move(breakGlass),
          refusals = refusalCounting(std::move(metrics))](Level level, http::Handler next) -> GatedRoute {
    if (level == Level::Public) return next;
    if (!store) {
      // As the gate answers when no store is open.
      return GatedRoute(
          [](http::ResponseWriter& w, http::Request&) {
            writeStatus(w, 401, json{{"error", "unauthorized"}});
          },
          [](http::Request&) { return http::GateVerdict::RefuseHere; });
    }
    GatedRoute gated = gateByRole(*store, breakGlass, roleOfLevel(level), std::move(next), RecordTime::now, refusals);
    // The route holds the store the gate reads.
    gated.handler = [store, h = std::move(gated.handler)](http::ResponseWriter& w, http::Request& r) { h(w, r); };
    gated.check = [store, c = std::move(gated.check)](http::Request& r) { return c(r); };
    return gated;
  };
}

}  // namespace qb
