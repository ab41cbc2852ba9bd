// Desired-state documents: the YAML or JSON text that says which
// configuration nodes the router should hold, read into a desired tree.
//
// A desired tree is a JSON object (qb::json, keys ascending) whose values are
//   null     a valueless node, switched on by being there;
//   string   a single value, exactly as written (YAML scalars are never
//            converted: 1500, yes and 0x10 stay texts);
//   number   a single value, always a 64-bit float (JSON documents only);
//   boolean  a single value (JSON documents only);
//   array    a multi-value node, entries in document order;
//   object   a node with children.
//
// The reader is pure and thread-safe. It refuses, with a text naming the
// line (YAML) or the dotted path, what the diff engine could not turn into
// router commands: no keys, blank values, blank keys, control characters,
// YAML constructs without a tree meaning. Its limits hold for any input:
// kDesiredMaxBytes of text, kDesiredMaxDepth levels of nesting, and
// kDesiredMaxAliasNodes nodes produced through YAML aliases in one document
// (so a kilobyte "billion laughs" document is refused at once, in bounded time
// and memory). Errors follow the house rule: a Status, or a Result with the value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"

namespace qb {

inline constexpr size_t kDesiredMaxBytes = 16u << 20;    // 16 MiB of document text
inline constexpr int kDesiredMaxDepth = 64;              // nested maps and lists
inline constexpr size_t kDesiredMaxAliasNodes = 100000;  // nodes copied through aliases

// The refusal of a blank text value (after its dotted path and ": ").
inline constexpr std::string_view kBlankValueText =
    "an empty value is not something VyOS can set — give it a value, or drop the key (a key with nothing "
    "after the colon switches a node on)";

// One loaded document: the file it came from, the diff mode (set by the
// caller) and the desired tree.
struct desiredSpec {
  std::string Path;
  bool Full = false;
  json Root = json::object();
};

// Reads a whole document (JSON when it starts with "{" or "[", else YAML)
// into a tree. Only the first YAML document counts.
Result<json> parseDesiredDoc(std::string_view text);

// The YAML road alone: the tree of the first document (an empty object for a
// document without content), or the reader's or the conversion's fault.
Result<json> decodeYAMLTree(std::string_view text);

// The JSON road: the text as a JSON object with every number turned into a
// 64-bit float, nesting capped at kDesiredMaxDepth. Also reads the desired
// tree of a request body.
Result<json> decodeJSONTree(std::string_view text);
// Any JSON value read the same way (numbers as floats, nesting capped).
Result<json> decodeJSONValue(std::string_view text);

// The dotted path of the first text under v that is empty after trimming
// white space (a blank list entry counts at the list's own path), or "".
std::string blankPath(const json& v, const std::vector<std::string>& path);
// Fails with "<dotted path>: <kBlankValueText>" for the first blank text.
Status validateBlank(const json& tree);

// The first key that is empty or only blanks, or key or text that holds a
// control character, under tree at path; a line feed or a NUL in a word
// would change what the router's command line says.
Status checkDesiredWords(const json& tree, const std::vector<std::string>& path = {});

// Reads and parses a file: a read error as the system words it, a parse
// error as "<path>: <error>".
Result<desiredSpec> loadDesiredFile(const std::string& path);

// Reads a whole file of at most kDesiredMaxBytes; a name holding a NUL byte
// is refused before anything is opened. Follows symbolic links: for the
// paths the operator gives on the command line.
Result<std::string> readDesiredFile(const std::string& path);

// readDesiredFile for a path that a request named: path must lie below the
// directory root, and it is opened one element at a time from root, so that
// no symbolic link below root is followed (root itself may be one). A link
// is refused as "open <path>: <element> <kDesiredLinkText>", naming the
// element inside root (nothing of its target is read or shown); so is
// anything but a regular file, which could block the reader (a FIFO) or
// never end (a device).
Result<std::string> readDesiredFileBelow(const std::string& root, const std::string& path);

// The refusal of a symbolic link, after "open <path>: <element> ".
inline constexpr std::string_view kDesiredLinkText =
    "is a symbolic link, which is not followed for a desired-state file named in a request";

// Path words joined by ".".
std::string dottedPath(const std::vector<std::string>& path);

}  // namespace qb
