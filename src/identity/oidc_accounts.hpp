// What a verified single sign-on identity becomes inside the agent: the
// account linked to its subject, an existing account linked by a verified
// e-mail address, or a new account; its role from the asserted groups (the
// only administrator is never demoted); the provider's logout address; the
// self-service unlink and the administrators' view.
//
// Every test that decides a change (an existing link, a taken name, the
// only-admin guard) runs inside the same Write of the store as the change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "identity/lookups.hpp"
#include "identity/passwords.hpp"
#include "core/state/records.hpp"
#include "identity/oidc.hpp"

namespace qb {

class Store;

namespace oidc {

// The account of the identity, or the refusal text shown to the person
// (the --oidc-* options of o decide linking, provisioning and the role).
Result<User> resolveUser(const Options& o, Store& store, const http::Request& r, const Claims& c);

// The candidates for a provisioned name, best first (--oidc-username-claim),
// each already cut at "@" and sanitised; empty ones left out.
std::vector<std::string> usernameCandidates(const Claims& c, std::string_view usernameClaim);
// Trims, keeps only "-", ".", "_", digits and ASCII letters, cuts to 48.
std::string sanitizeUsername(std::string_view text);
// The role the groups map to (--oidc-admin-groups, --oidc-operator-groups,
// else --oidc-default-role); nullopt when mapping is off.
std::optional<Role> roleFromGroups(const Options& o, const std::optional<std::vector<std::string>>& groups);
// The parts between commas, trimmed, empty ones dropped; nullopt for a blank text.
std::optional<std::vector<std::string>> csvList(std::string_view text);
// Applies a mapped role to the account (guarding the only administrator).
User applyRole(Store& store, const http::Request& r, const User& u, const std::optional<Role>& mapped);

// The provider's end-session address for a single sign-on session; "" for
// any other session or when the provider names none.
std::string logoutURL(SingleSignOn& sso, const Session& s);

// The administrators' view of the sign-on's configuration; never the client
// secret.
ordered_json adminView(SingleSignOn& sso, Store& store);

void handleOIDCUnlink(Store& store, http::ResponseWriter& w, http::Request& r);
void handleOIDCAdmin(SingleSignOn& sso, Store& store, http::ResponseWriter& w, http::Request& r);

}  // namespace oidc

// POST /api/auth/oidc/unlink (viewer) over the store the route table gives
// it; GET /api/admin/oidc (admin) is oidc::handleOIDCAdmin.
void handleOIDCUnlink(Store& store, http::ResponseWriter& w, http::Request& r);

}  // namespace qb
