/*
 * Turns the claims of a verified single sign-on identity into an account of the agent and keeps
 * the sign-on's account data in the store. resolveUser tries, in order, the account already linked
 * to the subject, an unlinked account with the same verified e-mail address, and a newly
 * provisioned account. In each case roleFromGroups maps the asserted groups to a role, and
 * applyRole writes that role. Every check that decides a change is repeated inside the same store
 * Write as the change, each success is audited, and the unlink and administrators' handlers share
 * the same store.
 */
#include "identity/oidc_accounts.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/http/httputil.hpp"
#include "core/base/log.hpp"
#include "core/options.hpp"
#include "core/state/store.hpp"
#include "core/base/text.hpp"
#include "identity/admin.hpp"
#include "identity/authhttp.hpp"

namespace qb {

namespace oidc {

namespace {

// A configured default role that is not valid falls back to RoleViewer, so a mistyped option never
// yields an unusable role.
Role defaultRole(const Options& o) {
  Role r(o.oidcDefaultRole);
  return r.Valid() ? r : RoleViewer;
}

// Records a successful audit entry carrying the client address of the request; only successes go
// through here.
void audit(Store& store, const http::Request& r, std::string actor, std::string role, std::string operation,
           std::vector<std::string> path) {
  AuditEntry e;
  e.actor = std::move(actor);
  e.role = std::move(role);
  e.remoteIP = clientIP(r);
  e.operation = std::move(operation);
  e.path = std::move(path);
  e.success = true;
  store.Record(std::move(e));
}

constexpr const char* kLinkedElsewhere = "that email is already linked to a different identity";

}  // namespace

// The 48-character cap counts kept characters, not input bytes. For example, "  Jöhn.Doe! "
// becomes "Jhn.Doe": the two UTF-8 bytes of "ö" are at least 0x80 and "!" is not allowed.
std::string sanitizeUsername(std::string_view text) {
  std::string out;
  for (unsigned char c : trimSpace(text)) {
    if (out.size() == 48) break;
    if (c < 0x80 && (std::isalnum(c) || c == '-' || c == '.' || c == '_')) out += static_cast<char>(c);
  }
  return out;
}

// Candidates keep the order of the claim list and are not de-duplicated, so the same name may
// appear twice.
std::vector<std::string> usernameCandidates(const Claims& c, std::string_view usernameClaim) {
  std::vector<const std::string*> order;
  if (usernameClaim == "name") order = {&c.name, &c.preferredUsername, &c.subject};
  else if (usernameClaim == "email") order = {&c.email, &c.preferredUsername, &c.subject};
  else order = {&c.preferredUsername, &c.email, &c.subject};
  std::vector<std::string> out;
  for (const std::string* s : order) {
    if (s->empty()) continue;
    std::string_view v = *s;
    // The text is cut at the first "@" only when something precedes it. For example, "ann@host"
    // gives "ann", while "@x" stays whole and sanitising then drops the "@".
    if (auto at = v.find('@'); at != std::string_view::npos && at > 0) v = v.substr(0, at);
    std::string name = sanitizeUsername(v);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// A blank text gives nullopt, but a text of only commas such as " , ," gives an empty list.
std::optional<std::vector<std::string>> csvList(std::string_view text) {
  if (trimSpace(text).empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : split(text, ",")) {
    auto t = trimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::optional<Role> roleFromGroups(const Options& o, const std::optional<std::vector<std::string>>& groups) {
  auto admins = csvList(o.oidcAdminGroups).value_or(std::vector<std::string>{});
  auto operators = csvList(o.oidcOperatorGroups).value_or(std::vector<std::string>{});
  // Mapping is off only when both lists are empty after parsing. With groups configured, an
  // identity with no groups at all still gets the default role.
  if (admins.empty() && operators.empty()) return std::nullopt;
  std::vector<std::string> asserted;
  // Asserted groups are trimmed and lower-cased and configured ones are lower-cased, so the match
  // ignores case.
  for (const auto& g : groups.value_or(std::vector<std::string>{})) asserted.push_back(toLower(trimSpace(g)));
  auto member = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& g) {
      return std::find(asserted.begin(), asserted.end(), toLower(g)) != asserted.end();
    });
  };
  // Admin membership wins over operator membership when an identity is in both.
  if (member(admins)) return RoleAdmin;
  if (member(operators)) return RoleOperator;
  return defaultRole(o);
}

// The writes below are part of a sign-in and keep its answer when the
// rewrite fails, as a password sign-in does: the change is in force in
// memory and the store's retry writes it.

User applyRole(Store& store, const http::Request& r, const User& u, const std::optional<Role>& mapped) {
  // No mapping, or a mapping equal to the current role, leaves the store untouched.
  if (!mapped || *mapped == u.role) return u;
  bool found = false, refused = false;
  Role from;
  (void)store.Write([&](State& st) {
    // The account is looked up again inside the Write by exact name, so the copy passed in may be
    // stale. If it has vanished, the user is returned unchanged.
    auto it = std::find_if(st.users.begin(), st.users.end(), [&](const User& x) { return x.name == u.name; });
    if (it == st.users.end()) return;
    found = true;
    from = it->role;
    // The guard runs inside the same Write as the change, so no other writer can remove another
    // admin between the count and the demotion.
    if (it->role.str() == "admin" && mapped->str() != "admin" && adminsIn(st) < 2) {
      refused = true;
      return;
    }
    it->role = *mapped;
    // On a role change every session of that user is dropped, matching names case-insensitively.
    std::erase_if(st.sessions, [&](const Session& s) { return equalFoldNames(s.user, u.name); });
  });
  if (!found) return u;
  if (refused) {
    log::warn("single sign-on group mapping would have demoted the only admin; not doing that",
              {{"user", u.name}, {"mapped_role", mapped->str()}});
    return u;
  }
  log::info("single sign-on group mapping changed a role",
            {{"user", u.name}, {"from", from.str()}, {"to", mapped->str()}});
  // The audit entry records the user, the old role and the new role, in that order.
  audit(store, r, u.name, mapped->str(), "oidc-role", {u.name, from.str(), mapped->str()});
  User changed = u;
  changed.role = *mapped;
  return changed;
}

// The group mapping is computed once and applied whichever of the three paths supplies the
// account.
Result<User> resolveUser(const Options& o, Store& store, const http::Request& r, const Claims& c) {
  const auto mapped = roleFromGroups(o, groupsOf(c, o.oidcGroupsClaim));

  if (auto linked = findUserByOIDCSubject(store, c.subject)) return Result<User>(applyRole(store, r, *linked, mapped));

  // Linking by e-mail needs the option on, a non-empty e-mail address and an explicit verified
  // flag; a missing flag counts as unverified.
  if (o.oidcLinkByEmail && !c.email.empty() && c.emailVerified.value_or(false)) {
    if (auto byMail = findUserByEmail(store, c.email)) {
      // This first check reads outside the Write; the loop below repeats it inside the Write,
      // where the clash flag catches a link made in between.
      if (!byMail->oidcSubject.empty()) return Result<User>::failure(kLinkedElsewhere);
      bool clash = false, done = false;
      User linkedUser;
      (void)store.Write([&](State& st) {
        for (auto& u : st.users) {
          if (u.name != byMail->name) continue;
          if (!u.oidcSubject.empty()) {
            clash = true;
            return;
          }
          u.oidcSubject = c.subject;
          u.displayName = displayName(c);
          linkedUser = u;
          done = true;
          return;
        }
      });
      if (clash) return Result<User>::failure(kLinkedElsewhere);
      // When the account disappeared before the Write, done stays false and control falls through
      // to provisioning.
      if (done) {
        audit(store, r, linkedUser.name, linkedUser.role.str(), "oidc-link", {c.subject, c.email});
        log::info("linked a single sign-on identity to an existing account by verified email",
                  {{"user", linkedUser.name}, {"sub", c.subject}});
        return Result<User>(applyRole(store, r, linkedUser, mapped));
      }
    }
  }

  if (!o.oidcProvision) return Result<User>::failure("this identity is not linked to a Quillbrace account");

  // A provisioned name follows the rules of a local one (no reserved names,
  // no "." or ".."); a candidate that breaks them gives way to the next.
  std::string name;
  // The first candidate that validUserName accepts wins; later candidates are never tried, even if
  // the winner turns out to be taken.
  for (const auto& candidate : usernameCandidates(c, o.oidcUsernameClaim)) {
    if (validUserName(candidate).ok()) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) return Result<User>::failure("the identity provider sent no usable username");

  User fresh;
  fresh.name = name;
  // A role from the groups takes priority; otherwise the default role applies.
  fresh.role = mapped.value_or(defaultRole(o));
  fresh.createdAt = RecordTime::now();
  fresh.displayName = displayName(c);
  fresh.email = c.email;
  fresh.oidcSubject = c.subject;
  bool taken = false;
  (void)store.Write([&](State& st) {
    // The taken check folds case and runs in the same Write as the insert, so "Ann" blocks
    // provisioning "ann". Nothing is added when the name is taken.
    taken = std::any_of(st.users.begin(), st.users.end(), [&](const User& u) { return equalFoldNames(u.name, name); });
    if (!taken) st.users.push_back(fresh);
  });
  if (taken)
    return Result<User>::failure(fmt::format(
        "a local account named {} already exists and is not linked to this provider — link it from Administration → Users",
        quote(name)));
  audit(store, r, fresh.name, fresh.role.str(), "oidc-provision", {o.oidcIssuer, c.subject});
  log::info("provisioned a user from single sign-on",
            {{"user", fresh.name}, {"sub", c.subject}, {"role", fresh.role.str()}});
  return Result<User>(std::move(fresh));
}

std::string logoutURL(SingleSignOn& sso, const Session& s) {
  // Only oidc sessions holding an ID token get an address; every other session gets "".
  if (s.provider != "oidc" || s.idToken.empty()) return "";
  auto rp = sso.relyingParty();
  if (!rp || (*rp)->endSession.empty()) return "";
  const Options& o = sso.options();
  std::vector<std::pair<std::string, std::string>> params;
  // client_id is sent only together with post_logout_redirect_uri.
  if (!o.oidcPostLogoutRedirect.empty()) params.emplace_back("client_id", o.oidcClientID);
  params.emplace_back("id_token_hint", s.idToken);
  if (!o.oidcPostLogoutRedirect.empty()) params.emplace_back("post_logout_redirect_uri", o.oidcPostLogoutRedirect);
  const std::string& end = (*rp)->endSession;
  // The parameters are appended with "&" when the endpoint already carries a query, and with "?"
  // otherwise.
  return end + (end.find('?') == std::string::npos ? "?" : "&") + formEncode(params);
}

ordered_json adminView(SingleSignOn& sso, Store& store) {
  const Options& o = sso.options();
  auto listOrNull = [](std::string_view text) -> ordered_json {
    auto l = csvList(text);
    // A blank group option shows as null rather than an empty list.
    return l ? ordered_json(*l) : ordered_json(nullptr);
  };
  // Keys in ascending order, as every free-form answer.
  json v;
  v["enabled"] = oidcConfigured(o);
  v["label"] = oidcLabel(o);
  v["issuer"] = o.oidcIssuer;
  v["client_id"] = o.oidcClientID;
  v["scopes"] = fields(o.oidcScopes);
  v["provision"] = o.oidcProvision;
  v["link_by_email"] = o.oidcLinkByEmail;
  v["default_role"] = o.oidcDefaultRole;
  v["admin_groups"] = json(listOrNull(o.oidcAdminGroups));
  v["operator_groups"] = json(listOrNull(o.oidcOperatorGroups));
  v["username_claim"] = o.oidcUsernameClaim;
  v["redirect_uri"] = o.oidcRedirectURL;
  json linked = json::array();
  for (const auto& l : oidcLinkedUsers(store))
    linked.push_back(json{{"user", l.user}, {"subject", l.subject}, {"role", l.role.str()}});
  v["linked"] = std::move(linked);
  // ready and its detail or end-session endpoint appear only when the sign-on is configured; the
  // error text comes from relyingParty.
  if (oidcConfigured(o)) {
    auto rp = sso.relyingParty();
    v["ready"] = bool(rp);
    if (rp) v["end_session_endpoint"] = (*rp)->endSession;
    else v["detail"] = rp.error();
  }
  // The map is built as a plain json and converted, so the keys come out in the plain json's
  // order.
  return ordered_json(v);
}

void handleOIDCUnlink(Store& store, http::ResponseWriter& w, http::Request& r) {
  Principal p = principalOf(r);
  // The user is found by the principal's name; a request without a matching account gets 400.
  auto u = findUser(store, p.Name);
  if (!u) {
    writeError(w, 400, "unlinking single sign-on requires a user session");
    return;
  }
  if (u->oidcSubject.empty()) {
    writeError(w, 404, "this account is not linked to an identity provider");
    return;
  }
  // An account without a password hash is refused with 409, since unlinking would leave it with no
  // way to sign in.
  if (u->passwordHash.empty()) {
    writeError(w, 409, "this account has no password of its own — set one before unlinking single sign-on");
    return;
  }
  // The subject is cleared by exact name inside the Write. A failed write is answered through
  // answerUnwritten and is never audited as a success.
  Status saved = store.Write([&](State& st) {
    for (auto& x : st.users)
      if (x.name == u->name) x.oidcSubject.clear();
  });
  if (!saved.ok()) {
    answerUnwritten(store, w, r, "oidc-unlink", {}, saved);
    return;
  }
  recordAuditFull(store, r, "oidc-unlink", {}, {}, true, "");
  writeJSON(w, json{{"success", true}});
}

void handleOIDCAdmin(SingleSignOn& sso, Store& store, http::ResponseWriter& w, http::Request&) {
  writeJSON(w, adminView(sso, store));
}

}  // namespace oidc

// Exposes the unlink handler in qb itself, with the same arguments as the oidc one.
void handleOIDCUnlink(Store& store, http::ResponseWriter& w, http::Request& r) { oidc::handleOIDCUnlink(store, w, r); }

}  // namespace qb
