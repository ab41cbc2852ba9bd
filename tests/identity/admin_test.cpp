/*
 * Tests the administration side of identity: the user-name rule, creating, updating and deleting
 * accounts, protection of the last administrator, issuing, listing and revoking API tokens,
 * Unicode white-space trimming, token expiry dates, the settings document, and creation of the
 * first administrator. AdminTest adds a password-less admin account "root" and an admin token, and
 * its send helper routes every request through that token, so audit entries name "token:ops".
 * BootstrapTest starts with no accounts and calls bootstrapAdmin directly, checking the password
 * file, the log lines and the audit trail. The last test runs the agent as a separate process
 * across two starts and two failing starts.
 */
#include "identity/admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "core/agent_process.hpp"
#include "identity/account.hpp"
#include "login_support.hpp"
#include "support/password_hasher.hpp"
#include "support/status_text.hpp"

using namespace qb;
using qb::testing::AgentFixture;
using qb::testing::Creds;
using qb::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// Error texts shared by the tests; they are compared either exactly or as prefixes of the reply's
// error.
const std::string kNameRule = "name may use letters, digits, dot, underscore and hyphen (1-64 characters)";
const std::string kReserved = "that name is reserved for the break-glass token and API tokens";
const std::string kBadRole = "role must be one of viewer, operator, admin";

// Same check as in the account tests: only 0 to 9 and a to f. An empty string passes, so callers
// also check the length.
bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The newest audit entry of an operation.
std::optional<AuditEntry> lastEntry(const std::vector<AuditEntry>& newestFirst, const std::string& op) {
  // Because the list is newest first, the first match is the newest. nullopt means the operation
  // was never audited.
  for (const auto& e : newestFirst)
    if (e.operation == op) return e;
  return std::nullopt;
}

// Returns the permission bits (including setuid, setgid and sticky) of a path. 0 when stat fails,
// so a missing file never compares equal to 0600.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Administration through an administrator's API token; "root" is the only
// administrator account at first.
class AdminTest : public AgentFixture {
 protected:
  // root is created without a password (listed later with has_password false). The admin token
  // authenticates every send call.
  void SetUp() override {
    AgentFixture::SetUp();
    addUser("root", RoleAdmin);
    admin_ = addToken("ops", RoleAdmin);
  }

  // Sends the request with the admin token's credentials.
  Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(method, target, body, admin_);
  }
  Role roleOf(const std::string& name) { return user(name)->role; }
  // Counts stored sessions whose user equals the name exactly, read straight from state rather
  // than through the API.
  size_t sessionsOf(const std::string& name) {
    return st().Read([&](const State& s) {
      return static_cast<size_t>(
          std::count_if(s.sessions.begin(), s.sessions.end(), [&](const Session& x) { return x.user == name; }));
    });
  }

  // Credentials of the admin token made in SetUp.
  Creds admin_;
};

}  // namespace

// Dots are allowed, even "..." and ".a", but not "." or "..". 64 characters pass and 65 fail, as
// do non-ASCII letters and a trailing newline. "admin-tokens" passes, because the reservation is
// of the exact name "admin-token" in any case.
TEST(UserNames, FollowTheRule) {
  for (const std::string& ok :
       std::vector<std::string>{"a", "alice", "Bob.Smith", "x_y-z", "...", ".a", std::string(64, 'n'), "admin-tokens"})
    EXPECT_TRUE(validUserName(ok).ok()) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a b", "a/b", "é", std::string(65, 'n'), "alice\n"})
    EXPECT_EQ(qbtest::errorText(validUserName(bad)), kNameRule) << bad;
  for (std::string reserved : {"admin-token", "ADMIN-TOKEN", "Admin-Token"})
    EXPECT_EQ(qbtest::errorText(validUserName(reserved)), kReserved) << reserved;
}

// Refusals in check order: undecodable or wrong-typed JSON, then a blank name, the name rule, the
// reserved name, the role, and the password length. That is why "a b" with no password reports the
// name rule, and role "Viewer" shows the role is case-sensitive.
TEST_F(AdminTest, CreateUserChecksTheRequestAndKeepsNamesUnique) {
  struct Case {
    std::string body;
    std::string error;
  } refusals[] = {
      {"", "invalid JSON: "},
      {"[1, 2]", "invalid JSON: "},
      {R"({"name": 7})", "invalid JSON: "},
      {R"({"name": "  ", "role": "viewer", "password": "long enough pass"})", "name is required"},
      {R"({"name": "a b", "role": "viewer"})", kNameRule},
      {R"({"name": ".."})", kNameRule},
      {"{\"name\": \"" + std::string(65, 'x') + "\"}", kNameRule},
      {R"({"name": "Admin-Token"})", kReserved},
      {R"({"name": "bob", "role": "Viewer"})", kBadRole},
      {R"({"name": "bob", "role": "root"})", kBadRole},
      {R"({"name": "bob", "role": "viewer", "password": "elevenchars"})", "password must be at least 12 characters"},
  };
  for (const auto& c : refusals) {
    auto rep = send("POST", "/api/admin/users", c.body);
    EXPECT_EQ(rep.status, 400) << c.body;
    EXPECT_TRUE(hasPrefix(rep.error(), c.error)) << c.body << " -> " << rep.body;
  }
  // None of the refused requests created an account; only root exists.
  EXPECT_EQ(userCount(st()), 1u);

  // The name is trimmed before it is checked and stored, so "  bob  " becomes "bob".
  auto made = send("POST", "/api/admin/users",
                   R"({"name": "  bob  ", "role": "viewer", "password": "long enough pass"})");
  ASSERT_EQ(made.status, 200) << made.body;
  // The created user is returned with keys in declared order. A new account must change its
  // password, and last_login is the zero time until the first sign-in.
  EXPECT_TRUE(
      hasPrefix(made.body,
                R"({"name":"bob","role":"viewer","totp_enabled":false,"must_change_password":true,"created_at":")"))
      << made.body;
  EXPECT_TRUE(hasSuffix(made.body, R"(,"last_login":"0001-01-01T00:00:00Z","sso_linked":false,"has_password":true})"
                                   "\n"))
      << made.body;
  auto bob = user("bob");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(bob->mustChangePassword);
  EXPECT_TRUE(bob->CheckPassword(qbtest::cheapHasher(), "long enough pass"));
  auto entry = lastEntry(audit(), "create-user");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->actor, "token:ops");
  EXPECT_EQ(entry->role, "admin");
  // The audit path records the stored name and the role.
  EXPECT_EQ(entry->path, (std::vector<std::string>{"bob", "viewer"}));

  // Names are unique regardless of case. The 409 quotes the name as submitted, and the existing
  // account keeps its viewer role.
  auto twice = send("POST", "/api/admin/users", R"({"name": "BOB", "role": "admin", "password": "long enough pass"})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), "user \"BOB\" already exists");
  EXPECT_EQ(roleOf("bob"), RoleViewer);

  auto list = send("GET", "/api/admin/users");
  ASSERT_EQ(list.status, 200);
  auto v = list.value();
  // The list has root first, then bob, and never includes the password hash or salt.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["name"], "root");
  EXPECT_EQ(v[0]["has_password"], false);
  EXPECT_EQ(v[1]["name"], "bob");
  EXPECT_EQ(list.body.find("password_hash"), std::string::npos);
  EXPECT_EQ(list.body.find("salt"), std::string::npos);
}

TEST_F(AdminTest, UpdateUserChangesOnlyWhatIsSent) {
  addUser("bob", RoleViewer);
  addUser("carol", RoleOperator);
  auto bobSession = addSession("bob", RoleViewer);

  // The account is looked up before the role and password are validated, so an unknown name
  // reports "no such user".
  EXPECT_EQ(send("PATCH", "/api/admin/users/nobody", R"({"role": "admin"})").error(), "no such user");
  EXPECT_EQ(send("PATCH", "/api/admin/users/bob", R"({"role": "superuser"})").error(), kBadRole);
  EXPECT_EQ(send("PATCH", "/api/admin/users/bob", R"({"password": "short"})").error(),
            "password must be at least 12 characters");

  // A body that does not decode changes nothing and says so.
  for (std::string bad : {R"({"role": "admin")", R"({"role": 3})", "[]"}) {
    // Each of these fails decoding with 400, and bob's role is unchanged afterwards.
    auto rep = send("PATCH", "/api/admin/users/bob", bad);
    EXPECT_EQ(rep.status, 400) << bad;
    EXPECT_TRUE(hasPrefix(rep.error(), "invalid JSON: ")) << rep.body;
  }
  EXPECT_EQ(roleOf("bob"), RoleViewer);

  // An empty body changes nothing and succeeds.
  auto empty = send("PATCH", "/api/admin/users/bob", "");
  // An empty body decodes as no changes. It still succeeds and is audited with the name and an
  // empty second element.
  EXPECT_EQ(empty.body, "{\"success\":true}\n");
  EXPECT_EQ(lastEntry(audit(), "update-user")->path, (std::vector<std::string>{"bob", ""}));

  // E-mail alone keeps the sessions.
  ASSERT_EQ(send("PATCH", "/api/admin/users/BOB", R"({"email": "  Bob@Example.org "})").status, 200);
  EXPECT_EQ(user("bob")->email, "Bob@Example.org");
  EXPECT_EQ(sessionsOf("bob"), 1u);

  // A password ends them and marks the account.
  ASSERT_EQ(send("PATCH", "/api/admin/users/bob", R"({"password": "a brand new password"})").status, 200);
  // Setting a password ends every session of the account, marks it must-change, and makes the old
  // session cookie report "session expired".
  EXPECT_EQ(sessionsOf("bob"), 0u);
  EXPECT_TRUE(user("bob")->mustChangePassword);
  EXPECT_TRUE(user("bob")->CheckPassword(qbtest::cheapHasher(), "a brand new password"));
  EXPECT_EQ(call("GET", "/api/auth/me", "", bobSession).error(), "session expired");

  // So does a role change.
  addSession("carol", RoleOperator);
  // A role change also ends the account's sessions.
  ASSERT_EQ(send("PATCH", "/api/admin/users/carol", R"({"role": "viewer"})").status, 200);
  EXPECT_EQ(roleOf("carol"), RoleViewer);
  EXPECT_EQ(sessionsOf("carol"), 0u);

  // Linking a single sign-on identity by hand.
  ASSERT_EQ(send("PATCH", "/api/admin/users/carol", R"({"oidc_subject": "sub-1"})").status, 200);
  auto link = lastEntry(audit(), "oidc-link-user");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->path, (std::vector<std::string>{"carol", "sub-1"}));
  // The subject is trimmed before the uniqueness check. A subject linked to another account gets
  // 409 naming that account, and bob stays unlinked.
  auto taken = send("PATCH", "/api/admin/users/bob", R"({"oidc_subject": "  sub-1  "})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.error(), "that identity is already linked to \"carol\"");
  EXPECT_EQ(user("bob")->oidcSubject, "");
  // Re-linking the same subject to the account that already holds it succeeds.
  EXPECT_EQ(send("PATCH", "/api/admin/users/CAROL", R"({"oidc_subject": " sub-1 "})").status, 200);
  // An empty subject unlinks, audited as oidc-unlink-user with an empty subject.
  ASSERT_EQ(send("PATCH", "/api/admin/users/carol", R"({"oidc_subject": ""})").status, 200);
  EXPECT_EQ(user("carol")->oidcSubject, "");
  auto unlink = lastEntry(audit(), "oidc-unlink-user");
  ASSERT_TRUE(unlink);
  EXPECT_EQ(unlink->path, (std::vector<std::string>{"carol", ""}));
}

TEST_F(AdminTest, TheOnlyAdministratorStays) {
  const std::string onlyChange = "this is the only admin — promote another before changing this one";
  const std::string onlyDelete = "this is the only admin — create another before deleting it";
  auto rootSession = addSession("root", RoleAdmin);

  // Demoting the only administrator is refused with 409, and the refusal leaves both the role and
  // the session untouched.
  auto demote = send("PATCH", "/api/admin/users/root", R"({"role": "operator"})");
  EXPECT_EQ(demote.status, 409);
  EXPECT_EQ(demote.error(), onlyChange);
  EXPECT_EQ(roleOf("root"), RoleAdmin);
  EXPECT_EQ(sessionsOf("root"), 1u);
  // Setting admin on the only administrator changes nothing, so it is allowed.
  EXPECT_EQ(send("PATCH", "/api/admin/users/root", R"({"role": "admin"})").status, 200);

  // Deleting the account one is signed in as is refused even though root is also the only
  // administrator; the self check answers first.
  auto self = call("DELETE", "/api/admin/users/ROOT", "", addSession("root", RoleAdmin));
  EXPECT_EQ(self.status, 409);
  EXPECT_EQ(self.error(), "you cannot delete the account you are signed in as");
  // Through the token the self check does not apply, so the only-administrator guard refuses
  // instead.
  auto only = send("DELETE", "/api/admin/users/root");
  EXPECT_EQ(only.status, 409);
  EXPECT_EQ(only.error(), onlyDelete);
  EXPECT_EQ(send("DELETE", "/api/admin/users/nobody").error(), "no such user");

  // With a second administrator both succeed; tokens made by the account stay.
  addUser("second", RoleAdmin);
  (void)st().Write([](State& s) { s.tokens[0].createdBy = "root"; });
  // Deletion finds "Root" regardless of case, removes the account's sessions, and audits the name
  // as submitted.
  auto deleted = send("DELETE", "/api/admin/users/Root");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{\"success\":true}\n");
  EXPECT_FALSE(user("root"));
  EXPECT_EQ(sessionsOf("root"), 0u);
  EXPECT_EQ(lastEntry(audit(), "delete-user")->path, (std::vector<std::string>{"Root"}));
  // The token marked as created by the deleted account is still listed, so deletion does not touch
  // tokens.
  EXPECT_EQ(send("GET", "/api/admin/tokens").value().size(), 1u);

  // "second" is now the only one.
  EXPECT_EQ(send("PATCH", "/api/admin/users/second", R"({"role": "viewer"})").error(), onlyChange);
  EXPECT_EQ(send("DELETE", "/api/admin/users/second").error(), onlyDelete);
  (void)rootSession;
}

// Token refusals: a string or fractional expires_days fails decoding. A blank label is refused
// after trimming, and the role must be known. Both a few million days and the largest int64 give
// the same "too large" error instead of overflowing.
TEST_F(AdminTest, TokensAreShownOnceAndAuthenticateWithTheirRole) {
  struct Case {
    std::string body;
    std::string error;
  } refusals[] = {
      {"", "invalid JSON: "},
      {R"({"label": "x", "role": "viewer", "expires_days": "1"})", "invalid JSON: "},
      {R"({"label": "x", "role": "viewer", "expires_days": 1.5})", "invalid JSON: "},
      {R"({"label": "   ", "role": "viewer"})", "label is required — an unlabelled token is unrevocable in practice"},
      {R"({"label": "x", "role": "owner"})", kBadRole},
      {R"({"label": "x", "role": "viewer", "expires_days": 3000000})",
       "expires_days is too large — the expiry must fall before the year 10000"},
      {R"({"label": "x", "role": "viewer", "expires_days": 9223372036854775807})",
       "expires_days is too large — the expiry must fall before the year 10000"},
  };
  for (const auto& c : refusals) {
    auto rep = send("POST", "/api/admin/tokens", c.body);
    EXPECT_EQ(rep.status, 400) << c.body;
    EXPECT_TRUE(hasPrefix(rep.error(), c.error)) << c.body << " -> " << rep.body;
  }

  auto made = send("POST", "/api/admin/tokens", R"({"label": " nightly ", "role": "viewer"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto v = made.value();
  const std::string secret = v["token"];
  // The secret is "qb_" followed by 48 hex characters, 51 in all. It is returned only in this
  // reply.
  EXPECT_EQ(secret.size(), 51u);
  EXPECT_TRUE(hasPrefix(secret, "qb_"));
  EXPECT_TRUE(isLowerHex(secret.substr(3)));
  const std::string id = v["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_TRUE(isLowerHex(id));
  // The label is stored as sent, spaces included; trimming is used only to decide whether it is
  // blank. With no expires_days the expiry is the zero time.
  EXPECT_EQ(v["label"], " nightly ");
  EXPECT_EQ(v["role"], "viewer");
  EXPECT_EQ(v["expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(v["note"], "copy this now — it is not recoverable");
  // This reply's keys come out alphabetically, so expires_at leads.
  EXPECT_TRUE(hasPrefix(made.body, "{\"expires_at\":")) << made.body;
  EXPECT_EQ(lastEntry(audit(), "create-token")->path, (std::vector<std::string>{" nightly ", "viewer"}));

  auto list = send("GET", "/api/admin/tokens");
  ASSERT_EQ(list.status, 200);
  // The listing shows neither the secret nor its fingerprint.
  EXPECT_EQ(list.body.find(secret), std::string::npos);
  EXPECT_EQ(list.body.find(tokenFingerprint(secret)), std::string::npos);
  // Index 1 because the fixture's own admin token is listed first. Listed tokens keep their
  // declared key order and record which principal created them.
  auto listed = list.value()[1];
  EXPECT_EQ(listed["id"], id);
  EXPECT_EQ(listed["created_by"], "token:ops");
  EXPECT_EQ(listed["last_used"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(hasPrefix(list.body.substr(list.body.find("{\"id\":\"" + id)),
                        "{\"id\":\"" + id + "\",\"label\":\" nightly \",\"role\":\"viewer\",\"created_at\":"));

  // The secret authenticates as a bearer token; the principal is "token:" followed by the label
  // exactly as stored.
  auto me = call("GET", "/api/auth/me", "", {"", "", secret});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.value()["user"], "token: nightly ");
  EXPECT_EQ(me.value()["role"], "viewer");

  // Ids are matched exactly; an id of digits alone has no other case to try.
  if (toUpper(id) != id) {
    // An upper-cased id finds nothing, showing that ids are compared case-sensitively.
    EXPECT_EQ(send("DELETE", "/api/admin/tokens/" + toUpper(id)).status, 404);
  }
  auto revoked = send("DELETE", "/api/admin/tokens/" + id);
  ASSERT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"success\":true}\n");
  EXPECT_EQ(lastEntry(audit(), "revoke-token")->path, (std::vector<std::string>{id}));
  // After revocation the secret is refused as "invalid token", and a second revoke of the same id
  // reports "no such token".
  EXPECT_EQ(call("GET", "/api/auth/me", "", {"", "", secret}).error(), "invalid token");
  EXPECT_EQ(send("DELETE", "/api/admin/tokens/" + id).error(), "no such token");
}

// Names, subjects, e-mail addresses and token labels are trimmed of Unicode
// white space, not of ASCII blanks alone; a character that only looks blank
// (a zero-width space) is not white space and stays.
TEST_F(AdminTest, NamesAndLabelsAreTrimmedOfUnicodeWhiteSpace) {
  // Each case wraps a fresh name in the given characters, expecting them either trimmed away or
  // left in place.
  struct Case {
    std::string around;  // put on both sides of the name
    bool trimmed;
  } cases[] = {
      {"\u00a0", true},       // no-break space
      {"\t\n\v\f\r ", true},  // the ASCII blanks
      {"\u0085", true},       // next line
      {"\u1680\u2000\u200a", true},
      {"\u2028\u2029\u202f", true},
      {"\u205f\u3000", true},
      {"\u200b", false},  // zero-width space: not white space
      {"\u180e", false},  // Mongolian vowel separator: no longer white space
  };
  // A counter gives every case its own name, so an earlier success cannot cause a duplicate-name
  // refusal.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "user" + std::to_string(n++);
    json body = {{"name", c.around + name + c.around}, {"role", "viewer"}, {"password", "long enough pass"}};
    auto rep = send("POST", "/api/admin/users", body.dump());
    SCOPED_TRACE(quote(c.around));
    // Untrimmed characters stay in the name and break the name rule, so the account is refused
    // with 400.
    if (c.trimmed) {
      ASSERT_EQ(rep.status, 200) << rep.body;
      EXPECT_TRUE(user(name)) << rep.body;
    } else {
      EXPECT_EQ(rep.status, 400) << rep.body;
      EXPECT_FALSE(user(name));
    }

    // A label of nothing but white space is blank.
    json label = {{"label", c.around}, {"role", "viewer"}};
    auto tok = send("POST", "/api/admin/tokens", label.dump());
    if (c.trimmed)
      EXPECT_EQ(tok.error(), "label is required — an unlabelled token is unrevocable in practice") << tok.body;
    else EXPECT_EQ(tok.status, 200) << tok.body;
  }

  addUser("dora", RoleViewer);
  // Both fields are trimmed of Unicode white space on each side before being stored, and the link
  // is audited with the trimmed subject.
  json patch = {{"oidc_subject", "\u3000sub-9\u00a0"}, {"email", "\u2003dora@example.org\u0085"}};
  ASSERT_EQ(send("PATCH", "/api/admin/users/dora", patch.dump()).status, 200);
  EXPECT_EQ(user("dora")->oidcSubject, "sub-9");
  EXPECT_EQ(user("dora")->email, "dora@example.org");
  EXPECT_EQ(lastEntry(audit(), "oidc-link-user")->path, (std::vector<std::string>{"dora", "sub-9"}));
}

TEST_F(AdminTest, TokenExpiryMovesTheDateAndStaysReadable) {
  auto day = send("POST", "/api/admin/tokens", R"({"label": "day", "role": "operator", "expires_days": 1})");
  ASSERT_EQ(day.status, 200) << day.body;
  // A copy of the stored tokens, whose last entry is the one just made.
  auto tokens = st().Read([](const State& s) { return s.tokens; });
  const APIToken& t = tokens.back();
  EXPECT_EQ(day.value()["expires_at"], t.expiresAt.format());
  // The next day at the same local clock time.
  time_t created = t.createdAt.unixSeconds(), expires = t.expiresAt.unixSeconds();
  struct tm a {
  }, b{};
  localtime_r(&created, &a);
  localtime_r(&expires, &b);
  EXPECT_EQ(std::make_tuple(b.tm_hour, b.tm_min, b.tm_sec), std::make_tuple(a.tm_hour, a.tm_min, a.tm_sec));
  // One local calendar day is added. tm_isdst = -1 lets mktime decide daylight saving for the new
  // date, and mktime normalises overflow such as the 31st plus one into the 1st of the next month.
  a.tm_mday += 1;
  a.tm_isdst = -1;
  mktime(&a);
  EXPECT_EQ(std::make_tuple(b.tm_year, b.tm_mon, b.tm_mday), std::make_tuple(a.tm_year, a.tm_mon, a.tm_mday));
  // The sub-second part of the expiry matches creation exactly.
  EXPECT_EQ(t.expiresAt.nanos(), t.createdAt.nanos());

  // The longest lifetime that the state file can hold still reopens.
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  // tm_year counts years since 1900, so this is the years left until 9999 times 365 days. Leap
  // days are ignored, which keeps the expiry inside 9999.
  int64_t daysLeft = (9999 - 1900 - lt.tm_year) * 365;  // ends within the year 9999
  auto far = send("POST", "/api/admin/tokens",
                  toJSON(json{{"label", "far"}, {"role", "viewer"}, {"expires_days", daysLeft}}));
  ASSERT_EQ(far.status, 200) << far.body;
  EXPECT_TRUE(hasPrefix(far.value()["expires_at"].get<std::string>(), "99")) << far.body;
  // Reopening the store re-reads the saved state. Three tokens (the fixture's, "day" and "far")
  // show that a far-future expiry survives saving and loading.
  reopenStore();
  EXPECT_EQ(st().Read([](const State& s) { return s.tokens.size(); }), 3u);
}

TEST_F(AdminTest, SettingsAreCheckedAndReplacedWhole) {
  auto got = send("GET", "/api/admin/settings");
  // Default settings, in their declared key order.
  EXPECT_EQ(
      got.body,
      "{\"session_ttl_minutes\":720,\"require_totp\":false,\"audit_retention\":2000,\"commit_confirm_minutes\":2}\n");

  // 30 days is 43200 minutes, so the accepted TTL range is 5 to 43200; 4 and 43201 are refused.
  const std::string ttl = "session TTL must be between 5 minutes and 30 days";
  const std::string window = "commit-confirm window must be between 1 and 60 minutes";
  struct Case {
    std::string body;
    int status;
    std::string answer;  // error prefix, or the stored settings
  } cases[] = {
      {"{", 400, "invalid JSON: "},
      {R"({"session_ttl_minutes": "60", "commit_confirm_minutes": 2})", 400, "invalid JSON: "},
      {R"({"session_ttl_minutes": 60, "require_totp": 1, "commit_confirm_minutes": 2})", 400, "invalid JSON: "},
      {R"({"session_ttl_minutes": 4, "commit_confirm_minutes": 2})", 400, ttl},
      {R"({"session_ttl_minutes": 43201, "commit_confirm_minutes": 2})", 400, ttl},
      {R"({"session_ttl_minutes": 60})", 400, window},
      {R"({"session_ttl_minutes": 60, "commit_confirm_minutes": 61})", 400, window},
      {R"({"session_ttl_minutes": 5, "commit_confirm_minutes": 1, "audit_retention": 10})", 200,
       R"({"session_ttl_minutes":5,"require_totp":false,"audit_retention":100,"commit_confirm_minutes":1})"},
      {R"({"Session_TTL_Minutes": 43200, "require_totp": true, "audit_retention": 5000, "commit_confirm_minutes": 60})",
       200, R"({"session_ttl_minutes":43200,"require_totp":true,"audit_retention":5000,"commit_confirm_minutes":60})"},
  };
  for (const auto& c : cases) {
    // The settings before the request are kept so that a refusal can be shown to leave them
    // unchanged.
    auto before = settings(st());
    auto rep = send("PUT", "/api/admin/settings", c.body);
    EXPECT_EQ(rep.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(rep.body, c.answer + "\n");
      // What is stored equals what the reply showed, and the audit entry carries no path.
      EXPECT_EQ(toJSON(ordered_json(settings(st()))), c.answer);
      auto e = lastEntry(audit(), "update-settings");
      ASSERT_TRUE(e);
      EXPECT_TRUE(e->path.empty());
    } else {
      EXPECT_TRUE(hasPrefix(rep.error(), c.answer)) << c.body << " -> " << rep.body;
      EXPECT_EQ(settings(st()), before);
    }
  }

  // Changing settings needs the admin role; a viewer token gets 403.
  auto viewer = call("PUT", "/api/admin/settings", R"({"session_ttl_minutes": 60})", addToken("ro", RoleViewer));
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(viewer.error(), "this action requires the admin role");
}

// ---------------------------------------------------------------------------
// The first administrator

namespace {

// Fixture with no accounts; passwordFile is the initial-password file inside the scratch data
// directory.
class BootstrapTest : public AgentFixture {
 protected:
  std::string passwordFile() { return dir().file(kInitialPasswordFile); }
};

}  // namespace

TEST_F(BootstrapTest, AGeneratedPasswordGoesToAPrivateFileNotTheLog) {
  // With no accounts and no given password, a password is generated and written to a file readable
  // only by the owner.
  ASSERT_TRUE(bootstrapAdmin(st(), options(), qbtest::cheapHasher()).ok());
  ASSERT_TRUE(fs::exists(passwordFile()));
  EXPECT_EQ(fileMode(passwordFile()), 0600);
  std::string content = dir().read(kInitialPasswordFile);
  // The file holds 24 hex characters and a newline, 25 bytes, with no leftover ".tmp" file beside
  // it.
  ASSERT_EQ(content.size(), 25u);
  EXPECT_EQ(content.back(), '\n');
  const std::string password = content.substr(0, 24);
  EXPECT_TRUE(isLowerHex(password));
  EXPECT_FALSE(fs::exists(passwordFile() + ".tmp"));

  // The generated account is named "admin", holds the admin role, and must change its password.
  auto u = user("admin");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->role, RoleAdmin);
  EXPECT_TRUE(u->mustChangePassword);

  bool warned = false;
  // The password never appears in any log line. The WARN line names the account and the file path,
  // so an operator can find the password.
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    if (line.find("level=WARN") != std::string::npos && line.find("created first admin account") != std::string::npos) {
      warned = true;
      EXPECT_THAT(line, HasSubstr(" user=admin "));
      EXPECT_THAT(line, HasSubstr(" file=" + passwordFile() + "\n"));
    }
  }
  EXPECT_TRUE(warned);
  // Bootstrap is audited as "system", with no role or address, and the new name as its path.
  auto e = lastEntry(audit(), "bootstrap-admin");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->actor, "system");
  EXPECT_EQ(e->role, "");
  EXPECT_EQ(e->remoteIP, "");
  EXPECT_EQ(e->path, (std::vector<std::string>{"admin"}));

  // A later start leaves the accounts and the file alone.
  ASSERT_TRUE(bootstrapAdmin(st(), options(), qbtest::cheapHasher()).ok());
  // Bootstrap does nothing once an account exists: still one account, and the file content is
  // unchanged.
  EXPECT_EQ(userCount(st()), 1u);
  EXPECT_EQ(dir().read(kInitialPasswordFile), content);

  // The file goes once the password is changed.
  auto session = login("Admin", password);
  ASSERT_TRUE(session);
  auto changed = call("POST", "/api/auth/password",
                      toJSON(json{{"current_password", password}, {"new_password", "my own admin password"}}),
                      *session);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // Changing the generated password deletes the file that held it.
  EXPECT_FALSE(fs::exists(passwordFile()));
}

TEST_F(BootstrapTest, AnAdministratorSettingThePasswordAlsoRemovesTheFile) {
  // Bootstrap creates an account with the configured name "Chief" instead of "admin".
  reconfigure([](Options& o) { o.initialAdmin = "Chief"; });
  ASSERT_TRUE(bootstrapAdmin(st(), options(), qbtest::cheapHasher()).ok());
  ASSERT_TRUE(fs::exists(passwordFile()));
  auto token = addToken("ops", RoleAdmin);
  // Another account's password leaves the file.
  addUser("helper", RoleViewer);
  // Editing another account, or only the e-mail of the first administrator, leaves the file.
  ASSERT_EQ(call("PATCH", "/api/admin/users/helper", R"({"email": "h@example.org"})", token).status, 200);
  ASSERT_EQ(call("PATCH", "/api/admin/users/Chief", R"({"email": "c@example.org"})", token).status, 200);
  EXPECT_TRUE(fs::exists(passwordFile()));
  // An administrator setting the first administrator's password through the API also removes the
  // file.
  ASSERT_EQ(call("PATCH", "/api/admin/users/chief", R"({"password": "set by another admin"})", token).status, 200);
  EXPECT_FALSE(fs::exists(passwordFile()));
}

// With a password given in the options, no file is written. The log line is INFO rather than WARN
// and names no file.
TEST_F(BootstrapTest, AGivenPasswordIsUsedAndNotWritten) {
  Options o = options();
  o.initialAdminPassword = "given by the operator";
  ASSERT_TRUE(bootstrapAdmin(st(), o, qbtest::cheapHasher()).ok());
  EXPECT_FALSE(fs::exists(passwordFile()));
  EXPECT_TRUE(user("admin")->CheckPassword(qbtest::cheapHasher(), "given by the operator"));
  auto info = logs_.withMessage("created first admin account");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_THAT(info[0], HasSubstr("level=INFO"));
  EXPECT_THAT(info[0], HasSubstr(" user=admin\n"));
}

// Each bad option fails bootstrap with an error prefixed by the option it concerns, and leaves no
// account and no file. An empty password here means "generate one", so only the name is at fault
// in those cases.
TEST_F(BootstrapTest, BadNamesAndShortPasswordsFailTheStart) {
  struct Case {
    std::string name;
    std::string password;
    std::string error;
  } cases[] = {
      {"admin", "elevenchars", "initial admin password: password must be at least 12 characters"},
      {"", "", "initial admin name: the name is empty"},
      {"ADMIN-token", "", "initial admin name: " + kReserved},
      {"admin-token", "given by the operator", "initial admin name: " + kReserved},
  };
  for (const auto& c : cases) {
    Options o = options();
    o.initialAdmin = c.name;
    o.initialAdminPassword = c.password;
    EXPECT_EQ(qbtest::errorText(bootstrapAdmin(st(), o, qbtest::cheapHasher())), c.error) << c.name;
    EXPECT_EQ(userCount(st()), 0u);
    EXPECT_FALSE(fs::exists(passwordFile()));
  }
}

// The first administrator's name is taken without the rule of the names
// that administrators give.
TEST_F(BootstrapTest, TheFirstAdministratorsNameIsTakenAsGiven) {
  // Each name breaks the API's name rule, yet bootstrap stores it unchanged; only the empty name
  // and the reserved name are refused for the first administrator.
  const std::vector<std::string> names{"ops@example.com", "a b", "..", "r\u00e9seau-admin", std::string(65, 'a')};
  for (const std::string& name : names) {
    ASSERT_FALSE(validUserName(name).ok()) << name << ": the API would refuse it";
    // The accounts are removed each time, because bootstrap creates nothing once an account
    // exists.
    ASSERT_TRUE(st().Write([](State& s) { s.users.clear(); }).ok());
    Options o = options();
    o.initialAdmin = name;
    o.initialAdminPassword = "given by the operator";
    ASSERT_TRUE(bootstrapAdmin(st(), o, qbtest::cheapHasher()).ok()) << name;
    auto u = user(name);
    ASSERT_TRUE(u) << name;
    EXPECT_EQ(u->name, name);
    EXPECT_EQ(u->role.str(), "admin");
  }
}

// The daemon creates the first administrator at its first start; the
// administrator signs in over HTTP with the password from the file.
TEST(BootstrapDaemon, FirstStartCreatesTheAdministratorWhoSignsInWithThePasswordFile) {
  using qb::testing::httpCall;
  // Data for the successful starts lives under "data"; the failing and e-mail starts use other
  // directories so that each begins with no accounts.
  qbtest::ScratchDir dir;
  const std::string data = dir / "data";
  const std::string file = data + "/" + kInitialPasswordFile;
  const std::string chosen = "the administrator's own password";
  std::string base, why;
  {
    // The inner block ends this agent before the second start opens the same data directory.
    auto agent = qb::testing::startAgent({"--demo", "--data-dir", data}, base, why);
    ASSERT_TRUE(agent) << why;
    EXPECT_THAT(agent->output(), HasSubstr("level=WARN msg=\"created first admin account"));
    EXPECT_THAT(agent->output(), HasSubstr(" user=admin file=" + file + "\n"));
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fileMode(file), 0600);
    std::ifstream in(file);
    std::string password;
    std::getline(in, password);
    // The first line of the file is the 24-character password, and the agent's output never shows
    // it.
    ASSERT_EQ(password.size(), 24u);
    EXPECT_THAT(agent->output(), Not(HasSubstr(password)));

    EXPECT_EQ(httpCall(base, "GET", "/api/auth/status", "", {}, {}).value()["configured"], true);
    auto login = httpCall(base, "POST", "/api/auth/login", toJSON(json{{"username", "admin"}, {"password", password}}),
                          {}, {});
    ASSERT_EQ(login.status, 200) << login.body;
    // The first sign-in reports must_change_password; after the change, the file is gone and /me
    // reports false.
    EXPECT_EQ(login.value()["must_change_password"], true);
    Creds session{qb::testing::cookieValue(login), login.value()["csrf"].get<std::string>(), ""};
    auto changed = httpCall(base, "POST", "/api/auth/password",
                            toJSON(json{{"current_password", password}, {"new_password", chosen}}), session, {});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(httpCall(base, "GET", "/api/auth/me", "", session, {}).value()["must_change_password"], false);

    // SIGTERM gives a clean exit with status 0, and the output still does not contain the
    // password.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->output();
    EXPECT_THAT(agent->output(), Not(HasSubstr(password)));
  }
  {
    // A later start finds the account and creates nothing.
    auto agent = qb::testing::startAgent({"--demo", "--data-dir", data}, base, why);
    ASSERT_TRUE(agent) << why;
    EXPECT_THAT(agent->output(), Not(HasSubstr("created first admin account")));
    EXPECT_FALSE(fs::exists(file));
    auto login = httpCall(base, "POST", "/api/auth/login", toJSON(json{{"username", "admin"}, {"password", chosen}}),
                          {}, {});
    EXPECT_EQ(login.status, 200) << login.body;
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->output();
  }

  // A too-short initial password makes the agent exit with status 1 and log the bootstrap error at
  // ERROR level.
  auto failed = qbtest::runAgent({"--demo", "--data-dir", dir / "other", "--initial-admin-password", "elevenchars"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("level=ERROR msg=\"bootstrap failed\" err=\"initial admin password: password "
                                    "must be at least 12 characters\"\n"));
  // A reserved initial name also exits with status 1 and the name error.
  auto badName = qbtest::runAgent({"--demo", "--data-dir", dir / "third", "--initial-admin", "Admin-Token"});
  EXPECT_EQ(badName.status, 1);
  EXPECT_THAT(badName.err, HasSubstr("msg=\"bootstrap failed\" err=\"initial admin name: " + kReserved + "\"\n"));

  // An e-mail address as the first administrator's name starts the agent,
  // and the administrator signs in with it.
  auto agent = qb::testing::startAgent({"--demo", "--data-dir", dir / "fourth", "--initial-admin", "ops@example.com",
                                        "--initial-admin-password", chosen},
                                       base, why);
  // The e-mail-shaped name that the API would refuse is accepted at startup, and signing in with
  // it works.
  ASSERT_TRUE(agent) << why;
  auto login = httpCall(base, "POST", "/api/auth/login",
                        toJSON(json{{"username", "ops@example.com"}, {"password", chosen}}), {}, {});
  EXPECT_EQ(login.status, 200) << login.body;
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << agent->output();
}
