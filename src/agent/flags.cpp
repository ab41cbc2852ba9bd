/*
 * Turns the program's arguments and environment into a filled Options and then runs either a
 * plan/apply command or the daemon. agentMain hands the arguments to registerFlags. registerFlags
 * seeds the environment-backed string options, keeps that state as the help defaults, uses
 * splitSubcommand to peel off the command word, and parses the rest with parseFlags. parseFlags
 * resolves each name through flagTable and converts values with parseBoolText, parseIntText or
 * parseDuration. agentMain then trims the API URL, installs the logger, lets loadSecretFiles
 * override secrets, validates single sign-on and builds the router client before dispatching.
 * Errors in parsing and start-up end with status 2.
 */
#include "agent/flags.hpp"
#include "core/base/files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "config/planapply.hpp"
#include "agent/daemon.hpp"
#include "core/metrics.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "identity/oidc.hpp"

namespace qb {

// This relies on the alternatives of FlagDef::Field being in the same order as FlagKind (string,
// bool, int64_t, Duration). Reordering either one changes what every flag reports as its kind.
FlagKind FlagDef::kind() const { return static_cast<FlagKind>(field.index()); }

const std::vector<FlagDef>& flagTable() {
  // Built once on first use and never changed, so findFlag and the help listing can keep pointers
  // into it. The fourth entry names the environment variable that seeds the default, and true in
  // the fifth hides the default from the help listing.
  static const std::vector<FlagDef> table = {
      {"api-url", &Options::apiURL, "VyOS HTTP API base URL"},
      {"api-key", &Options::apiKey, "VyOS API key (prefer --api-key-file)", "VYOS_API_KEY", true},
      {"api-key-file", &Options::apiKeyFile, "file containing the VyOS API key"},
      {"addr", &Options::addr, "listen address"},
      {"admin-token", &Options::adminToken, "break-glass admin Bearer token (prefer --admin-token-file)",
       "QUILLBRACE_ADMIN_TOKEN", true},
      {"admin-token-file", &Options::adminTokenFile, "file containing the break-glass admin token"},
      {"data-dir", &Options::dataDir, "persistent data directory"},
      {"ui-dir", &Options::uiDir, "directory containing built UI files (optional, serves at /)"},
      {"fleet-config", &Options::fleetConfig, "JSON file defining multiple routers for fleet mode"},
      {"tls-cert", &Options::tlsCert, "TLS certificate file"},
      {"tls-key", &Options::tlsKey, "TLS private key file"},
      {"tls-self-signed", &Options::tlsSelfSigned, "generate a self-signed certificate in the data dir if none exists"},
      {"trust-proxy", &Options::trustProxy, "trust X-Forwarded-For (only behind a reverse proxy you control)"},
      {"metrics-public", &Options::metricsPublic, "serve /metrics without authentication"},
      {"initial-admin", &Options::initialAdmin, "username created on first run"},
      {"initial-admin-password", &Options::initialAdminPassword,
       "password for the first-run admin (generated and logged if empty)", "QUILLBRACE_INITIAL_PASSWORD", true},
      {"initial-admin-password-file", &Options::initialAdminPasswordFile,
       "file containing the first-run admin password (overrides --initial-admin-password; never put a "
       "secret in a flag, it shows up in ps)"},
      {"log-level", &Options::logLevel, "debug | info | warn | error"},
      {"oidc-issuer", &Options::oidcIssuer, "OIDC issuer URL, e.g. https://auth.example.com/application/o/quillbrace/",
       "QUILLBRACE_OIDC_ISSUER"},
      {"oidc-client-id", &Options::oidcClientID, "OIDC client id", "QUILLBRACE_OIDC_CLIENT_ID"},
      {"oidc-client-secret", &Options::oidcClientSecret, "OIDC client secret (prefer --oidc-client-secret-file)",
       "QUILLBRACE_OIDC_SECRET", true},
      {"oidc-client-secret-file", &Options::oidcClientSecretFile, "file containing the OIDC client secret"},
      {"oidc-redirect-url", &Options::oidcRedirectURL,
       "exact /api/oidc/callback URL registered at the IdP (default: derived per request from the "
       "incoming origin)"},
      {"oidc-scopes", &Options::oidcScopes, "scopes to request (space-separated)"},
      {"oidc-username-claim", &Options::oidcUsernameClaim,
       "claim used as the local username when provisioning: preferred_username | email | name | sub"},
      {"oidc-groups-claim", &Options::oidcGroupsClaim,
       "claim holding group membership (some IdPs nest this differently)"},
      {"oidc-admin-groups", &Options::oidcAdminGroups,
       "comma-separated groups that map to the admin role; empty means no group mapping"},
      {"oidc-operator-groups", &Options::oidcOperatorGroups, "comma-separated groups that map to the operator role"},
      {"oidc-default-role", &Options::oidcDefaultRole,
       "role for provisioned SSO users outside any mapped group (viewer|operator|admin)"},
      {"oidc-provision", &Options::oidcProvision, "create a local account on first SSO login for an unknown identity"},
      {"oidc-link-by-email", &Options::oidcLinkByEmail,
       "link an identity to an existing account by email, and only when the IdP asserts email_verified"},
      {"oidc-label", &Options::oidcLabel, "provider name shown on the login screen"},
      {"oidc-ca-file", &Options::oidcCAFile, "PEM root CA to trust for the issuer, instead of the system trust store"},
      {"oidc-post-logout-redirect", &Options::oidcPostLogoutRedirect,
       "registered post-logout URI to send the browser to at the IdP"},
      {"demo", &Options::demo,
       "start without VyOS credentials: every router read fails until --api-url/--api-key are given"},
      {"file", &Options::file, "desired-state file for plan/apply (default <data-dir>/agent.yaml; JSON or YAML)"},
      {"full", &Options::full, "full mode: also delete what the desired file does not declare"},
      {"commit", &Options::commit, "with apply: commit instead of staging (requires --confirm-minutes)"},
      {"confirm-minutes", &Options::confirmMinutes, "commit-confirm window for --commit"},
      {"json", &Options::json, "with plan: emit JSON instead of commands"},
      {"agent-url", &Options::agentURL, "with apply: a running agent to stage through, e.g. https://127.0.0.1:8090"},
      {"reconcile-file", &Options::reconcileFile,
       "keep the router aligned with this desired-state file (off when empty)"},
      {"reconcile-mode", &Options::reconcileMode, "loop behaviour: stage (wait for the Commit Bar) | commit"},
      {"reconcile-interval", &Options::reconcileInterval, "how often the loop re-diffs (10s floor)"},
      {"reconcile-delay", &Options::reconcileDelay, "how long the loop waits after start, so boot can settle"},
      {"reconcile-confirm", &Options::reconcileConfirm, "commit-confirm minutes the loop uses in commit mode"},
      {"reconcile-full", &Options::reconcileFull, "loop runs in full mode (deletes what the file does not declare)"},
      {"api-ca-file", &Options::apiCAFile,
       "PEM file whose certificates are the only roots trusted for TLS to the VyOS API of the managed "
       "router and of every fleet router (empty: the system roots)"},
      {"api-insecure-skip-verify", &Options::apiInsecureSkipVerify,
       "do not verify the TLS certificate of the VyOS API (managed and fleet routers); for testing only"},
  };
  return table;
}

// A linear, case-sensitive, exact match on the name without dashes, so "Addr" or "addr " find
// nothing. With duplicate names, the earlier row would win.
const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : flagTable())
    if (f.name == name) return &f;
  return nullptr;
}

EnvLookup processEnv() {
  // getenv is read at call time, not when the lookup is made. A variable that is set but empty
  // gives an empty string, not nullopt.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// ---- splitting -------------------------------------------------------------

SplitArgs splitSubcommand(const std::vector<std::string>& args) {
  // Example: {"--addr", ":8443", "plan", "--json"} gives command "plan" and options {"--addr",
  // ":8443", "--json"}. The arguments after the command are appended so parseFlags still sees
  // them.
  SplitArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" starts with a dash and stays an option here, while an empty argument ends the
    // scan as an empty command word. That empty word is later treated like no command at all.
    if (a.empty() || a[0] != '-') {
      out.command = a;
      out.options.insert(out.options.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return out;
    }
    out.options.push_back(a);
    std::string_view name(a);
    // Any run of leading dashes is stripped here. parseFlags is stricter and rejects a third dash,
    // so both only agree on names written with one or two.
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    bool hasValue = name.find('=') != std::string_view::npos;
    name = name.substr(0, name.find('='));
    const FlagDef* f = findFlag(name);
    // Only a known non-boolean flag written without "=" swallows the next argument. So "--addr
    // plan" makes "plan" the listen address, not the command, and a boolean such as "--demo" never
    // takes one.
    if (f && f->kind() != FlagKind::Bool && !hasValue && i + 1 < args.size()) {
      out.options.push_back(args[++i]);
    }
  }
  return out;
}

// ---- texts -----------------------------------------------------------------

const std::string& usageText() {
  static const std::string text =
      "usage: quillbrace-agent [flags] [command]\n"
      "\n"
      "commands:\n"
      "  plan     print the set/delete commands that would bring the router to the desired file (exit 2 "
      "if any)\n"
      "  apply    stage them in a running agent (--agent-url), or commit with --commit --confirm-minutes N\n"
      "\n"
      "run 'quillbrace-agent --help' for the full flag list";
  return text;
}

namespace {

// The value of an option's field as text, the way the listing shows defaults.
std::string fieldText(const FlagDef& f, const Options& o) {
  // The variant holds a pointer to a member, so o.*member reads the matching field of the given
  // Options. Any type other than string, bool or int64_t is formatted as a duration.
  return std::visit(
      [&](auto member) -> std::string {
        const auto& v = o.*member;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
        else return formatDuration(v);
      },
      f.field);
}

}  // namespace

std::string helpListing(const Options& defaults) {
  std::vector<const FlagDef*> sorted;
  for (const auto& f : flagTable()) sorted.push_back(&f);
  // The sort compares names byte-wise, so "api-ca-file" comes before "api-insecure-skip-verify",
  // which comes before "api-key".
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of quillbrace-agent:\n";
  for (const FlagDef* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind()) {
      case FlagKind::Text: line += " string"; break;
      case FlagKind::Int: line += " int"; break;
      case FlagKind::Duration: line += " duration"; break;
      case FlagKind::Bool: break;
    }
    line += "\n    \t";
    line += f->help;
    std::string def = fieldText(*f, defaults);
    // Values that read as empty, false, 0 or "0s" count as unset and get no "(default ...)"
    // suffix. A Duration default of ten seconds is shown, but a zero one is not.
    bool zero = def.empty() || def == "false" || def == "0" || def == "0s";
    // Secret rows never show a default, so a key seeded from the environment stays out of the
    // listing. An environment-seeded non-secret such as the OIDC issuer does appear. Text defaults
    // are quoted, and numbers, durations and "true" are not.
    if (!f->secret && !zero) {
      if (f->kind() == FlagKind::Text) line += " (default " + quote(def) + ")";
      else line += " (default " + def + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

// ---- value parsing ---------------------------------------------------------

std::optional<bool> parseBoolText(std::string_view s) {
  // Only these exact spellings are accepted. "yes", "on" or a value with surrounding spaces fall
  // through to nullopt.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string_view s) {
  // saw tracks what came last: '^' for the start, '0' for a digit or a base prefix, '_' for an
  // underscore, '!' for anything else. An underscore is accepted only right after a digit or a
  // prefix, so "0x_ff" and "1_000" pass but "_1" and "1__0" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lowerASCII(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Any other character straight after an underscore fails, as in "1_x".
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", fails here.
  return saw != '_';
}

}  // namespace

Result<int64_t> parseIntText(std::string_view s0) {
  std::string_view s = s0;
  // An empty string, or a lone sign (checked just below), is a parse error rather than zero.
  if (s.empty()) return Result<int64_t>::failure(std::string(kParseError));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Result<int64_t>::failure(std::string(kParseError));
  unsigned base = 10;
  // A prefix needs at least one character after it. "0x1f" is 31 and "0b101" is 5, but "0x" alone
  // falls to the leading-zero octal branch and fails on 'x'. "0" alone leaves nothing to scan and
  // gives 0, and "08" fails because 8 is not an octal digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && lowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c0 : s) {
    char c = lowerASCII(c0);
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    // Letters map to 10 through 35, so a letter only survives the base check below when the base
    // allows it, which means a-f in hexadecimal.
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else return Result<int64_t>::failure(std::string(kParseError));
    if (d >= base) return Result<int64_t>::failure(std::string(kParseError));
    // After an overflow the scan goes on, so a later invalid digit still reports a parse error
    // rather than out of range.
    if (overflow) continue;
    // This tests n*base+d > UINT64_MAX without computing it, keeping n exact until the overflow
    // flag is set.
    if (n > (UINT64_MAX - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  // Underscores are skipped while accumulating and then checked against the whole original text,
  // including its sign and prefix.
  if (underscores && !underscoreOK(s0)) return Result<int64_t>::failure(std::string(kParseError));
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  // A positive value must stay below 2^63 and a negative one may reach 2^63. "9223372036854775808"
  // is out of range, while "-9223372036854775808" is accepted.
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff))
    return Result<int64_t>::failure(std::string(kRangeError));
  // 2^63 is special-cased because it does not fit in int64_t before negation.
  if (neg) return n == cutoff ? INT64_MIN : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// ---- parser ----------------------------------------------------------------

namespace {

// Sets a non-boolean option from its text; the error text on failure.
std::optional<std::string> setValue(const FlagDef& f, Options& o, const std::string& value) {
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        auto& v = o.*member;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Strings are taken verbatim, so "--addr=" sets an empty address.
          v = value;
        } else if constexpr (std::is_same_v<T, bool>) {
          auto b = parseBoolText(value);
          if (!b) return std::string(kParseError);
          v = *b;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto r = parseIntText(value);
          // The integer error text passes through, so the caller can tell "value out of range"
          // from "parse error".
          if (!r) return r.error();
          v = *r;
        } else {
          auto d = parseDuration(value);
          // Any duration failure is reported only as "parse error".
          if (!d) return std::string(kParseError);
          v = *d;
        }
        return std::nullopt;
      },
      f.field);
}

}  // namespace

ParseResult parseFlags(const std::vector<std::string>& args, Options start) {
  ParseResult res;
  // Fields that no flag sets keep their starting values. On an error, options holds everything
  // parsed before the failing flag.
  res.options = std::move(start);
  Options& o = res.options;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    res.status = ParseResult::Status::Error;
    res.error = std::move(msg);
    return res;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // Parsing stops at the first argument that is not an option, including a lone "-". That
    // argument and all after it go to rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // This rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // "--addr=:8443" becomes name "addr" with value ":8443". "--addr=" carries an explicit empty
    // value, which is not the same as a missing one.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const FlagDef* f = findFlag(name);
    if (!f) {
      // help and h are only recognised because no table row claims them. Even "--help=x" ends
      // parsing here and leaves any later arguments unread.
      if (name == "help" || name == "h") {
        res.status = ParseResult::Status::Help;
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind() == FlagKind::Bool) {
      // A bare boolean means true. A following "false" is never consumed, so "--demo false" turns
      // "false" into the command word and fails as an unknown command. It must be written
      // "--demo=false".
      if (!hasValue) value = "true";
      auto b = parseBoolText(value);
      if (!b) return fail(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, kParseError));
      o.*std::get<bool Options::*>(f->field) = *b;
      continue;
    }
    // The next argument is taken even if it looks like a flag, so "--addr --demo" sets the address
    // to "--demo".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto err = setValue(*f, o, value))
      return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, *err));
  }
  res.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return res;
}

RegisterResult registerFlags(const std::vector<std::string>& args, const EnvLookup& env) {
  RegisterResult out;
  // Defining the options: every option takes its default, or its
  // environment variable's value (empty when unset) where it has one.
  Options o;
  // Every row with an environment variable is a string option. An unset variable writes an empty
  // string over the field's built-in default.
  for (const auto& f : flagTable()) {
    if (f.env.empty()) continue;
    o.*std::get<std::string Options::*>(f.field) = env(f.env).value_or("");
  }
  // The snapshot is taken after environment seeding, so the help listing shows
  // environment-supplied defaults for non-secret rows.
  const Options defaults = o;

  SplitArgs split = splitSubcommand(args);
  // split.options includes everything after the command word, which is why "plan --json" sets
  // json.
  ParseResult pr = parseFlags(split.options, std::move(o));
  out.options = std::move(pr.options);
  switch (pr.status) {
    case ParseResult::Status::Help:
      out.exitStatus = 0;
      out.output = helpListing(defaults);
      return out;
    case ParseResult::Status::Error:
      out.exitStatus = 2;
      out.output = pr.error + "\n" + helpListing(defaults);
      return out;
    case ParseResult::Status::Ok: break;
  }
  // Leftovers come from a non-option after the options, for example "plan --json extra" leaves
  // "extra".
  if (!pr.rest.empty()) {
    out.exitStatus = 2;
    out.output = fmt::format("quillbrace: unexpected argument {}\n\n{}\n", quote(pr.rest.front()), usageText());
    return out;
  }
  out.command = split.command;
  return out;
}

// ---- logger ----------------------------------------------------------------

std::shared_ptr<log::Logger> newLogger(std::string_view level) {
  return std::make_shared<log::Logger>(log::parseLevel(level));
}

// ---- secret files ----------------------------------------------------------

namespace {

// This pairs a path option with the secret option its file fills. flag is the name used in error
// and warning text.
struct SecretFile {
  std::string Options::*file;
  std::string Options::*secret;
  const char* flag;
  bool missingIsError;
};

}  // namespace

Status loadSecretFiles(Options& o) {
  static const SecretFile rows[] = {
      {&Options::apiKeyFile, &Options::apiKey, "api-key-file", true},
      {&Options::adminTokenFile, &Options::adminToken, "admin-token-file", false},
      {&Options::initialAdminPasswordFile, &Options::initialAdminPassword, "initial-admin-password-file", false},
      {&Options::oidcClientSecretFile, &Options::oidcClientSecret, "oidc-client-secret-file", false},
  };
  for (const auto& row : rows) {
    const std::string& path = o.*row.file;
    // An empty path means the file option was not given, and the secret keeps its flag or
    // environment value.
    if (path.empty()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      int e = errno;
      // Only a missing API key file is fatal. Any other stat error fails for every row.
      if (e == ENOENT && !row.missingIsError) {
        log::warn("secret file is missing; continuing without it", {{"flag", row.flag}, {"path", path}});
        continue;
      }
      return Status::failure(fmt::format("{}: stat {}: {}", row.flag, path, errnoText(e)));
    }
    // Any permission bit for group or other fails, write and execute included. A 0640 file is
    // reported as "mode 640".
    if ((st.st_mode & 077) != 0) {
      return Status::failure(fmt::format("{} ({}) is mode {:o}; it must not be readable by group or other (chmod 600)",
                                         row.flag, path, st.st_mode & 0777));
    }
    auto content = readFile(path);
    if (!content) return Status::failure(fmt::format("{}: {}", row.flag, content.error()));
    // Surrounding whitespace such as a trailing newline is dropped. A file that is empty after
    // trimming leaves the existing value in place, and otherwise the file wins over flag and
    // environment.
    std::string_view value = trimSpace(*content);
    if (!value.empty()) o.*row.secret = std::string(value);
  }
  return Status::success();
}

// ---- addresses -------------------------------------------------------------

// ---- entry -----------------------------------------------------------------

namespace {

void writeStderr(std::string_view s) {
  // This writes straight to descriptor 2, bypassing stdio buffering. Partial writes are continued
  // and EINTR is retried, while any other error drops the rest silently.
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int agentMain(int argc, char** argv) { return agentMain(argc, argv, DaemonSettings{}); }

int agentMain(int argc, char** argv, const DaemonSettings& daemon) {
  // A peer that goes away (a client, the router, a pipe) must not end the
  // process: the write fails with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  // Set up before any router client is created.
  curlGlobalInit();

  // argv[0] is dropped, and argc of 0 gives an empty argument list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  RegisterResult reg = registerFlags(args, processEnv());
  // A set status means help or an error, and the already-formatted text is written as is.
  if (reg.exitStatus) {
    writeStderr(reg.output);
    return *reg.exitStatus;
  }
  // The option values of this run: start-up completes them here, and the
  // daemon or the subcommand takes them.
  Options o = std::move(reg.options);

  while (!o.apiURL.empty() && o.apiURL.back() == '/') o.apiURL.pop_back();

  // The level text comes from the parsed options, so nothing before this point logs through the
  // new logger.
  log::setCurrent(newLogger(o.logLevel));

  // This runs after the logger is installed so the missing-file warnings are logged, and before
  // the credential check so a key read from a file counts.
  if (Status err = loadSecretFiles(o); !err.ok()) {
    log::error("cannot read secret file", {{"err", err.error()}});
    return 2;
  }

  if (Status err = validateOIDCFlags(o); !err.ok()) {
    log::error("single sign-on is misconfigured", {{"err", err.error()}});
    return 2;
  }

  // Both issuer and client id must be set for this message. It logs no secret.
  if (!o.oidcIssuer.empty() && !o.oidcClientID.empty()) {
    log::info("single sign-on enabled",
              {{"issuer", o.oidcIssuer},
               {"client_id", o.oidcClientID},
               {"redirect_uri", o.oidcRedirectURL.empty() ? std::string("derived per request") : o.oidcRedirectURL},
               {"provision", o.oidcProvision},
               {"default_role", o.oidcDefaultRole}});
    // A callback address taken from the request's Host header is only as
    // good as that header.
    if (o.oidcRedirectURL.empty())
      log::warn(
          "single sign-on derives its callback URL from each request's Host; set --oidc-redirect-url to the URL registered at the identity provider");
  }

  // Example: --api-url with only --api-key-file passes, because the key was filled in at the
  // secret-file step.
  if (!o.demo && (o.apiURL.empty() || o.apiKey.empty())) {
    log::error("either --demo or both --api-url and --api-key are required");
    return 2;
  }

  // The router client, for every mode (with --demo too: the client's calls
  // then fail as the transport or the router's answer says).
  // The metrics registry of the run, made before the first router call.
  auto metrics = std::make_shared<Metrics>();
  VyOSClientSettings clientSettings = routerClientSettings(o);
  clientSettings.metrics = metrics;
  // In demo mode the URL and key may be empty here.
  std::shared_ptr<VyOSClient> client = newVyosClient(o.apiURL, o.apiKey, clientSettings);

  // Dispatch on the command word (exact comparison).
  if (reg.command == "plan" || reg.command == "apply") {
    int status = runPlanApply(o, *client, reg.command == "apply", stdout, stderr);
    // _Exit neither flushes stdio nor runs destructors or atexit handlers, so every stdio stream
    // is flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // An explicit empty argument as the command word also lands here.
  if (reg.command.empty()) {
    int status = runDaemon(client, metrics, std::move(o), daemon);
    // Background tasks and requests still running end with the process;
    // no static object is torn down under them.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // Any other command word exits with 2 after the usage text.
  writeStderr(fmt::format("quillbrace: unknown command {}\n\n{}\n", quote(reg.command), usageText()));
  return 2;
}

}  // namespace qb
