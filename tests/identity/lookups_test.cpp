// Store lookups over accounts, sessions and tokens, and the records' life in
// the state file.
#include <gtest/gtest.h>

#include <thread>

#include "core/http/frame_support.hpp"
#include "identity/lookups.hpp"
#include "identity/passwords.hpp"
#include "core/state/records.hpp"
#include "core/base/text.hpp"
#include "identity_support.hpp"
#include "support/password_hasher.hpp"

using namespace qb;
using namespace qb::testing;
using namespace std::chrono;

namespace {

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override { st = OpenStore(dir.path()); }

  // Builds a viewer account with an optional e-mail and OIDC subject. It is not stored: callers
  // push it into State inside a Write.
  User account(std::string name, std::string email = {}, std::string subject = {}) {
    User u;
    u.name = std::move(name);
    u.role = RoleViewer;
    u.email = std::move(email);
    u.oidcSubject = std::move(subject);
    u.createdAt = RecordTime::now();
    return u;
  }

  qbtest::ScratchDir dir;
  std::shared_ptr<Store> st;
};

}  // namespace

// findUser ignores case, including a non-ASCII capital, but is otherwise exact: a trailing space,
// a spelling without the accent and the empty query all miss. When two stored names differ only by
// case, the earlier one is returned. userCount still counts all three, so the duplicate was
// accepted on write.
TEST_F(Lookups, FindUserIgnoresCaseOnly) {
  ASSERT_TRUE(st->Write([&](State& s) {
                  s.users.push_back(account("alice"));
                  s.users.push_back(account("\xC3\x89lodie"));  // Élodie
                  s.users.push_back(account("ALICE"));          // a later duplicate never wins
                }).ok());
  // Each query pairs with the stored name it must find, or nullopt for none.
  struct Case {
    std::string query;
    std::optional<std::string> found;
  };
  for (const auto& c : std::vector<Case>{
           {"alice", "alice"},
           {"ALICE", "alice"},
           {"Alice", "alice"},
           {"alice ", std::nullopt},
           {"\xC3\xA9LODIE", "\xC3\x89lodie"},
           {"elodie", std::nullopt},
           {"", std::nullopt},
       }) {
    auto u = findUser(*st, c.query);
    // The found name is compared, not just presence, so the test also checks which of the two
    // case-duplicates won.
    EXPECT_EQ(u ? std::optional(u->name) : std::nullopt, c.found) << quote(c.query);
  }
  EXPECT_EQ(userCount(*st), 3u);
}

// findUserByOIDCSubject matches exactly: "sub-bob" misses "sub-BOB". findUserByEmail ignores case.
// Neither matches an empty key, so the account with empty fields is never returned.
// oidcLinkedUsers lists only accounts that have a subject, in stored order, serialised as user,
// subject, role.
TEST_F(Lookups, SubjectAndEmail) {
  ASSERT_TRUE(st->Write([&](State& s) {
                  s.users.push_back(account("nomail"));  // empty e-mail and subject
                  s.users.push_back(account("bob", "Bob@Example.org", "sub-BOB"));
                  s.users.push_back(account("carol", "", "sub-carol"));
                }).ok());
  EXPECT_FALSE(findUserByOIDCSubject(*st, ""));
  EXPECT_FALSE(findUserByEmail(*st, ""));
  EXPECT_EQ(findUserByOIDCSubject(*st, "sub-BOB")->name, "bob");
  EXPECT_FALSE(findUserByOIDCSubject(*st, "sub-bob"));
  EXPECT_EQ(findUserByEmail(*st, "bob@example.ORG")->name, "bob");
  auto links = oidcLinkedUsers(*st);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(toJSON(ordered_json(links[0])), R"({"user":"bob","subject":"sub-BOB","role":"viewer"})");
  EXPECT_EQ(links[1].user, "carol");
}

// A token with zero expiry never lapses, one with a future expiry is live, and one whose expiry
// has passed is refused. The refused one is still kept in the store, as the count of 4 shows.
TEST_F(Lookups, FindToken) {
  auto live = makeToken("live", RoleOperator);
  auto never = makeToken("never", RoleViewer);  // zero expiry
  auto expired = makeToken("expired", RoleAdmin, RecordTime::now().add(-seconds(1)));
  auto later = makeToken("later", RoleViewer, RecordTime::now().add(hours(1)));
  ASSERT_TRUE(st->Write([&](State& s) {
                  for (const auto* t : {&live, &never, &expired, &later}) s.tokens.push_back(t->record);
                }).ok());
  EXPECT_EQ(findToken(*st, live.secret)->label, "live");
  EXPECT_EQ(findToken(*st, never.secret)->label, "never");
  EXPECT_EQ(findToken(*st, later.secret)->label, "later");
  EXPECT_FALSE(findToken(*st, expired.secret));
  std::string wrong = live.secret;
  // Swapping the last character for a different one gives a secret off by one character, which
  // must not match.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  EXPECT_FALSE(findToken(*st, wrong));
  EXPECT_FALSE(findToken(*st, ""));
  // An expired token stays stored.
  EXPECT_EQ(st->Read([](const State& s) { return s.tokens.size(); }), 4u);
}

// Opening the store prunes sessions already expired. findSession refuses an empty id and an id one
// character short. Given an explicit time, it refuses a session expired at that time even though
// the session is still stored, because a lookup does not prune.
TEST_F(Lookups, FindSession) {
  auto live = makeSession("alice", RoleViewer, hours(1));
  auto old = makeSession("alice", RoleViewer, -seconds(1));
  // Written straight into the file so that the expired one is still there.
  st.reset();
  auto state = ordered_json::parse(dir.read("state.json"));
  state["sessions"] = ordered_json::array({ordered_json(live), ordered_json(old)});
  dir.write("state.json", toJSONIndent(state));
  st = OpenStore(dir.path());  // prunes the expired session
  EXPECT_EQ(findSession(*st, live.id)->user, "alice");
  // The id is cut to 63 of its 64 characters, so only an exact id matches.
  EXPECT_FALSE(findSession(*st, live.id.substr(0, 63)));
  EXPECT_FALSE(findSession(*st, ""));
  EXPECT_FALSE(findSession(*st, old.id));
  EXPECT_EQ(st->Read([](const State& s) { return s.sessions.size(); }), 1u);
  // Expired in memory but not yet pruned: refused at once.
  auto soon = makeSession("alice", RoleViewer, minutes(1));
  ASSERT_TRUE(st->Write([&](State& s) { s.sessions.push_back(soon); }).ok());
  EXPECT_TRUE(findSession(*st, soon.id));
  // The third argument is the time expiry is judged at. Two minutes ahead, the one-minute session
  // has lapsed. The count of 2 shows it was not removed.
  EXPECT_FALSE(findSession(*st, soon.id, RecordTime::now().add(minutes(2))));
  EXPECT_EQ(st->Read([](const State& s) { return s.sessions.size(); }), 2u);
}

// newSession takes its lifetime from settings: 720 minutes gives 12 hours between createdAt and
// expiresAt. It takes the client IP from the request's remote address without the port, and copies
// the User-Agent header and the provider. It also writes createdAt into the account's lastLogin.
// Looking up "alice" finds "Alice", and the session keeps the stored spelling.
TEST_F(Lookups, NewSessionAndDrop) {
  ASSERT_TRUE(st->Write([&](State& s) {
                  s.users.push_back(account("Alice"));
                  s.settings.sessionTTLMinutes = 720;
                }).ok());
  auto user = *findUser(*st, "alice");
  auto r = makeRequest("POST", "/api/auth/login", "192.0.2.9:5000");
  r.headers.add("User-Agent", "test-agent/1");
  auto before = RecordTime::now();
  auto opened = newSession(*st, user, r, "password");
  ASSERT_TRUE(opened);
  const Session s = *opened;
  EXPECT_EQ(s.id.size(), 64u);
  EXPECT_EQ(s.csrf.size(), 48u);
  EXPECT_EQ(s.user, "Alice");
  EXPECT_EQ(s.role, RoleViewer);
  EXPECT_EQ(s.remoteIP, "192.0.2.9");
  EXPECT_EQ(s.userAgent, "test-agent/1");
  EXPECT_EQ(s.provider, "password");
  EXPECT_EQ(s.expiresAt.since(s.createdAt), hours(12));
  EXPECT_FALSE(s.createdAt.before(before));
  EXPECT_TRUE(findUser(*st, "alice")->lastLogin == s.createdAt);
  EXPECT_EQ(findSession(*st, s.id)->csrf, s.csrf);

  // The optional subject and ID token arguments are stored on the session and come back from
  // findSession.
  auto sso = *newSession(*st, user, r, "oidc", "sub-1", "id.token.value");
  auto stored = *findSession(*st, sso.id);
  EXPECT_EQ(stored.oidcSubject, "sub-1");
  EXPECT_EQ(stored.idToken, "id.token.value");

  // A 12-character prefix drops nothing. Only the exact id removes the session, and the other
  // session stays.
  dropSession(*st, s.id.substr(0, 12));  // exact ids only
  EXPECT_TRUE(findSession(*st, s.id));
  dropSession(*st, s.id);
  EXPECT_FALSE(findSession(*st, s.id));
  EXPECT_TRUE(findSession(*st, sso.id));
}

// newSession is given a copy of the account. It refuses when the stored account no longer matches
// that copy: the role changed, the password was replaced, or the account was deleted. After each
// case the stored record is restored, and the final count shows that no refusal wrote a session.
TEST_F(Lookups, NewSessionRefusesAnAccountChangedSinceItsCopy) {
  User stored = account("bob");
  stored.role = RoleAdmin;
  stored.SetPassword(qbtest::cheapHasher(), "the first long password");
  ASSERT_TRUE(st->Write([&](State& s) { s.users.push_back(stored); }).ok());
  const User copy = *findUser(*st, "bob");
  auto r = makeRequest("POST", "/api/auth/login", "192.0.2.9:5000");
  struct Case {
    const char* what;
    std::function<void(User&)> change;
  };
  const Case cases[] = {
      {"demoted", [](User& u) { u.role = RoleViewer; }},
      {"new password", [](User& u) { u.SetPassword(qbtest::cheapHasher(), "the second long password"); }},
  };
  for (const auto& c : cases) {
    // Only users[0] changes, so the copy now differs from the store in that one respect.
    ASSERT_TRUE(st->Write([&](State& s) { c.change(s.users[0]); }).ok());
    EXPECT_FALSE(newSession(*st, copy, r, "password")) << c.what;
    ASSERT_TRUE(st->Write([&](State& s) { s.users[0] = stored; }).ok());
  }
  ASSERT_TRUE(st->Write([&](State& s) { s.users.clear(); }).ok());
  EXPECT_FALSE(newSession(*st, copy, r, "password")) << "deleted";
  EXPECT_EQ(st->Read([](const State& s) { return s.sessions.size(); }), 0u);
}

// After a write, closing and reopening the store leaves state.json byte for byte the same. The
// password hash, TOTP secret, creation time, token and session all load back intact.
TEST_F(Lookups, RecordsRoundTripThroughTheStateFile) {
  auto sess = makeSession("alice", RoleAdmin, hours(2));
  auto tok = makeToken("ci", RoleOperator);
  User u = account("alice", "a@example.org", "sub");
  u.SetPassword(qbtest::cheapHasher(), "a long enough password");
  u.totpSecret = newTOTPSecret();
  u.totpEnabled = true;
  ASSERT_TRUE(st->Write([&](State& s) {
                  s.users.push_back(u);
                  s.sessions.push_back(sess);
                  s.tokens.push_back(tok.record);
                }).ok());
  std::string first = dir.read("state.json");
  st.reset();
  st = OpenStore(dir.path());
  EXPECT_EQ(dir.read("state.json"), first);
  auto back = *findUser(*st, "alice");
  EXPECT_TRUE(back.CheckPassword(qbtest::cheapHasher(), "a long enough password"));
  EXPECT_EQ(back.totpSecret, u.totpSecret);
  EXPECT_TRUE(back.createdAt == u.createdAt);
  EXPECT_EQ(findToken(*st, tok.secret)->id, tok.record.id);
  EXPECT_EQ(findSession(*st, sess.id)->role, RoleAdmin);
}

// Members the records do not define load without error but are not kept, so the next write drops
// them. A user with no last_login is written out with the zero time.
TEST_F(Lookups, UnknownMembersLoadAndAreDroppedAtTheNextWrite) {
  st.reset();
  dir.write("state.json", R"({
  "users": [{"name": "alice", "role": "viewer", "shoe_size": 42, "created_at": "2025-01-01T00:00:00Z"}],
  "tokens": [{"id": "0123456789ab", "label": "ci", "legacy": true}],
  "sessions": [{"id": "s1", "user": "alice", "expires_at": "2999-01-01T00:00:00Z", "colour": "blue"}],
  "audit": [],
  "settings": {"session_ttl_minutes": 720}
})");
  st = OpenStore(dir.path());
  EXPECT_EQ(findUser(*st, "alice")->createdAt.format(), "2025-01-01T00:00:00Z");
  // An empty Write still rewrites the file from the in-memory records, which is what drops the
  // unknown members.
  ASSERT_TRUE(st->Write([](State&) {}).ok());
  auto text = dir.read("state.json");
  for (const char* gone : {"shoe_size", "legacy", "colour"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  EXPECT_NE(text.find("\"last_login\": \"0001-01-01T00:00:00Z\""), std::string::npos) << text;
}

// Each document has one malformed record: a numeric name, unparsable expiry text, a numeric
// expiry, or a user that is not an object. Each one makes OpenStore throw runtime_error. rfind at
// position 0 checks that the message begins with "parse <path>: ".
TEST_F(Lookups, BadRecordsFailTheOpen) {
  st.reset();
  for (const char* bad : {R"({"users": [{"name": 7}]})", R"({"tokens": [{"expires_at": "tomorrow"}]})",
                          R"({"sessions": [{"expires_at": 5}]})", R"({"users": [3]})"}) {
    dir.write("state.json", bad);
    try {
      OpenStore(dir.path());
      ADD_FAILURE() << "opened " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("parse " + dir.file("state.json") + ": ", 0), 0u) << e.what();
    }
  }
}
