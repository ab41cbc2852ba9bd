// The router double's configuration tree: the JSON form that /retrieve
// showConfig answers (objects for nodes, tag nodes keyed by their values, a
// string for a single value, a list for two or more values, {} for a valueless
// leaf), and the set/delete/show operations on it.
//
// There is no VyOS schema here: which nodes are tag nodes and which leaves take
// several values comes from a small table of well-known paths, and otherwise
// from the shape of what is already configured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qbtest::tree {

using Path = std::vector<std::string>;

// True when the node at `path` is a tag node (its children are tag values).
bool isTagNode(const Path& path);
// True when the leaf at `path` holds several values.
bool isMultiLeaf(const Path& path);
// True when the first word names a top-level node of the configuration.
bool isKnownTopLevel(const std::string& word);

// The router's text for a path that is not valid: the words before `bad` are
// shown plain, `bad` in brackets.
std::string invalidPathText(const Path& words, size_t bad, const std::string& action);

// Applies "set" of the words (path plus value). Returns an error text when the
// path cannot be set.
std::optional<std::string> set(nlohmann::json& root, const Path& words);
// Applies "delete". With `strict`, deleting something absent fails.
std::optional<std::string> remove(nlohmann::json& root, const Path& words, bool strict);

// Node lookups. `find` returns the node at the path, or null when absent.
const nlohmann::json* find(const nlohmann::json& root, const Path& path);
// True when the path names a node, a leaf, or one value of a leaf.
bool exists(const nlohmann::json& root, const Path& path);

struct ShowResult {
  nlohmann::json data;  // the answer when error is empty
  std::string error;    // the router's error text
  Path base;            // path of the node the data's top level sits under
};
// What /retrieve showConfig answers for a path.
ShowResult showConfig(const nlohmann::json& root, const Path& path);

// Renderings. `base` is the path of the node that `tree` is the content of.
std::string renderSetCommands(const nlohmann::json& tree, const Path& base = {});
std::string renderCurly(const nlohmann::json& tree, const Path& base = {});
// Parses the curly-brace form; throws std::runtime_error with a message.
nlohmann::json parseCurly(const std::string& text);

// Merges `add` into `into` (load with merge). With `destructive`, values of
// `add` replace existing leaves; otherwise multi-value leaves are joined.
void merge(nlohmann::json& into, const nlohmann::json& add, bool destructive, const Path& base = {});

}  // namespace qbtest::tree
