// What administrators do with accounts, API tokens and the runtime settings,
// and the first administrator made when the agent starts with no accounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "identity/lookups.hpp"
#include "identity/passwords.hpp"
#include "core/state/records.hpp"

namespace qb {

// The file in the data directory that holds a generated first-administrator
// password until that account's password is changed.
inline constexpr const char* kInitialPasswordFile = "initial-admin-password";

struct Options;
struct State;

// The number of accounts whose role is exactly "admin" (the only-admin
// guard refuses to take the last one away).
size_t adminsIn(const State& st);

// The account name rule: 1 to 64 ASCII letters, digits, ".", "_" or "-",
// but not "." or ".." (they could not be named in a path), and not
// "admin-token" in any case (the break-glass principal's name). The refusal
// text when the name breaks the rule.
Status validUserName(std::string_view name);

// The account as administrators see it: no password hash, salt or TOTP secret.
ordered_json userView(const User& u);
// The token as administrators see it: no hash.
ordered_json tokenView(const APIToken& t);

// The expiry of a token made at `from` that lives `days` calendar days: the
// same local clock time, the date moved on. nullopt when that date would lie
// beyond the year 9999, which the state file cannot hold.
std::optional<RecordTime> addCalendarDays(const RecordTime& from, int64_t days);

// Creates the first administrator (--initial-admin) when the store has no
// accounts. The password is --initial-admin-password, or a generated one,
// which is then written to kInitialPasswordFile in --data-dir (mode 0600)
// rather than to the log; it is hashed with the hasher given (the agent's).
Status bootstrapAdmin(Store& store, const Options& o, const PasswordHasher& hasher);

// Removes kInitialPasswordFile from --data-dir once the password of the
// account it belongs to (the --initial-admin account) has been changed. A
// missing file is fine.
void forgetInitialPassword(const Options& o, std::string_view account);

// The answer to a change that is in force in memory but whose rewrite of
// the state file failed (err, from Store::Write): 500 {"error": "persist:
// ..."}, and the change's audit entry (operation, path) with success false
// and that text as its error. The store writes both on its retry.
void answerUnwritten(Store& store, http::ResponseWriter& w, const http::Request& r, const std::string& operation,
                     const std::vector<std::string>& path, const Status& err);

// Handlers, all behind the admin gate (the store, option values and
// password hasher the route table gives them; the principal from the role
// gate).
void handleListUsers(Store& store, http::ResponseWriter& w, http::Request& r);
void handleCreateUser(const PasswordHasher& hasher, Store& store, http::ResponseWriter& w, http::Request& r);
void handleUpdateUser(const Options& o, const PasswordHasher& hasher, Store& store, http::ResponseWriter& w,
                      http::Request& r);
void handleDeleteUser(Store& store, http::ResponseWriter& w, http::Request& r);
void handleListTokens(Store& store, http::ResponseWriter& w, http::Request& r);
void handleCreateToken(Store& store, http::ResponseWriter& w, http::Request& r);
void handleDeleteToken(Store& store, http::ResponseWriter& w, http::Request& r);
void handleGetSettings(Store& store, http::ResponseWriter& w, http::Request& r);
void handleUpdateSettings(Store& store, http::ResponseWriter& w, http::Request& r);

}  // namespace qb
