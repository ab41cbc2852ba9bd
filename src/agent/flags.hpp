// The command line: the option table with its environment seeds, the split
// of the one command word from the options, the option parser (one or two
// dashes, "=value" or the next argument, booleans without a value, "--" ends
// the options), the help listing, the usage text, the secret files, and the
// program entry that ties start-up together.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/log.hpp"
#include "core/base/net.hpp"
#include "core/vyos/client.hpp"
#include "core/options.hpp"

namespace qb {

enum class FlagKind { Text, Bool, Int, Duration };

// One option: its name (without dashes), the field of Options it fills, its
// help text, and the environment variable that seeds its default.
struct FlagDef {
  using Field = std::variant<std::string Options::*, bool Options::*, int64_t Options::*, Duration Options::*>;
  std::string name;
  Field field;
  std::string help;
  std::string env;      // empty: no environment seed
  bool secret = false;  // the help listing never shows its default

  FlagDef(std::string n, Field f, std::string h, std::string e = {}, bool s = false)
      : name(std::move(n)), field(f), help(std::move(h)), env(std::move(e)), secret(s) {}
  FlagKind kind() const;
};

// Every option in the order of definition.
const std::vector<FlagDef>& flagTable();
// The option of that name (without dashes); nullptr when there is none.
const FlagDef* findFlag(std::string_view name);

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup processEnv();

// Separates the command word from the options. The first argument that is
// not an option (an empty one counts) is the command word; every argument
// after it is passed on as an option argument unexamined. A value option
// written without "=" takes the next argument with it.
struct SplitArgs {
  std::string command;
  std::vector<std::string> options;
};
SplitArgs splitSubcommand(const std::vector<std::string>& args);

// The usage text (seven lines, no final newline).
const std::string& usageText();

// The help listing: a title line, then every option in alphabetical order,
// "  -name kind" and a tab-indented help line with its default.
// defaults holds the values the options had before parsing.
std::string helpListing(const Options& defaults);

// Result of parsing an option list over the starting values.
struct ParseResult {
  enum class Status { Ok, Help, Error };
  Status status = Status::Ok;
  std::string error;              // parser error text, with Status::Error
  std::vector<std::string> rest;  // arguments left after the options
  Options options;                // the starting values with the options parsed so far
};
ParseResult parseFlags(const std::vector<std::string>& args, Options start = {});

// Defines the options (defaults seeded from env), splits and parses args
// (the arguments after the program name) into the result's options. When
// exitStatus is set the process is to end at once with that status after
// writing output to standard error.
struct RegisterResult {
  std::string command;
  std::optional<int> exitStatus;
  std::string output;
  Options options;
};
RegisterResult registerFlags(const std::vector<std::string>& args, const EnvLookup& env);

// Go-style boolean and integer texts as the options accept them.
std::optional<bool> parseBoolText(std::string_view s);
// Decimal, or with a 0x, 0o, 0b or leading 0 prefix, underscores allowed
// between digits; the error is "parse error" or "value out of range".
Result<int64_t> parseIntText(std::string_view s);

// Builds the process logger at the level text ("debug", "WARN", "info+2";
// anything unreadable is info).
std::shared_ptr<log::Logger> newLogger(std::string_view level);

// Reads the secret files named by the -file options into their secret
// options of o (the caller's own values). Returns the error text of the
// first failure.
Status loadSecretFiles(Options& o);

// The program entry: start-up, then the daemon (or a subcommand). Returns
// the exit status. The second form runs the daemon with those settings.
struct DaemonSettings;
int agentMain(int argc, char** argv);
int agentMain(int argc, char** argv, const DaemonSettings& daemon);

}  // namespace qb
