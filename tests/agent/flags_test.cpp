/*
 * Tests how the agent reads its command line and environment. splitSubcommand pulls out the
 * command word, and registerFlags turns flags plus environment lookups into Options, or into an
 * exit status with text to print. parseBoolText and parseIntText accept Go-style value forms.
 * helpListing and usageText produce the help texts. loadSecretFiles replaces options with the
 * contents of *-file paths after checking each file's mode. isLoopback and newLogger are checked
 * through tables. The last tests run the real agent binary, so parsing, secret loading and
 * start-up checks are seen in their actual order with their exit statuses.
 */
#include "agent/flags.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agent_process.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "support/log_capture.hpp"

using namespace qb;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using Env = std::map<std::string, std::string>;

// The lambda owns a moved copy of the map, so the lookup stays valid after the caller's Env is
// gone. An absent key yields nullopt, which differs from a key set to "".
EnvLookup envOf(Env env) {
  return [env = std::move(env)](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(SplitSubcommand, SeparatesTheCommandWord) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> options;
  };
  for (const auto& c : std::vector<Case>{
           {{"--log-level", "debug", "plan", "--file", "x.yaml"}, "plan", {"--log-level", "debug", "--file", "x.yaml"}},
           {{"--demo", "plan"}, "plan", {"--demo"}},
           {{"plan", "apply"}, "plan", {"apply"}},
           {{"-addr=:1", "apply", "--demo", "x"}, "apply", {"-addr=:1", "--demo", "x"}},
           {{"---addr", "v"}, "", {"---addr", "v"}},
           {{"--nope", "plan"}, "plan", {"--nope"}},
           {{"--addr"}, "", {"--addr"}},
           {{"--", "plan"}, "plan", {"--"}},
           {{"", "x"}, "", {"x"}},
           {{}, "", {}},
       }) {
    // The splitter knows which flags take a value. "--log-level debug plan" makes plan the
    // command, and "--demo plan" does too because demo is boolean. "-addr=:1" carries its own
    // value. An unknown "--nope" is assumed to take no value. A bad "---addr" or a value-less
    // trailing "--addr" yields no command. "--" stays among the options. A leading "" is taken as
    // the command and removed. Only the first positional is taken, so "plan apply" leaves apply as
    // an option.
    SplitArgs s = splitSubcommand(c.args);
    EXPECT_EQ(s.command, c.command) << join(c.args, " ");
    EXPECT_EQ(s.options, c.options) << join(c.args, " ");
  }
}

TEST(RegisterFlags, OutcomesOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    std::string command;
    std::string firstLine;  // of the output, when the process is to end
  };
  // A second positional is rejected, and the output names that word.
  const std::string unexpected = "quillbrace: unexpected argument \"apply\"";
  for (const auto& c : std::vector<Case>{
           {{}, std::nullopt, "", ""},
           {{"--log-level", "debug", "plan", "--file", "x.yaml"}, std::nullopt, "plan", ""},
           {{"--demo", "plan"}, std::nullopt, "plan", ""},
           {{"Plan"}, std::nullopt, "Plan", ""},
           {{"--", "plan"}, std::nullopt, "plan", ""},
           {{"-h"}, 0, "", "Usage of quillbrace-agent:"},
           {{"-help"}, 0, "", "Usage of quillbrace-agent:"},
           {{"--help"}, 0, "", "Usage of quillbrace-agent:"},
           {{"--demo", "plan", "-h"}, 0, "", "Usage of quillbrace-agent:"},
           {{"plan", "apply"}, 2, "", unexpected},
           {{"-"}, 2, "", "quillbrace: unexpected argument \"-\""},
           {{"--addr"}, 2, "", "flag needs an argument: -addr"},
           {{"--nope"}, 2, "", "flag provided but not defined: -nope"},
           {{"---addr", "x"}, 2, "", "bad flag syntax: ---addr"},
           {{"-=x"}, 2, "", "bad flag syntax: -=x"},
           {{"--demo=maybe"}, 2, "", "invalid boolean value \"maybe\" for -demo: parse error"},
           {{"--demo="}, 2, "", "invalid boolean value \"\" for -demo: parse error"},
           {{"--reconcile-interval", "90"}, 2, "", "invalid value \"90\" for flag -reconcile-interval: parse error"},
           {{"--confirm-minutes=ten"}, 2, "", "invalid value \"ten\" for flag -confirm-minutes: parse error"},
           {{"--confirm-minutes=9223372036854775808"},
            2,
            "",
            "invalid value \"9223372036854775808\" for flag -confirm-minutes: value out of range"},
       }) {
    // nullopt means start-up continues, 0 means help was printed, and 2 means a usage error.
    // "Plan" passes here because command names are only checked later, at start-up. "-h" wins even
    // after a command. A lone "-" counts as an argument. "90" lacks a duration unit.
    // 9223372036854775808 is one past INT64_MAX, so it reports out of range rather than a parse
    // error.
    RegisterResult r = registerFlags(c.args, envOf({}));
    std::string what = join(c.args, " ");
    EXPECT_EQ(r.exitStatus, c.exit) << what;
    if (c.exit) {
      // Only the first line of the output is compared. The full texts are checked in the next
      // test.
      EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.firstLine) << what;
    } else {
      EXPECT_EQ(r.command, c.command) << what;
    }
  }
}

TEST(RegisterFlags, ParseErrorsAndLeftoversCarryTheirTexts) {
  RegisterResult err = registerFlags({"--addr"}, envOf({}));
  // A flag error is followed directly by the full listing for default Options.
  EXPECT_EQ(err.output, "flag needs an argument: -addr\n" + helpListing(Options{}));

  RegisterResult left = registerFlags({"plan", "apply"}, envOf({}));
  // A leftover argument gets a blank line, then the short usage text with a newline appended,
  // since usageText has no trailing newline.
  EXPECT_EQ(left.output, "quillbrace: unexpected argument \"apply\"\n\n" + usageText() + "\n");
}

TEST(RegisterFlags, ValuesReachTheOptions) {
  RegisterResult r = registerFlags({"-api-url=http://127.0.0.1:9", "--demo", "--reconcile-interval", "1m30s",
                                    "-confirm-minutes", "0x10", "--oidc-provision=F", "--tls-self-signed=1",
                                    "--reconcile-delay=500ms", "--addr", "127.0.0.1:1", "--addr=127.0.0.1:2"},
                                   envOf({}));
  // Streaming the output shows the parser's message if parsing unexpectedly stops.
  ASSERT_FALSE(r.exitStatus) << r.output;
  const Options& o = r.options;
  EXPECT_EQ(o.apiURL, "http://127.0.0.1:9");
  EXPECT_TRUE(o.demo);
  // "1m30s" becomes 90 seconds, "0x10" becomes 16, "F" reads as false and "1" as true.
  EXPECT_EQ(o.reconcileInterval, std::chrono::seconds(90));
  EXPECT_EQ(o.reconcileDelay, std::chrono::milliseconds(500));
  EXPECT_EQ(o.confirmMinutes, 16);
  EXPECT_FALSE(o.oidcProvision);
  EXPECT_TRUE(o.tlsSelfSigned);
  EXPECT_EQ(o.addr, "127.0.0.1:2");  // the last one wins
  // Flags not given keep their defaults, as dataDir and reconcileConfirm show.
  EXPECT_EQ(o.dataDir, "/config/quillbrace");
  EXPECT_EQ(o.reconcileConfirm, 2);
}

TEST(RegisterFlags, EnvironmentSeedsDefaultsAndTheCommandLineWins) {
  Env env{{"VYOS_API_KEY", "env-key"},
          {"QUILLBRACE_ADMIN_TOKEN", "env-token"},
          {"QUILLBRACE_INITIAL_PASSWORD", "env-pass"},
          {"QUILLBRACE_OIDC_ISSUER", "https://idp.example/application/o/quillbrace/"},
          {"QUILLBRACE_OIDC_CLIENT_ID", "env-client"},
          {"QUILLBRACE_OIDC_SECRET", "env-secret"}};
  // With no arguments, every option listed is filled from the environment.
  RegisterResult seeded = registerFlags({}, envOf(env));
  ASSERT_FALSE(seeded.exitStatus);
  const Options& o = seeded.options;
  EXPECT_EQ(o.apiKey, "env-key");
  EXPECT_EQ(o.adminToken, "env-token");
  EXPECT_EQ(o.initialAdminPassword, "env-pass");
  EXPECT_EQ(o.oidcIssuer, "https://idp.example/application/o/quillbrace/");
  EXPECT_EQ(o.oidcClientID, "env-client");
  EXPECT_EQ(o.oidcClientSecret, "env-secret");

  // A flag given on the command line replaces the environment value.
  RegisterResult flagged = registerFlags({"--api-key", "flag-key"}, envOf(env));
  ASSERT_FALSE(flagged.exitStatus);
  EXPECT_EQ(flagged.options.apiKey, "flag-key");

  // The listing shows the seeded text defaults, never a secret.
  RegisterResult help = registerFlags({"-h"}, envOf(env));
  // The environment value shows up as the listed default for the client id. Secret options never
  // print their seeded values.
  EXPECT_THAT(help.output, HasSubstr("OIDC client id (default \"env-client\")\n"));
  for (const char* secret : {"env-key", "env-token", "env-pass", "env-secret"})
    EXPECT_THAT(help.output, Not(HasSubstr(secret)));
}

TEST(BoolAndIntTexts, AcceptTheGoForms) {
  // Exactly these spellings are accepted. Mixed case such as "tRUE" is rejected, as are "yes",
  // "on" and "2".
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBoolText(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBoolText(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "on", "2"}) EXPECT_EQ(parseBoolText(bad), std::nullopt) << bad;

  struct Case {
    std::string in;
    std::variant<int64_t, std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"0", int64_t{0}},
           {"42", int64_t{42}},
           {"-7", int64_t{-7}},
           {"+7", int64_t{7}},
           {"0x1F", int64_t{31}},
           {"010", int64_t{8}},
           {"0o17", int64_t{15}},
           {"0b101", int64_t{5}},
           {"1_000", int64_t{1000}},
           {"0x_1f", int64_t{31}},
           {"-9223372036854775808", INT64_MIN},
           {"9223372036854775807", INT64_MAX},
           {"9223372036854775808", std::string("value out of range")},
           {"", std::string("parse error")},
           {"-", std::string("parse error")},
           {"08", std::string("parse error")},
           {"0x", std::string("parse error")},
           {"1__0", std::string("parse error")},
           {"_1", std::string("parse error")},
           {"1_", std::string("parse error")},
           {"1.5", std::string("parse error")},
           {" 1", std::string("parse error")},
       }) {
    using Want = std::variant<int64_t, std::string>;
    auto got = parseIntText(c.in);
    // Folding both outcomes into one variant lets a single comparison check either the value or
    // the error text. Prefixes 0x, 0o and 0b pick a base, and a bare leading 0 means octal, so
    // "08" fails. An underscore may only sit between digits or right after a prefix. A sign is
    // allowed, but spaces are not.
    EXPECT_EQ(got.ok() ? Want(*got) : Want(got.error()), c.want) << c.in;
  }
}

TEST(HelpListing, FollowsTheListingForm) {
  // Each entry is two spaces, the dash and name, and a type word where the flag is not boolean,
  // then a newline, four spaces and a tab before the text. Zero defaults are omitted and durations
  // print as "1m0s".
  std::string h = helpListing(Options{});
  for (const char* entry : {
           "  -addr string\n    \tlisten address (default \"127.0.0.1:8090\")\n",
           "  -demo\n    \tstart without VyOS credentials: every router read fails until --api-url/--api-key "
           "are given\n",
           "  -oidc-provision\n    \tcreate a local account on first SSO login for an unknown identity (default "
           "true)\n",
           "  -reconcile-interval duration\n    \thow often the loop re-diffs (10s floor) (default 1m0s)\n",
           "  -reconcile-delay duration\n    \thow long the loop waits after start, so boot can settle (default "
           "15s)\n",
           "  -reconcile-confirm int\n    \tcommit-confirm minutes the loop uses in commit mode (default 2)\n",
           "  -confirm-minutes int\n    \tcommit-confirm window for --commit\n",
           "  -api-key string\n    \tVyOS API key (prefer --api-key-file)\n",
           "  -oidc-scopes string\n    \tscopes to request (space-separated) (default \"openid profile email "
           "groups\")\n",
       }) {
    EXPECT_THAT(h, HasSubstr(entry));
  }

  // Every option once, in alphabetical order.
  std::vector<std::string> listed;
  // The first field of each "  -" line, minus its dash, is a flag name.
  for (const auto& line : split(h, "\n"))
    if (hasPrefix(line, "  -")) listed.push_back(fields(line)[0].substr(1));
  std::vector<std::string> names;
  for (const auto& f : flagTable()) names.push_back(f.name);
  // The flag table holds 49 entries.
  EXPECT_EQ(names.size(), 49u);
  std::sort(names.begin(), names.end());
  // Equality with the sorted table proves every flag is listed exactly once and in alphabetical
  // order.
  EXPECT_EQ(listed, names);
  EXPECT_EQ(listed.front(), "addr");
  // Shows that a name sorts before a longer name it prefixes: "api-key" comes before
  // "api-key-file".
  EXPECT_EQ(std::vector<std::string>(listed.begin() + 4, listed.begin() + 9),
            (std::vector<std::string>{"api-ca-file", "api-insecure-skip-verify", "api-key", "api-key-file",
                                      "api-url"}));
}

TEST(UsageText, IsTheSevenLines) {
  // The text has no trailing newline. Callers add one, as the leftover-argument output shows.
  EXPECT_EQ(usageText(),
            "usage: quillbrace-agent [flags] [command]\n"
            "\n"
            "commands:\n"
            "  plan     print the set/delete commands that would bring the router to the desired file (exit 2 if "
            "any)\n"
            "  apply    stage them in a running agent (--agent-url), or commit with --commit --confirm-minutes N\n"
            "\n"
            "run 'quillbrace-agent --help' for the full flag list");
}

class SecretFiles : public ::testing::Test {
 protected:
  // chmod after writing sets the exact mode asked for, whatever the umask applied at creation.
  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    std::string p = dir / name;
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  qbtest::ScratchDir dir;
};

TEST_F(SecretFiles, ModesAreChecked) {
  struct Case {
    mode_t mode;
    std::optional<std::string> err;
  };
  // Any group or other permission bit is refused, so 640, 604 and 644 fail while 600 and 400 pass.
  for (const auto& c : std::vector<Case>{
           {0640, "is mode 640; it must not be readable by group or other (chmod 600)"},
           {0604, "is mode 604;"},
           {0644, "is mode 644;"},
           {0600, std::nullopt},
           {0400, std::nullopt},
       }) {
    Options o;
    o.apiKeyFile = write("key", "secret-key\n", c.mode);
    Status err = loadSecretFiles(o);
    if (c.err) {
      ASSERT_FALSE(err.ok()) << c.mode;
      // The message starts with the flag and the path in parentheses, then "is " and the mode.
      EXPECT_THAT(err.error(), StartsWith("api-key-file (" + o.apiKeyFile + ") " + c.err->substr(0, 3)));
      EXPECT_THAT(err.error(), HasSubstr(*c.err));
      // On refusal the option keeps its earlier, here empty, value.
      EXPECT_EQ(o.apiKey, "");
    } else {
      EXPECT_TRUE(err.ok()) << err.error();
      EXPECT_EQ(o.apiKey, "secret-key");
    }
  }
}

TEST_F(SecretFiles, FileWinsBlankFileKeepsTheValue) {
  Options o;
  o.apiKey = "from-env-or-flag";
  // Content is trimmed of surrounding whitespace. A file holding only whitespace leaves the
  // earlier value in place, while any other content replaces it.
  o.apiKeyFile = write("blank", " \n\t\n", 0600);
  o.adminToken = "tok";
  o.adminTokenFile = write("token", "  file-token  \n", 0600);
  ASSERT_TRUE(loadSecretFiles(o).ok());
  EXPECT_EQ(o.apiKey, "from-env-or-flag");
  EXPECT_EQ(o.adminToken, "file-token");
}

TEST_F(SecretFiles, MissingFiles) {
  {
    Options o;
    o.apiKeyFile = dir / "nope";
    Status err = loadSecretFiles(o);
    ASSERT_FALSE(err.ok());
    // A missing API key file is an error, worded like a failed stat.
    EXPECT_EQ(err.error(), "api-key-file: stat " + o.apiKeyFile + ": no such file or directory");
  }
  struct Row {
    std::string Options::*file;
    const char* flag;
  };
  // A member pointer lets one loop set each optional secret file in turn. Each missing file is
  // only warned about, and loading succeeds.
  for (const auto& row : std::vector<Row>{{&Options::adminTokenFile, "admin-token-file"},
                                          {&Options::initialAdminPasswordFile, "initial-admin-password-file"},
                                          {&Options::oidcClientSecretFile, "oidc-client-secret-file"}}) {
    qb::testing::LogCapture cap;
    Options o;
    o.*row.file = dir / "missing";
    EXPECT_TRUE(loadSecretFiles(o).ok());
    EXPECT_THAT(cap.text(), HasSubstr("level=WARN msg=\"secret file is missing; continuing without it\" flag=" +
                                      std::string(row.flag) + " path=" + o.*row.file + "\n"));
  }
  // The first failure stops the walk.
  {
    qb::testing::LogCapture cap;
    Options o;
    o.apiKeyFile = write("open", "k", 0644);
    o.adminTokenFile = dir / "missing";
    // The mode failure returns before the missing token file is reached, so no warning is logged.
    EXPECT_FALSE(loadSecretFiles(o).ok());
    EXPECT_EQ(cap.text(), "");
  }
}

TEST(IsLoopback, Table) {
  struct Case {
    const char* addr;
    bool want;
  };
  // A port is required. Any address in 127.x.x.x counts, as do [::1], the IPv4-mapped loopback and
  // lowercase "localhost" only. Unspecified addresses, an empty host, zero-padded octets and
  // unbracketed IPv6 do not count.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:8090", true},
           {"127.8.9.1:80", true},
           {"[::1]:8090", true},
           {"localhost:8090", true},
           {"[::ffff:127.0.0.1]:80", true},
           {"0.0.0.0:8090", false},
           {":8090", false},
           {"LOCALHOST:8090", false},
           {"192.168.1.1:8090", false},
           {"8090", false},
           {"127.0.0.1", false},
           {"::1:8090", false},
           {"[::1]", false},
           {"[::]:8090", false},
           {"127.000.0.1:80", false},
       }) {
    EXPECT_EQ(isLoopback(c.addr), c.want) << c.addr;
  }
}

TEST(NewLogger, ReadsTheLevelText) {
  struct Case {
    const char* text;
    log::Level want;
  };
  // Level names ignore case and can take a signed offset. "info+2" gives 2 and "warn-1" gives 3,
  // which places Info at 0 and Warn at 4. Unknown names, an offset without digits, or a doubled
  // sign fall back to Info.
  for (const auto& c : std::vector<Case>{
           {"debug", log::Level::Debug},
           {"WARN", log::Level::Warn},
           {"warn", log::Level::Warn},
           {"Error", log::Level::Error},
           {"info+2", static_cast<log::Level>(2)},
           {"warn-1", static_cast<log::Level>(3)},
           {"verbose", log::Level::Info},
           {"warning", log::Level::Info},
           {"", log::Level::Info},
           {"info+", log::Level::Info},
           {"info+-2", log::Level::Info},
       }) {
    EXPECT_EQ(newLogger(c.text)->minLevel(), c.want) << c.text;
  }
}

TEST(NewLogger, RecordForm) {
  std::string line = log::Logger::format(std::chrono::system_clock::now(), log::Level::Warn, "a b",
                                         {{"k", "v"},
                                          {"empty", ""},
                                          {"eq", "a=b"},
                                          {"q", "say \"hi\""},
                                          {"bs", "c:\\dir"},
                                          {"del", "a\x7f"},
                                          {"nl", "a\nb"},
                                          {"d", std::chrono::seconds(60)},
                                          {"ok", true},
                                          {"n", 42},
                                          {"f", 1500.0},
                                          {"g", 1234567.0},
                                          {"h", 0.00001},
                                          {"i", 0.25}});
  EXPECT_THAT(line, StartsWith("time="));
  // A value is quoted when it is empty or contains a space, '=', a quote or a newline. A backslash
  // alone and DEL are left as they are. Durations print as "1m0s". Floats use the shortest form,
  // switching to an exponent for large and small values.
  EXPECT_THAT(line, HasSubstr(" level=WARN msg=\"a b\" k=v empty=\"\" eq=\"a=b\" q=\"say \\\"hi\\\"\" "
                              "bs=c:\\dir del=a\x7f nl=\"a\\nb\" d=1m0s ok=true n=42 f=1500 g=1.234567e+06 "
                              "h=1e-05 i=0.25\n"));
}

// ---- the start-up of the real program -------------------------------------

TEST(AgentStartup, ExitStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string contains;
  };
  const std::string usage = usageText();
  // These run the real binary, so command names are checked here. "Plan" is unknown even though
  // registerFlags accepted it. "/" is not taken as a usable API URL. A missing API key file stops
  // start-up with exit status 2 and an ERROR line.
  for (const auto& c : std::vector<Case>{
           {{"-h"}, 0, "Usage of quillbrace-agent:\n  -addr string\n"},
           {{"--help"}, 0, "  -api-url string\n"},
           {{"--demo", "Plan"}, 2, "quillbrace: unknown command \"Plan\"\n\n" + usage + "\n"},
           {{"plan", "apply"}, 2, "quillbrace: unexpected argument \"apply\"\n\n" + usage + "\n"},
           {{"--nope"}, 2, "flag provided but not defined: -nope\nUsage of quillbrace-agent:\n"},
           {{"--addr"}, 2, "flag needs an argument: -addr\n"},
           {{}, 2, "level=ERROR msg=\"either --demo or both --api-url and --api-key are required\"\n"},
           {{"--api-url", "/", "--api-key", "k"},
            2,
            "msg=\"either --demo or both --api-url and --api-key are required\""},
           {{"--api-key-file", "/nonexistent/key", "--demo"},
            2,
            "level=ERROR msg=\"cannot read secret file\" err=\"api-key-file: stat /nonexistent/key: no such file "
            "or directory\"\n"},
       }) {
    auto r = qbtest::runAgent(c.args);
    EXPECT_EQ(r.status, c.status) << join(c.args, " ") << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.contains)) << join(c.args, " ");
  }
}

TEST(AgentStartup, SingleSignOnLineAndLevels) {
  // A debug logger, the single sign-on line, then an early daemon failure
  // (key without certificate) so that nothing is started.
  auto r = qbtest::runAgent({"--demo", "--log-level", "DEBUG", "--oidc-client-id", "cid", "--oidc-client-secret", "s",
                             "--tls-key", "k"},
                            {{"QUILLBRACE_OIDC_ISSUER", "https://idp.example/application/o/quillbrace/"}});
  // --tls-key without --tls-cert ends start-up with exit status 2 before anything is served.
  EXPECT_EQ(r.status, 2) << r.err;
  // The sign-on line reaches stderr because the debug level lets INFO through. It also shows
  // provisioning and the default role.
  EXPECT_THAT(r.err, HasSubstr("level=INFO msg=\"single sign-on enabled\" "
                               "issuer=https://idp.example/application/o/quillbrace/ client_id=cid "
                               "redirect_uri=\"derived per request\" provision=true default_role=viewer\n"));
  EXPECT_THAT(r.err, HasSubstr("level=WARN msg=\"single sign-on derives its callback URL from each request's Host;"));

  auto quiet = qbtest::runAgent({"--demo", "--log-level", "error", "--oidc-issuer", "https://i", "--oidc-client-id",
                                 "c", "--oidc-client-secret", "s", "--tls-key", "k"});
  EXPECT_EQ(quiet.status, 2);
  // At error level the INFO line is suppressed, but the start-up error is still printed.
  EXPECT_THAT(quiet.err, Not(HasSubstr("single sign-on enabled")));
  EXPECT_THAT(quiet.err, HasSubstr("--tls-cert and --tls-key must be given together"));
}
