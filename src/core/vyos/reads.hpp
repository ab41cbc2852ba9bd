// The small read functions through which the views read a router, and the
// fixed-text error type. Every op-mode reader returns a RouterReply
// (response.hpp); the tree readers (configOf, configTag) return the tree
// alone, null on any failure. Any thread may call them; a read that must ask
// the router blocks, and where blocking is forbidden it hands off as the read
// cache says (cache.hpp).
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

// The op-mode text of the path, through the read cache: the text of an
// answer with success (the empty text when its data is not text), else the
// empty text with the call's outcome and failure text, the router's refusal
// (outcome Refused, its error text as the failure text) included.
RouterReply<std::string> showText(VyOSClient& client, const std::vector<std::string>& path);
// The same read past the cache, for callers that act on what they read.
RouterReply<std::string> showTextUncached(VyOSClient& client, const std::vector<std::string>& path);

// An op-mode text as the read cache holds it: never null.
using SharedText = std::shared_ptr<const std::string>;

// showText for readers of long texts: the text as the read cache holds it,
// shared and never copied; the empty text on failure.
RouterReply<SharedText> showTextShared(VyOSClient& client, const std::vector<std::string>& path);
// The op-mode answer of the path as the read cache holds it (for showRecords).
RouterReply<SharedResponse> showAnswerShared(VyOSClient& client, const std::vector<std::string>& path);
// The text inside a shared answer, holding the answer; the empty text when
// its data is not text (or there is no answer).
SharedText answerText(const SharedResponse& answer);

// The read cache of the client and the key of an op-mode path (for showRecords).
readCache& clientCache(VyOSClient& client);
std::string showKey(const std::vector<std::string>& path);

// Records made from the op-mode text of the path (make: SharedText ->
// std::shared_ptr<const T>), kept beside the cached answer while it is the
// cache's, so that every reader of one answer shares one parse. Null records
// unless the read succeeded; the reply's outcome is the read's.
template <class T, class Make>
RouterReply<std::shared_ptr<const T>> showRecords(VyOSClient& client, const std::vector<std::string>& path, Make make) {
  RouterReply<SharedResponse> r = showAnswerShared(client, path);
  if (!r.ok()) return r.carrying(std::shared_ptr<const T>());
  auto build = [&] { return std::shared_ptr<const T>(make(answerText(r.value()))); };
  return r.carrying(clientCache(client).records<T>(showKey(path), r.value(), build));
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
