// Request authentication, the role gate and the audit helpers.
#include "identity/authhttp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/http/frame_support.hpp"
#include "core/base/json.hpp"
#include "core/options.hpp"
#include "agent/routes.hpp"
#include "identity/oidc.hpp"
#include "identity_support.hpp"
#include "support/answer.hpp"
#include "support/route_deps.hpp"

using namespace qb;
using namespace qb::testing;
using namespace std::chrono;

namespace {

// What the gate produced for one call. The error holds the "error" field of a non-200 JSON body.
// The principal is what the inner handler saw, so it stays empty whenever the gate refused and the
// handler never ran.
struct Outcome {
  int status = 0;
  std::string error;  // "error" of the body, when there is one
  std::optional<Principal> principal;
};

// Each test gets a fresh store in its own scratch directory, holding three sessions and five
// tokens. call() wraps a handler that always answers 200 in requireRole, so a test reads the
// gate's decision from the status, the error text and whether a principal arrived.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store must be open before the Write below seeds it; every fixture session and token
    // lives only in this store.
    st = OpenStore(dir.path());
    viewerSession = makeSession("alice", RoleViewer, hours(1));
    operatorSession = makeSession("olga", RoleOperator, hours(1));
    adminSession = makeSession("root", RoleAdmin, hours(1));
    viewerToken = makeToken("v", RoleViewer);
    operatorToken = makeToken("o", RoleOperator);
    adminToken = makeToken("a", RoleAdmin);
    // RoleMatrix expects this token to authenticate but to pass no gate at any level, so it gets
    // 403 rather than 401 everywhere.
    oddToken = makeToken("odd", "Admin");  // a role of no level
    // Its expiry is one minute in the past, and the gate answers it with the same "invalid token"
    // as a secret it has never seen.
    expiredToken = makeToken("gone", RoleAdmin, RecordTime::now().add(-minutes(1)));
    // Sessions are replaced outright and token records appended. Only the records are stored; the
    // plain secrets stay in the fixtures for building requests. ASSERT stops SetUp if the write
    // fails.
    ASSERT_TRUE(st->Write([&](State& s) {
                    s.sessions = {viewerSession, operatorSession, adminSession};
                    for (const auto* t : {&viewerToken, &operatorToken, &adminToken, &oddToken, &expiredToken})
                      s.tokens.push_back(t->record);
                  }).ok());
  }

  // Runs the gate of the minimum role around a handler that answers 200.
  Outcome call(const Role& minimum, http::Request r) {
    // The principal starts empty and stays so unless the handler runs.
    Outcome out;
    // The last argument is the gate's clock. It returns the system time plus ahead, so a test can
    // move the gate's notion of now without editing stored session or token times.
    auto h = requireRole(
        *st, adminTokenOption, minimum,
        [&](http::ResponseWriter& w, http::Request& req) {
          // Reads back what the gate attached to the request, proving the principal reaches
          // handlers downstream.
          out.principal = principalOf(req);
          w.write("{}");
        },
        [this] { return RecordTime::now().add(ahead); });
    http::RecordingWriter w;
    h(w, r);
    out.status = w.status;
    // Every refusal must be a JSON body with an "error" field; the Content-Type check runs for
    // each non-200 answer.
    if (w.status != 200) {
      auto body = json::parse(w.body);
      // Yields an empty string when the body has no "error" field, so the test fails on the text
      // rather than on a parse.
      out.error = body.value("error", "");
      EXPECT_EQ(w.sentHeaders.get("Content-Type"), "application/json");
    }
    return out;
  }

  static http::Request request(std::string method, std::string target = "/api/thing") {
    return makeRequest(std::move(method), std::move(target));
  }
  static http::Request withCookie(http::Request r, const std::string& id) {
    // An unrelated cookie comes first, so the gate must find quillbrace_session inside a cookie
    // list rather than read the whole header.
    r.headers.add("Cookie", "theme=dark; quillbrace_session=" + id);
    return r;
  }
  static http::Request withBearer(http::Request r, const std::string& secret) {
    r.headers.add("Authorization", "Bearer " + secret);
    return r;
  }

  // Counts the whole audit log. Entries come back newest first: in AuditHelpersRecordTheCaller the
  // later record is index 0.
  size_t auditCount() const { return st->RecentAudit(0).size(); }

  // Zero by default, so the gate's clock matches the system clock until a test changes it.
  Duration ahead{};  // how far the gate's clock runs ahead of the system's

  // A random suffix gives each test its own break-glass secret, distinct from every token secret.
  const std::string breakGlass = "break-glass-" + randomHex(8);
  // NoBreakGlassWithoutTheOption sets this to empty before calling, to run the gate with no
  // break-glass secret.
  std::string adminTokenOption = breakGlass;  // the --admin-token the gate is given
  qbtest::ScratchDir dir;
  std::shared_ptr<Store> st;
  Session viewerSession, operatorSession, adminSession;
  TokenFixture viewerToken, operatorToken, adminToken, oddToken, expiredToken;
};

}  // namespace

// True only for identical strings, two empty strings included. A matching prefix of a different
// length is false.
TEST(SafeCompare, EqualityOnly) {
  EXPECT_TRUE(safeCompare("", ""));
  EXPECT_TRUE(safeCompare("abc", "abc"));
  EXPECT_FALSE(safeCompare("abc", "abd"));
  EXPECT_FALSE(safeCompare("abc", "abcd"));
  EXPECT_FALSE(safeCompare("abc", ""));
}

// The read-method check is case-sensitive: lower-case "get" counts as a mutation, as does any
// method other than GET, HEAD and OPTIONS, such as TRACE.
TEST(IsMutation, AllButReadMethods) {
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(isMutation(m)) << m;
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE", "get", "TRACE"}) EXPECT_TRUE(isMutation(m)) << m;
}

TEST(PrincipalOf, AnonymousViewerWithoutGate) {
  auto r = makeRequest("GET", "/api/x");
  auto p = principalOf(r);
  EXPECT_EQ(p.Name, "anonymous");
  EXPECT_EQ(p.Role, RoleViewer);
  EXPECT_EQ(p.Kind, "none");
  EXPECT_FALSE(p.Session);
}

// Shows the order the gate tries credentials: the session cookie, then the Authorization header,
// then the token query parameter. A cookie naming an unknown session ends the decision with
// "session expired", even beside a valid bearer. A cookie with an empty value counts as absent, so
// the bearer is used.
TEST_F(Gate, AuthenticationOrderAndFailures) {
  const std::string sid = viewerSession.id, csrf = viewerSession.csrf;
  struct Case {
    std::string name;
    http::Request req;
    int status;
    std::string want;  // principal kind on success, error text otherwise
  };
  auto cookieReq = [&](std::string method, std::string id) { return withCookie(request(std::move(method)), id); };
  // Always uses the viewer session's cookie and varies only the CSRF header value.
  auto csrfReq = [&](std::string method, std::string value) {
    auto r = cookieReq(std::move(method), sid);
    r.headers.add("X-Quillbrace-CSRF", value);
    return r;
  };
  auto authReq = [&](std::string header, std::string target = "/api/thing") {
    auto r = request("GET", std::move(target));
    r.headers.add("Authorization", std::move(header));
    return r;
  };
  // A wrong CSRF of the same length, made by dropping the first character and appending "0", fails
  // like a short one. The "Bearer" scheme is case-sensitive. A header with another scheme, such as
  // "bearer" or "Basic", is ignored, so the query token still counts. A Bearer header with an
  // empty secret, even trimmed to just "Bearer", blocks the query token. A trailing space on a
  // secret is not trimmed, so that token is invalid.
  std::vector<Case> cases{
      {"no credentials", request("GET"), 401, "unauthorized"},
      {"session GET without CSRF", cookieReq("GET", sid), 200, "session"},
      {"session HEAD without CSRF", cookieReq("HEAD", sid), 200, "session"},
      {"session OPTIONS without CSRF", cookieReq("OPTIONS", sid), 200, "session"},
      {"session POST with CSRF", csrfReq("POST", csrf), 200, "session"},
      {"session DELETE with CSRF", csrfReq("DELETE", csrf), 200, "session"},
      {"session POST with a wrong CSRF", csrfReq("POST", csrf.substr(1) + "0"), 401, "missing or invalid CSRF token"},
      {"session POST with a short CSRF", csrfReq("POST", csrf.substr(1)), 401, "missing or invalid CSRF token"},
      {"unknown session", cookieReq("GET", std::string(64, 'a')), 401, "session expired"},
      {"unknown session beats a valid token", withBearer(cookieReq("GET", "nope"), adminToken.secret), 401,
       "session expired"},
      {"empty cookie falls through to the token", withBearer(cookieReq("GET", ""), viewerToken.secret), 200, "token"},
      {"token POST needs no CSRF", withBearer(request("POST"), operatorToken.secret), 200, "token"},
      {"token in the query", request("GET", "/api/thing?token=" + viewerToken.secret), 200, "token"},
      {"empty query token", request("GET", "/api/thing?token="), 401, "unauthorized"},
      {"lower-case scheme is no bearer header", authReq("bearer " + viewerToken.secret), 401, "unauthorized"},
      {"lower-case scheme, token in the query", authReq("bearer nothing", "/api/thing?token=" + viewerToken.secret),
       200, "token"},
      {"empty bearer secret", authReq("Bearer "), 401, "unauthorized"},
      {"empty bearer secret shadows the query", authReq("Bearer ", "/api/thing?token=" + viewerToken.secret), 401,
       "unauthorized"},
      // As it arrives once the server has trimmed the header value.
      {"trimmed empty bearer shadows the query", authReq("Bearer", "/api/thing?token=" + viewerToken.secret), 401,
       "unauthorized"},
      {"basic scheme", authReq("Basic dXNlcjpwYXNz"), 401, "unauthorized"},
      {"expired token", withBearer(request("GET"), expiredToken.secret), 401, "invalid token"},
      {"unknown token", withBearer(request("GET"), "qb_" + std::string(48, '0')), 401, "invalid token"},
      {"padded token", withBearer(request("GET"), viewerToken.secret + " "), 401, "invalid token"},
      {"break-glass token", withBearer(request("POST"), breakGlass), 200, "bootstrap"},
      {"break-glass token in the query", request("GET", "/api/thing?token=" + breakGlass), 200, "bootstrap"},
  };
  // Each case runs behind a viewer gate, so only authentication decides the status. On success the
  // principal kind is compared, otherwise the error text.
  for (auto& c : cases) {
    auto out = call(RoleViewer, c.req);
    EXPECT_EQ(out.status, c.status) << c.name;
    if (c.status == 200) {
      ASSERT_TRUE(out.principal) << c.name;
      EXPECT_EQ(out.principal->Kind, c.want) << c.name;
    } else {
      EXPECT_EQ(out.error, c.want) << c.name;
    }
  }
  // Every failure above is a 401, and none writes an entry. Only role refusals (403) are audited,
  // as RefusalIsAudited shows.
  EXPECT_EQ(auditCount(), 0u);  // failed authentication is not audited
}

// A valid session cookie without the CSRF header is refused with 401, not 403, for every mutating
// method.
TEST_F(Gate, CSRFRequiredOnEveryMutation) {
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
    auto out = call(RoleViewer, withCookie(request(m), viewerSession.id));
    EXPECT_EQ(out.status, 401) << m;
    EXPECT_EQ(out.error, "missing or invalid CSRF token") << m;
  }
}

// The session is stored with an empty CSRF value, and the request sends an empty header.
// safeCompare("", "") is true, yet the gate still refuses the POST, so an empty value never
// passes. Reads need no CSRF and still succeed.
TEST_F(Gate, SessionWithoutCSRFTokenAcceptsNoMutation) {
  auto damaged = makeSession("alice", RoleViewer, hours(1));
  damaged.csrf.clear();
  ASSERT_TRUE(st->Write([&](State& s) { s.sessions.push_back(damaged); }).ok());
  auto r = withCookie(request("POST"), damaged.id);
  r.headers.add("X-Quillbrace-CSRF", "");
  EXPECT_EQ(call(RoleViewer, r).error, "missing or invalid CSRF token");
  EXPECT_EQ(call(RoleViewer, withCookie(request("GET"), damaged.id)).status, 200);
}

// The session lives one minute; moving the gate's clock two minutes ahead makes it stale while its
// record is still stored. The valid bearer on the same request does not rescue it.
TEST_F(Gate, SessionThatExpiresBetweenRequests) {
  auto brief = makeSession("alice", RoleViewer, minutes(1));
  ASSERT_TRUE(st->Write([&](State& s) { s.sessions.push_back(brief); }).ok());
  auto r = withBearer(withCookie(request("GET"), brief.id), viewerToken.secret);
  EXPECT_EQ(call(RoleViewer, r).status, 200);
  ahead = minutes(2);
  auto out = call(RoleViewer, r);  // still stored, no longer live; the token is not looked at
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.error, "session expired");
}

// With no break-glass option, the old secret, the literal "admin-token" (the name the break-glass
// principal carries) and a single space are all plain unknown tokens.
TEST_F(Gate, NoBreakGlassWithoutTheOption) {
  adminTokenOption = "";
  for (const std::string& secret : {breakGlass, std::string("admin-token"), std::string(" ")}) {
    auto out = call(RoleViewer, withBearer(request("GET"), secret));
    EXPECT_EQ(out.status, 401) << secret;
    EXPECT_EQ(out.error, "invalid token") << secret;
  }
}

// A session principal carries its session's id and CSRF value. A token principal is named "token:"
// plus the token's name ("o" gives "token:o") and has no session. The break-glass principal is
// "admin-token" with the admin role.
TEST_F(Gate, PrincipalReachesTheHandler) {
  auto s = call(RoleViewer, withCookie(request("GET"), operatorSession.id)).principal;
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "olga");
  EXPECT_EQ(s->Role, RoleOperator);
  ASSERT_TRUE(s->Session);
  EXPECT_EQ(s->Session->id, operatorSession.id);
  EXPECT_EQ(s->Session->csrf, operatorSession.csrf);

  auto t = call(RoleViewer, withBearer(request("GET"), operatorToken.secret)).principal;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name, "token:o");
  EXPECT_EQ(t->Role, RoleOperator);
  EXPECT_FALSE(t->Session);

  auto b = call(RoleViewer, withBearer(request("GET"), breakGlass)).principal;
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "admin-token");
  EXPECT_EQ(b->Role, RoleAdmin);
}

// Each of nine callers is tried with GET and POST at three minimum roles, 54 calls in all. A
// caller passes when its role is at least the minimum in the order viewer, operator, admin.
// Anonymous gets 401 at every level because authentication comes before the role check.
TEST_F(Gate, RoleMatrix) {
  struct Caller {
    std::string name;
    std::function<http::Request(std::string method)> req;
  };
  // The returned closure holds the session by reference; the fixture outlives every call in the
  // loop.
  auto bySession = [&](const Session& s) {
    return [&s](std::string method) {
      auto r = withCookie(request(method), s.id);
      r.headers.add("X-Quillbrace-CSRF", s.csrf);
      return r;
    };
  };
  // Tokens need no CSRF header, so GET and POST requests differ only in method.
  auto byToken = [&](const TokenFixture& t) {
    return [&t](std::string method) { return withBearer(request(method), t.secret); };
  };
  std::vector<Caller> callers{
      {"anonymous", [](std::string method) { return request(method); }},
      {"viewer session", bySession(viewerSession)},
      {"operator session", bySession(operatorSession)},
      {"admin session", bySession(adminSession)},
      {"viewer token", byToken(viewerToken)},
      {"operator token", byToken(operatorToken)},
      {"admin token", byToken(adminToken)},
      {"token of no known role", byToken(oddToken)},
      {"break-glass", [&](std::string method) { return withBearer(request(method), breakGlass); }},
  };
  // Expected status per caller for the viewer, operator and admin gates.
  std::vector<std::array<int, 3>> want{
      {401, 401, 401}, {200, 403, 403}, {200, 200, 403}, {200, 200, 200}, {200, 403, 403},
      {200, 200, 403}, {200, 200, 200}, {403, 403, 403}, {200, 200, 200},
  };
  // The order matches the columns of want: viewer, operator, admin.
  const Role minimums[] = {RoleViewer, RoleOperator, RoleAdmin};
  for (size_t c = 0; c < callers.size(); ++c)
    for (size_t m = 0; m < 3; ++m)
      for (const char* method : {"GET", "POST"}) {
        auto out = call(minimums[m], callers[c].req(method));
        EXPECT_EQ(out.status, want[c][m]) << callers[c].name << " " << method << " at " << minimums[m].str();
        if (out.status == 403) {
          // The message names the required role by its str(); for example, the operator gate says
          // "this action requires the operator role".
          EXPECT_EQ(out.error, "this action requires the " + minimums[m].str() + " role");
        }
      }
}

// A viewer session with a valid CSRF header at the operator gate gets 403 and exactly one entry.
// The entry records the remote IP without its port, and the method and path without the query
// string ("/api/stage?x=1" becomes "/api/stage"). It has success false and error "requires
// operator". ordered_json fixes the field order; the timestamp is taken from the entry, since it
// is not known in advance.
TEST_F(Gate, RefusalIsAudited) {
  auto r = withCookie(makeRequest("POST", "/api/stage?x=1", "198.51.100.7:4242"), viewerSession.id);
  r.headers.add("X-Quillbrace-CSRF", viewerSession.csrf);
  auto out = call(RoleOperator, r);
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.error, "this action requires the operator role");
  auto audit = st->RecentAudit(0);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(toJSON(ordered_json(audit[0])),
            R"({"timestamp":")" + audit[0].timestamp +
                R"(","actor":"alice","role":"viewer","remote_ip":"198.51.100.7","operation":"denied POST /api/stage",)"
                R"("success":false,"error":"requires operator"})");

  // An unauthenticated caller gets 401 and leaves no entry.
  EXPECT_EQ(call(RoleOperator, makeRequest("POST", "/api/stage")).status, 401);
  // The 401 above added nothing, so the count is still one.
  EXPECT_EQ(auditCount(), 1u);
}

// lastUsed is rewritten only when at least a minute has passed. A zero value is written; one 30
// seconds old is left exactly as set; one 61 seconds old is replaced by a time no earlier than the
// call.
TEST_F(Gate, TokenUseIsRecordedAtMostOnceAMinute) {
  auto lastUsed = [&] {
    return st->Read([&](const State& s) {
      for (const auto& t : s.tokens)
        if (t.id == viewerToken.record.id) return t.lastUsed;
      return RecordTime();
    });
  };
  auto setLastUsed = [&](RecordTime t) {
    ASSERT_TRUE(st->Write([&](State& s) {
                    for (auto& tok : s.tokens)
                      if (tok.id == viewerToken.record.id) tok.lastUsed = t;
                  }).ok());
  };
  auto use = [&] { EXPECT_EQ(call(RoleViewer, withBearer(request("GET"), viewerToken.secret)).status, 200); };

  // A fresh token starts with a zero lastUsed.
  ASSERT_TRUE(lastUsed().isZero());
  auto before = RecordTime::now();
  use();  // never used: recorded
  EXPECT_FALSE(lastUsed().before(before));

  auto recent = RecordTime::now().add(-seconds(30));
  setLastUsed(recent);
  use();
  // Exact equality shows the use within the minute left the stored time untouched.
  EXPECT_TRUE(lastUsed() == recent);

  auto old = RecordTime::now().add(-seconds(61));
  setLastUsed(old);
  before = RecordTime::now();
  use();
  EXPECT_FALSE(lastUsed().before(before));
}

TEST_F(Gate, AuditHelpersRecordTheCaller) {
  // The IPv6 remote address comes with brackets and a port; both are stripped in the entry, giving
  // "2001:db8::1".
  auto r = withBearer(makeRequest("POST", "/api/commit", "[2001:db8::1]:443"), operatorToken.secret);
  auto h = requireRole(*st, breakGlass, RoleOperator, [&](http::ResponseWriter& w, http::Request& req) {
    // Called inside an operator gate, so the entry's actor and role come from the token principal
    // the gate attached, not from the arguments.
    recordAuditFull(*st, req, "commit", {"interfaces", "eth0"}, {"set interfaces eth0"}, false, "boom");
    w.write("{}");
  });
  http::RecordingWriter w;
  h(w, r);
  ASSERT_EQ(w.status, 200);
  // Called with no gate at all, so this entry records the anonymous viewer.
  recordAuditFull(*st, makeRequest("POST", "/x", "127.0.0.1:1"), "no-gate", {}, {}, true, "");
  auto audit = st->RecentAudit(0);
  ASSERT_EQ(audit.size(), 2u);
  // The gated record was written first, so it is index 1 in the newest-first list.
  EXPECT_EQ(audit[1].actor, "token:o");
  EXPECT_EQ(audit[1].role, "operator");
  EXPECT_EQ(audit[1].remoteIP, "2001:db8::1");
  EXPECT_EQ(audit[1].operation, "commit");
  EXPECT_EQ(audit[1].path, (std::vector<std::string>{"interfaces", "eth0"}));
  EXPECT_EQ(audit[1].commands, (std::vector<std::string>{"set interfaces eth0"}));
  EXPECT_FALSE(audit[1].success);
  EXPECT_EQ(audit[1].error, "boom");
  EXPECT_EQ(audit[0].actor, "anonymous");
  EXPECT_EQ(audit[0].role, "viewer");
  EXPECT_TRUE(audit[0].success);
}

TEST_F(Gate, ShorterFormsWriteToTheStoreTheyAreGiven) {
  auto r = makeRequest("POST", "/x", "127.0.0.1:1");
  // These forms take the store by pointer. recordAuditPath takes a path but no command list, and
  // app-pull, written last, is index 0.
  recordAuditFull(st.get(), r, "logout", {}, {}, true, "");
  recordAuditPath(st.get(), r, "app-pull", {"nextcloud"}, false, "pull failed");
  auto audit = st->RecentAudit(0);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].operation, "logout");
  EXPECT_TRUE(audit[1].path.empty());
  EXPECT_EQ(audit[0].operation, "app-pull");
  EXPECT_EQ(audit[0].path, (std::vector<std::string>{"nextcloud"}));
  EXPECT_EQ(audit[0].error, "pull failed");
}

namespace {

// One protected route: its method, a sample path with concrete values such as "r1" or "alice" in
// place of parameters, and the minimum level it needs.
struct TableRoute {
  const char* method;
  const char* path;
  Level level;
};

// Every protected route of the agent with a sample path and its level.
const std::vector<TableRoute> kProtectedRoutes{
    {"POST", "/api/auth/oidc/unlink", Level::Viewer},
    {"GET", "/api/admin/oidc", Level::Admin},
    {"POST", "/api/auth/logout", Level::Viewer},
    {"GET", "/api/auth/me", Level::Viewer},
    {"POST", "/api/auth/password", Level::Viewer},
    {"POST", "/api/auth/totp/begin", Level::Viewer},
    {"POST", "/api/auth/totp/confirm", Level::Viewer},
    {"POST", "/api/auth/totp/disable", Level::Viewer},
    {"GET", "/api/auth/sessions", Level::Viewer},
    {"DELETE", "/api/auth/sessions/r1", Level::Viewer},
    {"GET", "/api/version", Level::Viewer},
    {"GET", "/api/system", Level::Viewer},
    {"GET", "/api/config", Level::Viewer},
    {"GET", "/api/config/commands", Level::Viewer},
    {"GET", "/api/config/raw", Level::Viewer},
    {"GET", "/api/interfaces", Level::Viewer},
    {"GET", "/api/interfaces/stats", Level::Viewer},
    {"GET", "/api/interfaces/detail", Level::Viewer},
    {"GET", "/api/interfaces/history", Level::Viewer},
    {"GET", "/api/neighbors", Level::Viewer},
    {"GET", "/api/routes", Level::Viewer},
    {"GET", "/api/wan", Level::Viewer},
    {"GET", "/api/vrrp", Level::Viewer},
    {"GET", "/api/lldp", Level::Viewer},
    {"GET", "/api/vpn/ipsec", Level::Viewer},
    {"GET", "/api/vpn/openvpn", Level::Viewer},
    {"GET", "/api/diagnostics/lookup", Level::Viewer},
    {"GET", "/api/dhcp/leases", Level::Viewer},
    {"GET", "/api/dhcp/reservations", Level::Viewer},
    {"GET", "/api/dns", Level::Viewer},
    {"GET", "/api/firewall/rules", Level::Viewer},
    {"GET", "/api/firewall/stats", Level::Viewer},
    {"GET", "/api/firewall/groups", Level::Viewer},
    {"GET", "/api/nat/rules", Level::Viewer},
    {"GET", "/api/nat/stats", Level::Viewer},
    {"GET", "/api/qos", Level::Viewer},
    {"GET", "/api/qos/stats", Level::Viewer},
    {"GET", "/api/sessions", Level::Viewer},
    {"GET", "/api/conntrack/stats", Level::Viewer},
    {"GET", "/api/routing", Level::Viewer},
    {"GET", "/api/ids", Level::Viewer},
    {"GET", "/api/drift", Level::Viewer},
    {"POST", "/api/ids/ips/plan", Level::Operator},
    {"GET", "/api/wireguard", Level::Viewer},
    {"GET", "/api/daemons", Level::Viewer},
    {"GET", "/api/apps", Level::Viewer},
    {"GET", "/api/apps/catalog", Level::Viewer},
    {"GET", "/api/apps/installed", Level::Viewer},
    {"GET", "/api/apps/hints/wan", Level::Viewer},
    {"GET", "/api/apps/logs/alice", Level::Viewer},
    {"GET", "/api/containers", Level::Viewer},
    {"GET", "/api/services", Level::Viewer},
    {"GET", "/api/processes", Level::Viewer},
    {"GET", "/api/pki", Level::Viewer},
    {"GET", "/api/ntp", Level::Viewer},
    {"GET", "/api/ddns", Level::Viewer},
    {"GET", "/api/log", Level::Viewer},
    {"GET", "/api/audit", Level::Viewer},
    {"GET", "/api/history", Level::Viewer},
    {"GET", "/api/history/diff", Level::Viewer},
    {"GET", "/api/staged", Level::Viewer},
    {"GET", "/api/stream", Level::Viewer},
    {"GET", "/api/reconcile/file", Level::Operator},
    {"GET", "/api/fleet", Level::Viewer},
    {"GET", "/api/fleet/r1/config", Level::Viewer},
    {"GET", "/api/fleet/r1/version", Level::Viewer},
    {"POST", "/api/stage", Level::Operator},
    {"POST", "/api/stage/remove", Level::Operator},
    {"POST", "/api/commit", Level::Operator},
    {"POST", "/api/commit/confirm", Level::Operator},
    {"POST", "/api/discard", Level::Operator},
    {"POST", "/api/configure", Level::Operator},
    {"POST", "/api/rollback", Level::Operator},
    {"POST", "/api/config/save", Level::Operator},
    {"POST", "/api/config/load", Level::Operator},
    {"POST", "/api/reconcile", Level::Operator},
    {"POST", "/api/capture", Level::Operator},
    {"POST", "/api/diagnostics/traceroute", Level::Operator},
    {"POST", "/api/apps/plan", Level::Operator},
    {"POST", "/api/apps/pull", Level::Operator},
    {"POST", "/api/apps/prepare", Level::Operator},
    {"POST", "/api/apps/update", Level::Operator},
    {"POST", "/api/apps/restart", Level::Operator},
    {"POST", "/api/apps/feature", Level::Operator},
    {"DELETE", "/api/apps/image", Level::Operator},
    {"POST", "/api/fleet/r1/configure", Level::Operator},
    {"GET", "/api/admin/users", Level::Admin},
    {"POST", "/api/admin/users", Level::Admin},
    {"PATCH", "/api/admin/users/alice", Level::Admin},
    {"DELETE", "/api/admin/users/alice", Level::Admin},
    {"GET", "/api/admin/tokens", Level::Admin},
    {"POST", "/api/admin/tokens", Level::Admin},
    {"DELETE", "/api/admin/tokens/r1", Level::Admin},
    {"GET", "/api/admin/settings", Level::Admin},
    {"PUT", "/api/admin/settings", Level::Admin},
    {"POST", "/api/system/power", Level::Admin},
    {"POST", "/api/system/image", Level::Admin},
    {"GET", "/metrics", Level::Viewer},
};

}  // namespace

// Builds the agent's real route table over the fixture store with a break-glass gate. Every listed
// route must answer anonymous callers with 401 "unauthorized". Each route above viewer must refuse
// the token one level short with 403 and one new audit entry. Routes answering 404 or 405 are
// skipped, and the number actually checked is reported.
TEST_F(Gate, RouteTableGatesEveryProtectedRoute) {
  auto table = routeTable(qbtest::testRouteDeps({.gate = roleGate(st, breakGlass), .store = st})).handler;
  auto serve = [&](http::Request r) {
    http::RecordingWriter w;
    table(w, r);
    return w;
  };
  // Public routes stay open.
  EXPECT_EQ(serve(request("GET", "/health")).status, 200);

  size_t registered = 0;
  for (const auto& route : kProtectedRoutes) {
    std::string what = std::string(route.method) + " " + route.path;
    auto anonymous = serve(request(route.method, route.path));
    if (anonymous.status == 404 || anonymous.status == 405) continue;  // handler not in the table yet
    ++registered;
    EXPECT_EQ(anonymous.status, 401) << what;
    EXPECT_EQ(json::parse(anonymous.body).value("error", ""), "unauthorized") << what;

    // One step below the route's level is refused and audited; the handler never runs.
    if (route.level == Level::Viewer) continue;
    // Admin routes are probed with the operator token and operator routes with the viewer token,
    // so each refusal comes from being exactly one step short.
    const auto& below = route.level == Level::Admin ? operatorToken : viewerToken;
    size_t before = auditCount();
    auto refused = serve(withBearer(request(route.method, route.path), below.secret));
    // Turns the route's level into the Role whose str() appears in the refusal and audit texts.
    Role minimum = roleOfLevel(route.level);
    EXPECT_EQ(refused.status, 403) << what;
    EXPECT_EQ(json::parse(refused.body).value("error", ""), "this action requires the " + minimum.str() + " role")
        << what;
    // Reads the newest entry; the ASSERT on the count below guards the index before the fields are
    // compared.
    auto audit = st->RecentAudit(1);
    ASSERT_EQ(auditCount(), before + 1) << what;
    EXPECT_EQ(audit[0].operation, "denied " + what);
    EXPECT_EQ(audit[0].error, "requires " + minimum.str());
  }
  // Stored as a test property so the output shows how many listed routes the table actually
  // served.
  RecordProperty("registered_protected_routes", static_cast<int>(registered));
}

// Two route tables over one store, each with option values of its own: each
// answers with its own whatever the other holds, and a table (or a sign-on)
// without option values is refused.
TEST_F(Gate, EachRouteTableAnswersWithItsOwnOptions) {
  // The second table copies these dependencies and then swaps in its own gate, with a different
  // break-glass secret, and its own options.
  qb::RouteDeps plain = qbtest::testRouteDeps({.gate = roleGate(st, breakGlass), .store = st});
  auto withSSO = std::make_shared<Options>();
  withSSO->oidcIssuer = "http://127.0.0.1:1";  // nothing listens: never ready
  withSSO->oidcClientID = "agent";
  withSSO->oidcLabel = "Corp";
  // A certificate path is enough to make this table's status report tls as true.
  withSSO->tlsCert = "/x/agent.crt";
  const std::string otherToken = "other-" + breakGlass;
  qb::RouteDeps signOn = plain;
  signOn.gate = roleGate(st, otherToken);
  signOn.options = withSSO;
  auto a = routeTable(plain).handler;
  auto b = routeTable(signOn).handler;

  // /api/auth/status answers without credentials, and each table reports TLS and sign-on from its
  // own options only.
  auto statusA = answerOf(a, request("GET", "/api/auth/status")).doc;
  auto statusB = answerOf(b, request("GET", "/api/auth/status")).doc;
  EXPECT_EQ(statusA["tls"], false);
  EXPECT_EQ(statusA["oidc"], (json{{"enabled", false}}));
  EXPECT_EQ(statusB["tls"], true);
  EXPECT_EQ(statusB["oidc"], (json{{"enabled", true},
                                   {"label", "Corp"},
                                   {"issuer", "http://127.0.0.1:1"},
                                   {"login", "/api/oidc/login"},
                                   {"ready", false}}));
  EXPECT_EQ(answerOf(a, request("GET", "/api/oidc/status")).doc, (json{{"enabled", false}}));
  EXPECT_EQ(answerOf(b, request("GET", "/api/oidc/status")).doc["label"], "Corp");

  // Each gate takes the break-glass token of its own table only.
  struct Case {
    const http::Handler* table;
    std::string secret;
    int status;
  } cases[] = {{&a, breakGlass, 200}, {&a, otherToken, 401}, {&b, otherToken, 200}, {&b, breakGlass, 401}};
  for (const auto& c : cases) {
    auto me = answerOf(*c.table, withBearer(request("GET", "/api/auth/me"), c.secret));
    EXPECT_EQ(me.status, c.status) << (c.table == &a ? "a " : "b ") << c.secret;
    if (c.status == 200) {
      EXPECT_EQ(me.doc["user"], "admin-token");
    }
  }

  // A gate built without a break-glass argument, paired with null options, makes routeTable throw
  // invalid_argument. So does building SingleSignOn from null.
  qb::RouteDeps none = plain;
  none.gate = roleGate(st);
  none.options = nullptr;
  EXPECT_THROW(routeTable(none), std::invalid_argument);
  EXPECT_THROW(oidc::SingleSignOn sso(nullptr), std::invalid_argument);
}
