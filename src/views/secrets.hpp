// Masking of the secrets that the router's configuration holds.
//
// The configuration carries the router's own API keys, login password
// hashes, WireGuard private keys, IPsec pre-shared secrets, RADIUS and other
// shared secrets, and container environment values. Anyone who can read the
// router's API key controls the router, so the views hand such values only to
// administrators: for every other caller each secret leaf's value becomes
// "********". The masking happens at answer time only; diffs, plans and the
// views' own logic read the configuration unmasked.
//
// Which leaves are secret is decided in one place (isSecretLeaf) from the
// leaf's absolute configuration path, the same for configuration trees,
// set-command text and the router's curly-brace configuration text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"
#include "core/base/json.hpp"

namespace qb::views {

// What a secret value is replaced with.
inline constexpr std::string_view kMaskedSecret = "********";

// True when the leaf at this absolute configuration path (node words down to
// the leaf's own name, tag values included, the value itself excluded) holds
// a secret.
bool isSecretLeaf(const std::vector<std::string>& path);

// The configuration tree that the router answered for base, with every
// secret leaf's value replaced (each element of a multi-value). The tree may
// be the subtree below base or wrapped in one member named after base's last
// word, as the router answers leaves and tag nodes; both readings are masked.
json maskConfigTree(json tree, const std::vector<std::string>& base);

// The router's "set ..." (and "delete ...") command lines, read line by line
// in the router's layout (a value in quotes to the end of its line, quotes
// inside it unescaped), with the value of every secret leaf replaced by
// '********' and every name below a tag node named by secrets by ********.
// A quote never spans lines: a line that does not read as one complete
// command is replaced whole by ******** (it may be the rest of a value).
std::string maskSetCommands(std::string_view text);

// The same for command lines as the agent renders them (renderOp, cliWord
// quoting): audit entries and staged views.
std::string maskCommandLine(std::string_view line);
std::vector<std::string> maskCommandLines(std::vector<std::string> lines);

// A configuration path (a staged operation's words, the value last) with
// every word that stands at a secret replaced.
std::vector<std::string> maskPathWords(std::vector<std::string> path);

// The router's curly-brace configuration text read at base, with the value
// of every secret leaf replaced; layout, comments and other values unchanged.
std::string maskConfigText(std::string_view text, const std::vector<std::string>& base);

// Whether the caller of the request may see secrets: administrators only.
bool callerSeesSecrets(const http::Request& r);

// The tree as the caller may see it: unchanged for administrators, masked
// for everyone else.
json configForCaller(const http::Request& r, json tree, const std::vector<std::string>& base);

}  // namespace qb::views
