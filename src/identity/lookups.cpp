#include "identity/lookups.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <semaphore>

#include "core/base/text.hpp"
#include "core/http/httputil.hpp"
#include "core/state/store.hpp"
#include "identity/passwords.hpp"

namespace qb {

// ---------------------------------------------------------------------------
// Case folding of account names

namespace {

struct FoldPair {
  char32_t from, to;
};

constexpr FoldPair kFolds[] = {
#include "identity/casefold.inc"
};

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), r,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kFolds) && it->from == r) return it->to;
  return r;
}

}  // namespace

bool equalFoldNames(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    char32_t ra = decodeRune(a, i, la), rb = decodeRune(b, j, lb);
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace qb
// ---------------------------------------------------------------------------
// Store lookups: each runs under the read lock and returns copies.

namespace qb {

std::optional<User> findUser(const Store& store, std::string_view name) {
  return store.Read([&](const State& st) -> std::optional<User> {
    for (const auto& u : st.users)
      if (equalFoldNames(u.name, name)) return u;
    return std::nullopt;
  });
}

size_t userCount(const Store& store) {
  return store.Read([](const State& st) { return st.users.size(); });
}

std::optional<User> findUserByOIDCSubject(const Store& store, std::string_view subject) {
  if (subject.empty()) return std::nullopt;
  return store.Read([&](const State& st) -> std::optional<User> {
    for (const auto& u : st.users)
      if (u.oidcSubject == subject) return u;
    return std::nullopt;
  });
}

std::optional<User> findUserByEmail(const Store& store, std::string_view email) {
  if (email.empty()) return std::nullopt;
  return store.Read([&](const State& st) -> std::optional<User> {
    for (const auto& u : st.users)
      if (equalFoldNames(u.email, email)) return u;
    return std::nullopt;
  });
}

std::vector<OIDCLink> oidcLinkedUsers(const Store& store) {
  return store.Read([](const State& st) {
    std::vector<OIDCLink> out;
    for (const auto& u : st.users)
      if (!u.oidcSubject.empty()) out.push_back({u.name, u.oidcSubject, u.role});
    return out;
  });
}

std::optional<APIToken> findToken(const Store& store, std::string_view secret, RecordTime now) {
  std::string fp = tokenFingerprint(secret);
  auto found = store.Read([&](const State& st) -> std::optional<APIToken> {
    for (const auto& t : st.tokens)
      if (constantTimeEqual(fp, t.hash)) return t;
    return std::nullopt;
  });
  if (found && !found->expiresAt.isZero() && found->expiresAt.before(now)) return std::nullopt;
  return found;
}

std::optional<Session> findSession(const Store& store, std::string_view id, RecordTime now) {
  auto found = store.Read([&](const State& st) -> std::optional<Session> {
    for (const auto& s : st.sessions)
      if (constantTimeEqual(id, s.id)) return s;
    return std::nullopt;
  });
  if (found && !found->expiresAt.after(now)) return std::nullopt;
  return found;
}

std::optional<Session> newSession(Store& store, const User& user, const http::Request& r, std::string_view provider,
                                  std::string_view oidcSubject, std::string_view idToken) {
  int64_t ttl = settings(store).sessionTTLMinutes;
  // Far beyond any sensible lifetime, and within what a duration can hold.
  ttl = std::clamp<int64_t>(ttl, -kMaxSessionMinutes, kMaxSessionMinutes);
  Session s;
  s.id = randomHex(32);
  s.csrf = randomHex(24);
  s.user = user.name;
  s.role = user.role;
  s.remoteIP = clientIP(r);
  s.userAgent = r.headers.get("User-Agent");
  s.createdAt = RecordTime::now();
  s.expiresAt = s.createdAt.add(std::chrono::minutes(ttl));
  s.provider = provider;
  s.oidcSubject = oidcSubject;
  s.idToken = idToken;
  // A sign-in is not refused for a failed rewrite, so that a full disk locks
  // nobody out: the session lives in memory, and the store's retry writes it
  // (a session lost with the file only asks for another sign-in).
  bool opened = false;
  (void)store.Write([&](State& st) {
    // The account as the caller checked it: gone, another role or another
    // password since then (a login's password check takes a while) opens
    // nothing.
    auto it = std::find_if(st.users.begin(), st.users.end(), [&](const User& u) { return u.name == user.name; });
    if (it == st.users.end() || it->role != user.role || it->passwordHash != user.passwordHash || it->salt != user.salt)
      return;
    st.sessions.push_back(s);
    it->lastLogin = s.createdAt;
    opened = true;
  });
  if (!opened) return std::nullopt;
  return s;
}

void dropSession(Store& store, std::string_view id) {
  // Sign-out's answer does not depend on the disk: the session is gone from
  // memory, and the store's retry (or its last try at shutdown) takes it out
  // of the file.
  (void)store.Write([&](State& st) { std::erase_if(st.sessions, [&](const Session& s) { return s.id == id; }); });
}

Settings settings(const Store& store) {
  return store.Read([](const State& st) { return st.settings; });
}

}  // namespace qb
