/*
 * Administers accounts, API tokens and settings, and holds helpers shared with the account
 * handlers: name checks, JSON views, calendar-day expiry and the first-admin bootstrap. Every
 * change goes through Store::Write with a lambda that edits State under the store's lock. The
 * lambda sets flags such as exists, onlyAdmin or removed, and the handler reads them afterwards to
 * pick its answer. A failed write goes to answerUnwritten, which records a failed audit entry and
 * answers 500. A successful write is audited with recordAuditFull before the JSON reply.
 */
#include "identity/admin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base/files.hpp"
#include "core/http/httputil.hpp"
#include "core/base/log.hpp"
#include "core/options.hpp"
#include "core/state/store.hpp"
#include "core/base/text.hpp"
#include "identity/account.hpp"
#include "identity/authhttp.hpp"

namespace qb {

namespace {

// Compiled once at start, only read afterwards.
const RE2 kUserNamePattern("^[A-Za-z0-9._-]{1,64}$", RE2::Quiet);

// Shared by user creation, user update and token creation.
constexpr const char* kBadRole = "role must be one of viewer, operator, admin";
constexpr int64_t kMinSessionTTL = 5;
// Both TTL bounds are in minutes: 30 × 24 × 60 = 43200.
constexpr int64_t kMaxSessionTTL = 43200;  // 30 days
// A floor, not a limit: a lower retention sent in settings is raised to it rather than refused.
constexpr int64_t kMinAuditRetention = 100;

// The generated first-admin password lives here, next to the state in the data directory.
std::string initialPasswordPath(const Options& o) { return o.dataDir + "/" + kInitialPasswordFile; }

}  // namespace

// Counts by the role's text. The demotion and deletion guards use it to keep at least one admin.
size_t adminsIn(const State& st) {
  return static_cast<size_t>(
      std::count_if(st.users.begin(), st.users.end(), [](const User& u) { return u.role.str() == "admin"; }));
}

Status validUserName(std::string_view name) {
  // The pattern alone would admit "." and "..", so they are refused by name.
  if (name == "." || name == ".." || !RE2::FullMatch(name, kUserNamePattern))
    return Status::failure("name may use letters, digits, dot, underscore and hyphen (1-64 characters)");
  // Compared case-insensitively, so "Admin-Token" is refused as well.
  if (asciiEqualFold(name, "admin-token"))
    return Status::failure("that name is reserved for the break-glass token and API tokens");
  return Status::success();
}

// Optional identity fields appear only when set. The salt and password hash are never copied, and
// has_password reports only whether a hash exists.
ordered_json userView(const User& u) {
  ordered_json v = ordered_json::object();
  v["name"] = u.name;
  v["role"] = u.role.str();
  v["totp_enabled"] = u.totpEnabled;
  v["must_change_password"] = u.mustChangePassword;
  v["created_at"] = u.createdAt.format();
  v["last_login"] = u.lastLogin.format();
  if (!u.oidcSubject.empty()) v["oidc_subject"] = u.oidcSubject;
  if (!u.email.empty()) v["email"] = u.email;
  if (!u.displayName.empty()) v["display_name"] = u.displayName;
  v["sso_linked"] = !u.oidcSubject.empty();
  v["has_password"] = !u.passwordHash.empty();
  return v;
}

// The stored fingerprint is left out, so a listing never carries anything from which the secret
// could be checked.
ordered_json tokenView(const APIToken& t) {
  ordered_json v = ordered_json::object();
  v["id"] = t.id;
  v["label"] = t.label;
  v["role"] = t.role.str();
  v["created_at"] = t.createdAt.format();
  v["created_by"] = t.createdBy;
  v["last_used"] = t.lastUsed.format();
  v["expires_at"] = t.expiresAt.format();
  return v;
}

std::optional<RecordTime> addCalendarDays(const RecordTime& from, int64_t days) {
  // Ten thousand years of days reach past 9999 from any start; beyond that
  // the local calendar arithmetic below would overflow.
  if (days > 3'700'000 || days < -3'700'000) return std::nullopt;
  time_t sec = static_cast<time_t>(from.unixSeconds());
  struct tm tm {};
  if (!localtime_r(&sec, &tm)) return std::nullopt;
  // Days are added to the local day of the month, and mktime carries the overflow into later
  // months and years. For example, day 31 plus 30 gives tm_mday 61, which mktime normalises into a
  // following month.
  tm.tm_mday += static_cast<int>(days);
  // With -1, mktime decides daylight saving for the new date itself, so the local clock time stays
  // the same across a DST change.
  tm.tm_isdst = -1;
  errno = 0;
  time_t moved = mktime(&tm);
  // mktime returns -1 for a real instant one second before the epoch too, so only a set errno
  // counts as failure.
  if (moved == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  struct tm out {};
  if (!localtime_r(&moved, &out)) return std::nullopt;
  // Four-digit years only: the format below writes {:04d}, and the check keeps the result within
  // it.
  if (out.tm_year + 1900 > 9999 || out.tm_year + 1900 < 0) return std::nullopt;
  // The offset is in seconds east of UTC. For off = -18000, the sign is '-', and a / 3600 = 5 and
  // a / 60 % 60 = 0 give "-05:00".
  long off = out.tm_gmtoff;
  long a = off < 0 ? -off : off;
  // The nanoseconds of the start are carried over unchanged; only the date and clock fields come
  // from the moved time.
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}{}{:02d}:{:02d}", out.tm_year + 1900,
                                 out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec, from.nanos(),
                                 off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return RecordTime::parse(text);
}

// The audit entry is recorded before the 500 is written, and both carry the same "persist: …"
// text.
void answerUnwritten(Store& store, http::ResponseWriter& w, const http::Request& r, const std::string& operation,
                     const std::vector<std::string>& path, const Status& err) {
  const std::string text = "persist: " + err.error();
  recordAuditFull(store, r, operation, path, {}, false, text);
  writeError(w, 500, text);
}

void forgetInitialPassword(const Options& o, std::string_view account) {
  // Only the configured initial admin has a password file, so every other account returns at once.
  if (!equalFoldNames(account, o.initialAdmin)) return;
  const std::string path = initialPasswordPath(o);
  // A file already gone (ENOENT) is what was wanted. Any other failure is only logged, because the
  // password change it follows has already been saved.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log::warn("could not remove the initial admin password file", {{"file", path}, {"err", errnoText(errno)}});
}

Status bootstrapAdmin(Store& st, const Options& o, const PasswordHasher& hasher) {
  // Runs only on an empty user list. Once any account exists, this is a no-op even if the named
  // admin is missing.
  if (userCount(st) > 0) return Status::success();

  // The operator's name is taken as given (an e-mail address, say): the
  // name rule is for accounts made through the API. Only what the agent
  // cannot work with is refused.
  const std::string name = o.initialAdmin;
  if (name.empty()) return Status::failure("initial admin name: the name is empty");
  if (asciiEqualFold(name, "admin-token"))
    return Status::failure("initial admin name: that name is reserved for the break-glass token and API tokens");

  std::string password = o.initialAdminPassword;
  const bool generated = password.empty();
  if (generated) password = randomHex(12);
  if (Status err = validatePassword(password); !err.ok())
    return Status::failure("initial admin password: " + err.error());

  User u;
  u.name = name;
  u.role = RoleAdmin;
  u.createdAt = RecordTime::now();
  // Whether generated or given, the first password must be replaced at the first sign-in.
  u.mustChangePassword = true;
  u.SetPassword(hasher, password);

  // A generated password goes to a file only its owner can read, never to
  // the log; it is written before the account so that a failure leaves
  // neither behind.
  const std::string file = initialPasswordPath(o);
  if (generated) {
    if (Status err = tryReplaceFile(file, password + "\n", 0600); !err.ok())
      return Status::failure("initial admin password file: " + err.error());
  }
  // When the account cannot be saved, the password file just written is removed. This keeps the
  // order's promise that a failure leaves neither the file nor the account.
  if (Status err = st.Write([&](State& s) { s.users.push_back(u); }); !err.ok()) {
    if (generated) ::unlink(file.c_str());
    return err;
  }

  if (generated) {
    log::warn(
        "created first admin account — its generated password is in the file named here; change it after signing in",
        {{"user", name}, {"file", file}});
  } else {
    log::info("created first admin account", {{"user", name}});
  }

  // The bootstrap is audited as "system", since no request or principal exists yet.
  AuditEntry e;
  e.actor = "system";
  e.operation = "bootstrap-admin";
  e.path = {name};
  e.success = true;
  st.Record(std::move(e));
  return Status::success();
}

// ---------------------------------------------------------------------------
// Accounts

void handleListUsers(Store& store, http::ResponseWriter& w, http::Request&) {
  // The list is built inside the read, under the store's lock, so it is one consistent snapshot.
  auto list = store.Read([](const State& st) {
    ordered_json out = ordered_json::array();
    for (const auto& u : st.users) out.push_back(userView(u));
    return out;
  });
  writeJSON(w, list);
}

void handleCreateUser(const PasswordHasher& hasher, Store& store, http::ResponseWriter& w, http::Request& r) {
  BodyReader body(r.body);
  std::string rawName = body.text("name").value_or("");
  std::string password = body.text("password").value_or("");
  Role role(body.text("role").value_or(""));
  if (!body.ok()) {
    writeError(w, 400, "invalid JSON: {}", body.error());
    return;
  }
  // Surrounding Unicode space is trimmed before validation, so " alice " is stored as "alice".
  const std::string name(trimUnicodeSpace(rawName));
  if (name.empty()) {
    writeError(w, 400, "name is required");
    return;
  }
  if (Status err = validUserName(name); !err.ok()) {
    writeError(w, 400, err.error());
    return;
  }
  if (!role.Valid()) {
    writeError(w, 400, kBadRole);
    return;
  }
  if (Status err = validatePassword(password); !err.ok()) {
    writeError(w, 400, err.error());
    return;
  }

  User u;
  u.name = name;
  u.role = role;
  u.createdAt = RecordTime::now();
  // An admin-set password is provisional: the new user must choose their own at first sign-in.
  u.mustChangePassword = true;
  u.SetPassword(hasher, password);

  bool exists = false;
  Status saved = store.Write([&](State& st) {
    // The duplicate check runs inside the write, so two concurrent requests for the same name
    // cannot both add it. Names count as equal when equalFoldNames says so.
    exists = std::any_of(st.users.begin(), st.users.end(), [&](const User& o) { return equalFoldNames(o.name, name); });
    if (!exists) st.users.push_back(u);
  });
  // Checked before saved: on a duplicate nothing was pushed, and the write's status is not what
  // the caller needs to hear.
  if (exists) {
    writeError(w, 409, "user {} already exists", quote(name));
    return;
  }
  if (!saved.ok()) {
    answerUnwritten(store, w, r, "create-user", {name, role.str()}, saved);
    return;
  }
  recordAuditFull(store, r, "create-user", {name, role.str()}, {}, true, "");
  writeJSON(w, userView(u));
}

void handleUpdateUser(const Options& o, const PasswordHasher& hasher, Store& store, http::ResponseWriter& w,
                      http::Request& r) {
  // Each body field is optional. An absent field leaves that attribute as it was, and an
  // oidc_subject that trims to empty unlinks the identity.
  const std::string name = r.pathValue("name");
  // An empty body changes nothing; one that does not decode is refused, so
  // that a garbled change is never reported as done.
  BodyReader body(r.body, /*emptyIsObject=*/true);
  auto role = body.text("role");
  auto password = body.text("password");
  auto subject = body.text("oidc_subject");
  auto email = body.text("email");
  if (!body.ok()) {
    writeError(w, 400, "invalid JSON: {}", body.error());
    return;
  }

  // This lookup is outside the lock. If the account is deleted before the write, the loop below
  // simply matches nobody.
  if (!findUser(store, name)) {
    writeError(w, 404, "no such user");
    return;
  }
  if (role && !Role(*role).Valid()) {
    writeError(w, 400, kBadRole);
    return;
  }
  if (password) {
    if (Status err = validatePassword(*password); !err.ok()) {
      writeError(w, 400, err.error());
      return;
    }
  }
  if (subject) {
    subject = std::string(trimUnicodeSpace(*subject));
    if (!subject->empty()) {
      auto other = findUserByOIDCSubject(store, *subject);
      // Linking the subject the same account already holds is allowed; only another account
      // holding it is refused.
      if (other && !equalFoldNames(other->name, name)) {
        writeError(w, 409, "that identity is already linked to {}", quote(other->name));
        return;
      }
    }
  }

  // Hash before taking the store's lock: every request waits on it.
  User fresh;
  if (password) fresh.SetPassword(hasher, *password);

  bool onlyAdmin = false;
  Status saved = store.Write([&](State& st) {
    // Demotion guard. With one admin and a request giving that admin role "operator", onlyAdmin is
    // set and the lambda returns before changing anything. A role of "admin", or a second admin
    // present, skips the guard.
    if (role && *role != "admin" && adminsIn(st) < 2) {
      for (const auto& u : st.users)
        if (equalFoldNames(u.name, name) && u.role.str() == "admin") onlyAdmin = true;
      if (onlyAdmin) return;
    }
    for (auto& u : st.users) {
      if (!equalFoldNames(u.name, name)) continue;
      if (role) u.role = Role(*role);
      if (password) {
        u.salt = fresh.salt;
        u.passwordHash = fresh.passwordHash;
        // As at creation, a password set by an administrator must be changed by its owner.
        u.mustChangePassword = true;
      }
      if (subject) u.oidcSubject = *subject;
      if (email) u.email = std::string(trimUnicodeSpace(*email));
    }
    // Sessions carry their own role, so a new password, role or identity link signs the user out
    // everywhere. An email-only change keeps the sessions.
    if (password || role || subject)
      std::erase_if(st.sessions, [&](const Session& s) { return equalFoldNames(s.user, name); });
  });
  if (onlyAdmin) {
    writeError(w, 409, "this is the only admin — promote another before changing this one");
    return;
  }
  std::string op = "update-user";
  // The audit operation follows the subject field when present, even if role or password changed
  // in the same request.
  if (subject) op = subject->empty() ? "oidc-unlink-user" : "oidc-link-user";
  if (!saved.ok()) {
    // The initial password file stays: after a restart the file's password
    // would be the one in force again.
    answerUnwritten(store, w, r, op, {name, subject.value_or("")}, saved);
    return;
  }
  // Only after a saved change: a failed write leaves the file's password as the one in force after
  // a restart.
  if (password) forgetInitialPassword(o, name);
  recordAuditFull(store, r, op, {name, subject.value_or("")}, {}, true, "");
  writeJSON(w, json{{"success", true}});
}

void handleDeleteUser(Store& store, http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  // Refused before any lookup, so an admin cannot remove themselves, even with a name differing
  // only as equalFoldNames allows.
  if (equalFoldNames(name, principalOf(r).Name)) {
    writeError(w, 409, "you cannot delete the account you are signed in as");
    return;
  }
  if (!findUser(store, name)) {
    writeError(w, 404, "no such user");
    return;
  }
  bool onlyAdmin = false;
  Status saved = store.Write([&](State& st) {
    // The same guard as for demotion: with fewer than two admins, deleting one that is an admin
    // changes nothing.
    if (adminsIn(st) < 2) {
      for (const auto& u : st.users)
        if (equalFoldNames(u.name, name) && u.role.str() == "admin") onlyAdmin = true;
      if (onlyAdmin) return;
    }
    std::erase_if(st.users, [&](const User& u) { return equalFoldNames(u.name, name); });
    // The account's sessions go in the same write, so no open session outlives its account.
    std::erase_if(st.sessions, [&](const Session& s) { return equalFoldNames(s.user, name); });
  });
  if (onlyAdmin) {
    writeError(w, 409, "this is the only admin — create another before deleting it");
    return;
  }
  if (!saved.ok()) {
    answerUnwritten(store, w, r, "delete-user", {name}, saved);
    return;
  }
  recordAuditFull(store, r, "delete-user", {name}, {}, true, "");
  writeJSON(w, json{{"success", true}});
}

// ---------------------------------------------------------------------------
// API tokens

void handleListTokens(Store& store, http::ResponseWriter& w, http::Request&) {
  auto list = store.Read([](const State& st) {
    ordered_json out = ordered_json::array();
    for (const auto& t : st.tokens) out.push_back(tokenView(t));
    return out;
  });
  writeJSON(w, list);
}

void handleCreateToken(Store& store, http::ResponseWriter& w, http::Request& r) {
  BodyReader body(r.body);
  std::string label = body.text("label").value_or("");
  Role role(body.text("role").value_or(""));
  // Zero or a negative number means no expiry: expiresAt is then left at its default.
  int64_t days = body.integer("expires_days").value_or(0);
  if (!body.ok()) {
    writeError(w, 400, "invalid JSON: {}", body.error());
    return;
  }
  if (blankText(label)) {
    writeError(w, 400, "label is required — an unlabelled token is unrevocable in practice");
    return;
  }
  if (!role.Valid()) {
    writeError(w, 400, kBadRole);
    return;
  }

  // Only the fingerprint is stored. The secret exists in this request alone and is sent back once,
  // below.
  const std::string secret = "qb_" + randomHex(24);
  APIToken t;
  t.id = randomHex(6);
  t.label = label;
  t.hash = tokenFingerprint(secret);
  t.role = role;
  t.createdAt = RecordTime::now();
  t.createdBy = principalOf(r).Name;
  if (days > 0) {
    auto expires = addCalendarDays(t.createdAt, days);
    // addCalendarDays refuses day counts past its range or whose result falls beyond year 9999.
    if (!expires) {
      writeError(w, 400, "expires_days is too large — the expiry must fall before the year 10000");
      return;
    }
    t.expiresAt = *expires;
  }

  // A token whose rewrite failed works until a restart, but its secret is
  // not shown: nobody is told of a credential that may vanish.
  if (Status saved = store.Write([&](State& st) { st.tokens.push_back(t); }); !saved.ok()) {
    answerUnwritten(store, w, r, "create-token", {label, role.str()}, saved);
    return;
  }
  recordAuditFull(store, r, "create-token", {label, role.str()}, {}, true, "");
  writeJSON(w, json{{"id", t.id},
                    {"label", t.label},
                    {"role", t.role.str()},
                    {"token", secret},
                    {"expires_at", t.expiresAt.format()},
                    {"note", "copy this now — it is not recoverable"}});
}

void handleDeleteToken(Store& store, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  size_t removed = 0;
  // The count is taken inside the write, so the 404 reflects the state that the write actually
  // saw.
  Status saved = store.Write(
      [&](State& st) { removed = std::erase_if(st.tokens, [&](const APIToken& t) { return t.id == id; }); });
  if (removed == 0) {
    writeError(w, 404, "no such token");
    return;
  }
  if (!saved.ok()) {
    answerUnwritten(store, w, r, "revoke-token", {id}, saved);
    return;
  }
  recordAuditFull(store, r, "revoke-token", {id}, {}, true, "");
  writeJSON(w, json{{"success", true}});
}

// ---------------------------------------------------------------------------
// Settings

void handleGetSettings(Store& store, http::ResponseWriter& w, http::Request&) { writeJSON(w, settings(store)); }

void handleUpdateSettings(Store& store, http::ResponseWriter& w, http::Request& r) {
  BodyReader body(r.body);
  // Every field starts at zero, so a field that from_json leaves unset fails the range checks
  // below (TTL under 5, window under 1). The exception is auditRetention, which is raised to its
  // floor.
  Settings s{.sessionTTLMinutes = 0, .requireTOTP = false, .auditRetention = 0, .commitConfirmMinutes = 0};
  std::string fault = body.error();
  if (fault.empty()) {
    try {
      // from_json may throw on a field of the wrong type; the message is reported as invalid JSON
      // rather than escaping the handler.
      from_json(body.value(), s);
    } catch (const std::exception& e) {
      fault = e.what();
    }
  }
  if (!fault.empty()) {
    writeError(w, 400, "invalid JSON: {}", fault);
    return;
  }
  if (s.sessionTTLMinutes < kMinSessionTTL || s.sessionTTLMinutes > kMaxSessionTTL) {
    writeError(w, 400, "session TTL must be between 5 minutes and 30 days");
    return;
  }
  if (s.commitConfirmMinutes < 1 || s.commitConfirmMinutes > 60) {
    writeError(w, 400, "commit-confirm window must be between 1 and 60 minutes");
    return;
  }
  s.auditRetention = std::max(s.auditRetention, kMinAuditRetention);
  // The whole settings record is replaced, not merged.
  if (Status saved = store.Write([&](State& st) { st.settings = s; }); !saved.ok()) {
    answerUnwritten(store, w, r, "update-settings", {}, saved);
    return;
  }
  recordAuditFull(store, r, "update-settings", {}, {}, true, "");
  // The answer echoes what was stored, including a retention raised to the floor.
  writeJSON(w, s);
}

}  // namespace qb
