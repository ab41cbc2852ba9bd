// Lookups over the identity records of the state store, and the opening
// and closing of sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state/records.hpp"

namespace qb {

class Store;
struct Settings;
namespace http {
struct Request;
}

// ---------------------------------------------------------------------------
// Store lookups. Each runs under the store's read lock and returns a copy;
// changes run in one Write of the store.

// The first account whose name equals the given one without regard to case.
std::optional<User> findUser(const Store& store, std::string_view name);
size_t userCount(const Store& store);
// None for an empty subject; else the first account with exactly that subject.
std::optional<User> findUserByOIDCSubject(const Store& store, std::string_view subject);
// None for an empty address; else the first account with that address,
// without regard to case.
std::optional<User> findUserByEmail(const Store& store, std::string_view email);
// One entry per account with a single sign-on subject, in list order.
std::vector<OIDCLink> oidcLinkedUsers(const Store& store);
// The token whose fingerprint matches the secret, unless it has expired by
// now (the present; tests name a later one instead of waiting for it).
std::optional<APIToken> findToken(const Store& store, std::string_view secret, RecordTime now = RecordTime::now());
// The session of that id, unless it has expired by now.
std::optional<Session> findSession(const Store& store, std::string_view id, RecordTime now = RecordTime::now());

// The longest session lifetime honoured (about a hundred years).
inline constexpr int64_t kMaxSessionMinutes = 100LL * 365 * 24 * 60;

// Opens a session for the account: fresh id and CSRF token, the client's
// address and User-Agent, the lifetime of the settings; moves the account's
// "last_login". nullopt, and nothing stored, when inside that write the
// account (by its stored name) is gone or has another role or password than
// the copy given: the caller answers 401 "invalid credentials". A failed
// rewrite of the state file is not reported: the session lives in memory
// and reaches the file with the next change.
[[nodiscard]] std::optional<Session> newSession(Store& store, const User& user, const http::Request& r,
                                                std::string_view provider, std::string_view oidcSubject = {},
                                                std::string_view idToken = {});
// Removes every session with exactly that id.
void dropSession(Store& store, std::string_view id);
// A copy of the current settings.
Settings settings(const Store& store);

// Whether two texts are equal under Unicode simple case folding (as account
// names are compared).
bool equalFoldNames(std::string_view a, std::string_view b);

}  // namespace qb
