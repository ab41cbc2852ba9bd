// The write handlers over a disk that fills up: a change whose rewrite of the
// state file failed is answered 500 "persist: ..." and audited as failed,
// stays in force in memory and reaches the file by the store's retry once the
// disk has room; sign-in and sign-out answer as ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "login_support.hpp"
#include "support/eventually.hpp"
#include "support/failing_disk.hpp"

using namespace qb;
using qb::testing::AgentFixture;
using qb::testing::Creds;
using qb::testing::FailingDisk;
using qb::testing::Reply;
using ::testing::HasSubstr;

namespace {

// One request of a case, prepared on a healthy disk, and how to tell from a
// state that its change was made.
struct Step {
  // The request to send once the case is prepared.
  std::string method, target, body;
  Creds creds;
  // The client address the request comes from; a few cases use their own.
  std::string from = "127.0.0.1";
  // True once a State shows the change. It is applied both to the store's memory and to the file
  // read back by onDisk.
  std::function<bool(const State&)> done;
  // Checked after a failed rewrite: the change is in force (may be empty).
  std::function<void()> inForce;
};

// One write handler: its audit operation ("" when it writes none), its
// normal answer and a part of its normal body.
struct Change {
  std::string name;
  // The changes that write no audit entry skip all the audit checks.
  std::string operation;
  int status;
  std::string bodyHas;
  // Builds a fresh Step for each run. The tag ("full" or "room") keeps the names of the two runs
  // apart, so the second run's done check cannot pass on the first run's change.
  std::function<Step(const std::string& tag)> prepare;
};

class UnwrittenChanges : public AgentFixture {
 protected:
  void SetUp() override {
    // Assigned before AgentFixture::SetUp, so the setup it runs sees the failing disk's IO.
    storeIO_ = disk_.io();  // a retry every 2 ms while the disk is full
    AgentFixture::SetUp();
    addUser("root", RoleAdmin);
    // Admin credentials for the /api/admin endpoints.
    admin_ = addToken("ops", RoleAdmin);
  }

  // The state as the file holds it.
  State onDisk() {
    // Parses the state file itself, not the store's memory, so a change held only in memory shows
    // as missing.
    State s;
    from_json(ordered_json::parse(qbtest::slurp(dir().file("state.json"))), s);
    return s;
  }
  // Walks from the newest end and returns a copy of the last matching entry, or nullopt. Callers
  // pass entries oldest first.
  static std::optional<AuditEntry> newest(const std::vector<AuditEntry>& oldestFirst, const std::string& op) {
    for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it)
      if (it->operation == op) return *it;
    return std::nullopt;
  }
  std::optional<User> userIn(const State& s, const std::string& name) {
    for (const auto& u : s.users)
      if (u.name == name) return u;
    return std::nullopt;
  }
  // Edits go through the store, so the user starts each case in the state the step expects.
  void editUser(const std::string& name, const std::function<void(User&)>& edit) {
    ASSERT_TRUE(st().Write([&](State& s) {
                      for (auto& u : s.users)
                        if (u.name == name) edit(u);
                    })
                    .ok());
  }
  // Sends an empty body and keeps only the status.
  int status(const std::string& method, const std::string& target, const Creds& c) {
    return call(method, target, "", c).status;
  }

  std::vector<Change> changes();

  FailingDisk disk_;
  Creds admin_;
  // Incremented for each settings case, so every settings change sets a value not yet in force and
  // done only becomes true through the request.
  int settingsTTL_ = 60;
};

std::vector<Change> UnwrittenChanges::changes() {
  const std::string kPassword = "the old password";
  return {
      {"create a user", "create-user", 200, R"("role":"viewer")",
       [this](const std::string& tag) {
         std::string name = "new-" + tag;
         return Step{"POST",
                     "/api/admin/users",
                     toJSON(json{{"name", name}, {"role", "viewer"}, {"password", "long enough pass"}}),
                     admin_,
                     "127.0.0.1",
                     [this, name](const State& s) { return userIn(s, name).has_value(); },
                     nullptr};
       }},
      {"change a user", "update-user", 200, R"({"success":true})",
       [this](const std::string& tag) {
         std::string name = "upd-" + tag;
         addUser(name, RoleViewer);
         return Step{"PATCH",
                     "/api/admin/users/" + name,
                     R"({"role": "operator"})",
                     admin_,
                     "127.0.0.1",
                     [this, name](const State& s) {
                       auto u = userIn(s, name);
                       return u && u->role == RoleOperator;
                     },
                     nullptr};
       }},
      {"delete a user", "delete-user", 200, R"({"success":true})",
       [this](const std::string& tag) {
         std::string name = "del-" + tag;
         addUser(name, RoleViewer);
         // A session of the user about to be deleted; inForce checks that it is refused at once,
         // even before the file changes.
         Creds theirs = addSession(name, RoleViewer);
         return Step{"DELETE",
                     "/api/admin/users/" + name,
                     "",
                     admin_,
                     "127.0.0.1",
                     [this, name](const State& s) { return !userIn(s, name); },
                     [this, theirs] { EXPECT_EQ(status("GET", "/api/auth/me", theirs), 401); }};
       }},
      {"create a token", "create-token", 200, R"("token":"qb_)",
       [this](const std::string& tag) {
         std::string label = "lbl-" + tag;
         return Step{"POST",
                     "/api/admin/tokens",
                     toJSON(json{{"label", label}, {"role", "viewer"}}),
                     admin_,
                     "127.0.0.1",
                     [label](const State& s) {
                       return std::any_of(s.tokens.begin(), s.tokens.end(),
                                          [&](const APIToken& t) { return t.label == label; });
                     },
                     nullptr};
       }},
      {"revoke a token", "revoke-token", 200, R"({"success":true})",
       [this](const std::string& tag) {
         auto t = qb::testing::makeToken("rev-" + tag, RoleAdmin);
         // The token is written and shown to work first, so a later 401 proves the revocation
         // rather than a bad token.
         EXPECT_TRUE(st().Write([&](State& s) { s.tokens.push_back(t.record); }).ok());
         Creds revoked{"", "", t.secret};
         EXPECT_EQ(status("GET", "/api/auth/me", revoked), 200);
         std::string id = t.record.id;
         return Step{"DELETE", "/api/admin/tokens/" + id, "", admin_, "127.0.0.1",
                     [id](const State& s) {
                       return std::none_of(s.tokens.begin(), s.tokens.end(),
                                           [&](const APIToken& x) { return x.id == id; });
                     },
                     // A revoked token stays revoked, file or no file.
                     [this, revoked] { EXPECT_EQ(status("GET", "/api/auth/me", revoked), 401); }};
       }},
      {"change the settings", "update-settings", 200, R"("session_ttl_minutes":)",
       [this](const std::string&) {
         int ttl = ++settingsTTL_;
         return Step{"PUT",
                     "/api/admin/settings",
                     toJSON(json{{"session_ttl_minutes", ttl},
                                 {"require_totp", false},
                                 {"audit_retention", 2000},
                                 {"commit_confirm_minutes", 2}}),
                     admin_,
                     "127.0.0.1",
                     [ttl](const State& s) { return s.settings.sessionTTLMinutes == ttl; },
                     nullptr};
       }},
      {"change one's password", "change-password", 200, R"({"success":true})",
       [this, kPassword](const std::string& tag) {
         std::string name = "pw-" + tag;
         addUser(name, RoleViewer, kPassword);
         // done compares against this hash to tell that the password really changed.
         const std::string before = user(name)->passwordHash;
         return Step{"POST",
                     "/api/auth/password",
                     toJSON(json{{"current_password", kPassword}, {"new_password", "the new password"}}),
                     addSession(name, RoleViewer),
                     "127.0.0.61",
                     [this, name, before](const State& s) {
                       auto u = userIn(s, name);
                       return u && u->passwordHash != before;
                     },
                     nullptr};
       }},
      {"begin a second factor", "", 200, R"("secret":)",
       [this](const std::string& tag) {
         std::string name = "tb-" + tag;
         addUser(name, RoleViewer);
         return Step{"POST",
                     "/api/auth/totp/begin",
                     "",
                     addSession(name, RoleViewer),
                     "127.0.0.1",
                     [this, name](const State& s) {
                       auto u = userIn(s, name);
                       return u && !u->totpPending.empty();
                     },
                     nullptr};
       }},
      {"confirm a second factor", "totp-enable", 200, R"({"success":true})",
       [this](const std::string& tag) {
         std::string name = "tc-" + tag;
         addUser(name, RoleViewer);
         const std::string secret = newTOTPSecret();
         // The pending secret is set first, so the code sent is the current one for that secret.
         editUser(name, [&](User& u) { u.totpPending = secret; });
         return Step{"POST",
                     "/api/auth/totp/confirm",
                     toJSON(json{{"code", totpCode(secret, std::chrono::system_clock::now())}}),
                     addSession(name, RoleViewer),
                     "127.0.0.1",
                     [this, name](const State& s) {
                       auto u = userIn(s, name);
                       return u && u->totpEnabled;
                     },
                     nullptr};
       }},
      {"switch a second factor off", "totp-disable", 200, R"({"success":true})",
       [this](const std::string& tag) {
         std::string name = "td-" + tag;
         addUser(name, RoleViewer);
         editUser(name, [](User& u) {
           u.totpSecret = newTOTPSecret();
           u.totpEnabled = true;
         });
         return Step{"POST",
                     "/api/auth/totp/disable",
                     "",
                     addSession(name, RoleViewer),
                     "127.0.0.1",
                     [this, name](const State& s) {
                       auto u = userIn(s, name);
                       return u && !u->totpEnabled;
                     },
                     nullptr};
       }},
      {"revoke a session", "revoke-session", 200, R"({"revoked":1})",
       [this](const std::string& tag) {
         std::string name = "rs-" + tag;
         addUser(name, RoleViewer);
         Creds mine = addSession(name, RoleViewer);
         Creds other = addSession(name, RoleViewer);
         return Step{"DELETE",
                     "/api/auth/sessions/" + other.cookie.substr(0, 12),
                     "",
                     mine,
                     "127.0.0.1",
                     [other](const State& s) {
                       return std::none_of(s.sessions.begin(), s.sessions.end(),
                                           [&](const Session& x) { return x.id == other.cookie; });
                     },
                     [this, other] { EXPECT_EQ(status("GET", "/api/auth/me", other), 401); }};
       }},
      {"unlink single sign-on", "oidc-unlink", 200, R"({"success":true})",
       [this, kPassword](const std::string& tag) {
         std::string name = "ou-" + tag;
         addUser(name, RoleViewer, kPassword);
         editUser(name, [&](User& u) { u.oidcSubject = "subject-" + name; });
         return Step{"POST",
                     "/api/auth/oidc/unlink",
                     "",
                     addSession(name, RoleViewer),
                     "127.0.0.1",
                     [this, name](const State& s) {
                       auto u = userIn(s, name);
                       return u && u->oidcSubject.empty();
                     },
                     nullptr};
       }},
  };
}

}  // namespace

TEST_F(UnwrittenChanges, EveryWriteHandlerReportsAFailedRewriteAndTheRetryWritesTheChange) {
  // The exact error both the reply and the audit entry must carry: "persist: " followed by the
  // failing disk's message for the state file.
  const std::string persist = "persist: " + FailingDisk::fullText(dir().file("state.json"));
  for (const Change& c : changes()) {
    for (bool full : {true, false}) {
      const std::string what = c.name + (full ? " on a full disk" : " on a healthy disk");
      Step step = c.prepare(full ? "full" : "room");
      // The disk fills only after prepare, so the preparing writes succeed.
      if (full) disk_.fill();
      Reply rep = call(step.method, step.target, step.body, step.creds, {}, step.from);
      auto log = audit();  // newest first
      // audit() is newest first; reversing it gives the oldest-first order that newest() expects.
      std::reverse(log.begin(), log.end());
      auto entry = newest(log, c.operation);
      if (full) {
        EXPECT_EQ(rep.status, 500) << what << ": " << rep.body;
        // The whole body must be the JSON error followed by a newline.
        EXPECT_EQ(rep.body, toJSON(json{{"error", persist}}) + "\n") << what;
        if (!c.operation.empty()) {
          ASSERT_TRUE(entry) << what;
          EXPECT_FALSE(entry->success) << what;
          EXPECT_EQ(entry->error, persist) << what;
        }
        // In force in memory, not yet in the file.
        EXPECT_TRUE(st().Read(step.done)) << what;
        EXPECT_FALSE(step.done(onDisk())) << what;
        if (step.inForce) step.inForce();

        // The disk gets room; no request comes, the retry writes it all.
        disk_.free();
        // No request is sent; only the store's own retry can empty the unwritten count.
        EXPECT_TRUE(qbtest::eventually([&] { return st().Unwritten() == 0; })) << what;
        State file = onDisk();
        EXPECT_TRUE(step.done(file)) << what;
        if (!c.operation.empty()) {
          // The failure entry itself reaches the file, still marked as failed, even though the
          // change is now written.
          auto written = newest(file.audit, c.operation);
          ASSERT_TRUE(written) << what;
          EXPECT_FALSE(written->success) << what;
          EXPECT_EQ(written->error, persist) << what;
        }
      } else {
        EXPECT_EQ(rep.status, c.status) << what << ": " << rep.body;
        EXPECT_THAT(rep.body, HasSubstr(c.bodyHas)) << what;
        if (!c.operation.empty()) {
          ASSERT_TRUE(entry) << what;
          EXPECT_TRUE(entry->success) << what;
          EXPECT_EQ(entry->error, "") << what;
        }
        // On a healthy disk, nothing is left pending and the file already has the change.
        EXPECT_EQ(st().Unwritten(), 0u) << what;
        EXPECT_TRUE(step.done(onDisk())) << what;
      }
    }
  }
}

TEST_F(UnwrittenChanges, SignInAndSignOutAnswerAsEverOnAFullDisk) {
  const std::string password = "sam's own password";
  addUser("sam", RoleOperator, password);
  disk_.fill();

  // Sign-in must succeed although the session cannot be written.
  Reply in = call("POST", "/api/auth/login", toJSON(json{{"username", "sam"}, {"password", password}}), {}, {},
                  "127.0.0.62");
  ASSERT_EQ(in.status, 200) << in.body;
  auto v = in.value();
  EXPECT_EQ(v["user"], "sam");
  EXPECT_EQ(v["role"], "operator");
  EXPECT_EQ(v["must_change_password"], false);
  // The fields are the cookie, the CSRF value and an empty token.
  Creds sam{qb::testing::cookieValue(in), v["csrf"].get<std::string>(), ""};
  ASSERT_FALSE(sam.cookie.empty());
  // The session lives in memory meanwhile.
  Reply me = call("GET", "/api/auth/me", "", sam);
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.value()["user"], "sam");
  // The new session exists only in memory.
  EXPECT_TRUE(onDisk().sessions.empty());

  Reply out = call("POST", "/api/auth/logout", "", sam);
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, "{\"success\":true}\n");
  EXPECT_EQ(call("GET", "/api/auth/me", "", sam).status, 401);

  disk_.free();
  ASSERT_TRUE(qbtest::eventually([&] { return st().Unwritten() == 0; }));
  State file = onDisk();
  // Once the retry has written, the session is absent, because sign-out removed it before anything
  // reached the file.
  EXPECT_TRUE(
      std::none_of(file.sessions.begin(), file.sessions.end(), [&](const Session& s) { return s.id == sam.cookie; }));
  // Both audit entries reach the file as successes despite the full disk at the time.
  auto login = newest(file.audit, "login");
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->success);
  EXPECT_EQ(login->actor, "sam");
  auto logout = newest(file.audit, "logout");
  ASSERT_TRUE(logout);
  EXPECT_TRUE(logout->success);
}
