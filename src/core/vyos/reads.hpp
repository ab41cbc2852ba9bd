// The small read functions through which the views read a router, and the
// fixed-text error type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/vyos/cache.hpp"
#include "core/vyos/response.hpp"

namespace qb {

class VyOSClient;

// An error whose message is a fixed text. Two such errors are equal when
// their texts are: a caller tells one apart by comparing it with the value it
// was made from (kInterfacesConfigUnavailable, say), never by parsing a text.
struct errString {
  std::string text;

  const std::string& Error() const { return text; }
  friend bool operator==(const errString&, const errString&) = default;
};

struct ShowTextResult {
  std::string text;
  // A transport failure as the client gave it, or (kind Router) the router's
  // error message.
  std::optional<VyOSError> err;

  bool ok() const { return !err.has_value(); }
};

// The op-mode text of the path, through the read cache. Data that is not text
// gives the empty text and no error.
ShowTextResult showText(VyOSClient& client, const std::vector<std::string>& path);
// The same read past the cache, for callers that act on what they read.
ShowTextResult showTextUncached(VyOSClient& client, const std::vector<std::string>& path);

// showText for readers of long texts: the text as the read cache holds it,
// shared and never copied. answer is the cached answer it belongs to (null
// when the read gave none).
struct SharedTextResult {
  std::shared_ptr<const std::string> text;  // never null; the empty text on failure
  std::optional<VyOSError> err;
  SharedResponse answer;

  bool ok() const { return !err.has_value(); }
};
SharedTextResult showTextShared(VyOSClient& client, const std::vector<std::string>& path);

// Records made from the op-mode text of the path (make: shared text ->
// std::shared_ptr<const T>), kept beside the cached answer while it is the
// cache's, so that every reader of one answer shares one parse.
template <class T>
struct ShowRecordsResult {
  std::shared_ptr<const T> records;  // null on failure
  std::optional<VyOSError> err;

  bool ok() const { return !err.has_value(); }
};
// The read cache of the client and the key of an op-mode path (for showRecords).
readCache& clientCache(VyOSClient& client);
std::string showKey(const std::vector<std::string>& path);

template <class T, class Make>
ShowRecordsResult<T> showRecords(VyOSClient& client, const std::vector<std::string>& path, Make make) {
  SharedTextResult t = showTextShared(client, path);
  if (!t.ok()) return {nullptr, std::move(t.err)};
  auto build = [&] { return std::shared_ptr<const T>(make(t.text)); };
  if (!t.answer) return {build(), std::nullopt};
  return {clientCache(client).records<T>(showKey(path), t.answer, build), std::nullopt};
}

// The configuration subtree of the path, through the read cache; null on an
// error, a missing answer or an answer carrying the router's error.
json configOf(VyOSClient& client, const std::vector<std::string>& path);
// The same read past the cache (the answer still refreshes it).
json configOfUncached(VyOSClient& client, const std::vector<std::string>& path);

// The children of a tag node (path of at least one word), whether or not the
// router wraps them in a member named after the last path word; null unless
// the answer is an object.
json configTag(VyOSClient& client, const std::vector<std::string>& path);

// Keeps the lines of a "show configuration commands" text that set the path
// or something below it (every "set" line for the empty path), joined by
// line feeds.
std::string filterSetCommands(std::string_view text, const std::vector<std::string>& path);

}  // namespace qb
