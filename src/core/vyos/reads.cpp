/*
 * Thin read helpers that turn the client's cached, uncached and shared show answers into text,
 * shared text or a configuration tree. The op-mode readers pass the call's outcome and failure
 * text on through carrying and change only the value. Shared text points into the cached answer
 * instead of copying it. filterSetCommands works on text already read.
 */
#include "core/vyos/reads.hpp"

#include "core/base/text.hpp"
#include "core/vyos/client.hpp"

namespace qb {

namespace {

RouterReply<std::string> textOf(const RouterReply<vyosResponse>& r) {
  // A refused or failed reply, and a successful one whose data is an object or null, both give the
  // empty string; the outcome travels unchanged either way.
  if (!r.ok() || !r->Data.is_string()) return r.carrying(std::string());
  return r.carrying(r->Data.get<std::string>());
}

const SharedText& emptyText() {
  // One empty string built once and handed to every reader without text, so a SharedText is never
  // null.
  static const auto none = std::make_shared<const std::string>();
  return none;
}

json treeOf(RouterReply<vyosResponse> r) {
  if (!r.ok()) return nullptr;
  // The reply is taken by value so that its data can be moved out rather than copied.
  return std::move(r.value().Data);
}

}  // namespace

RouterReply<std::string> showText(VyOSClient& client, const std::vector<std::string>& path) {
  return textOf(client.Show(path));
}

RouterReply<std::string> showTextUncached(VyOSClient& client, const std::vector<std::string>& path) {
  return textOf(client.ShowUncached(path));
}

SharedText answerText(const SharedResponse& answer) {
  if (!answer || !answer->Data.is_string()) return emptyText();
  // The text lives inside the shared answer: the pointer holds the answer.
  return SharedText(answer, &answer->Data.get_ref<const std::string&>());
}

RouterReply<SharedResponse> showAnswerShared(VyOSClient& client, const std::vector<std::string>& path) {
  return client.ShowShared(path);
}

RouterReply<SharedText> showTextShared(VyOSClient& client, const std::vector<std::string>& path) {
  RouterReply<SharedResponse> r = client.ShowShared(path);
  return r.carrying(r.ok() ? answerText(r.value()) : emptyText());
}

readCache& clientCache(VyOSClient& client) { return client.cache(); }

std::string showKey(const std::vector<std::string>& path) { return cacheKey(kKindShow, path); }

json configOf(VyOSClient& client, const std::vector<std::string>& path) { return treeOf(client.ShowConfig(path)); }

json configOfUncached(VyOSClient& client, const std::vector<std::string>& path) {
  return treeOf(client.ShowConfigUncached(path));
}

json configTag(VyOSClient& client, const std::vector<std::string>& path) {
  json tree = configOf(client, path);
  if (!tree.is_object()) return nullptr;
  // For path interfaces ethernet, the answer {"ethernet": {"eth0": {...}}} becomes {"eth0":
  // {...}}. A lone member with another key, or one that is not an object, is returned whole.
  if (tree.size() == 1 && !path.empty()) {
    auto it = tree.begin();
    if (it.key() == path.back() && it.value().is_object()) return std::move(it.value());
  }
  return tree;
}

std::string filterSetCommands(std::string_view text, const std::vector<std::string>& path) {
  std::string prefix = "set " + join(path, " ");
  std::string out;
  bool first = true;
  for (std::string_view line : split(text, "\n")) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!hasPrefix(line, "set ")) continue;
    // The blank after the prefix keeps path "a b" from matching "set a bc", while "set a b" and
    // "set a b c" are both kept.
    bool keep = path.empty() || line == prefix ||
                (line.size() > prefix.size() && hasPrefix(line, prefix) && line[prefix.size()] == ' ');
    if (!keep) continue;
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

}  // namespace qb
