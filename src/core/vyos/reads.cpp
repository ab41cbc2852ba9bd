#include "core/vyos/reads.hpp"

#include "core/base/text.hpp"
#include "core/vyos/client.hpp"

namespace qb {

namespace {

ShowTextResult textOf(VyOSResult r) {
  if (r.err) return {std::string(), std::move(r.err)};
  if (!r.succeeded()) return {std::string(), VyOSError{VyOSErrorKind::Router, r.failureText(), 0}};
  if (!r.res->Data.is_string()) return {};
  return {r.res->Data.get<std::string>(), std::nullopt};
}

const std::shared_ptr<const std::string>& emptyText() {
  static const auto none = std::make_shared<const std::string>();
  return none;
}

json treeOf(VyOSResult r) {
  if (!r.succeeded()) return nullptr;
  return std::move(r.res->Data);
}

}  // namespace

ShowTextResult showText(VyOSClient& client, const std::vector<std::string>& path) { return textOf(client.Show(path)); }

ShowTextResult showTextUncached(VyOSClient& client, const std::vector<std::string>& path) {
  return textOf(client.ShowUncached(path));
}

SharedTextResult showTextShared(VyOSClient& client, const std::vector<std::string>& path) {
  SharedResult r = client.ShowShared(path);
  if (r.err) return {emptyText(), std::move(r.err), nullptr};
  if (!r.succeeded()) return {emptyText(), VyOSError{VyOSErrorKind::Router, r.failureText(), 0}, r.res};
  if (!r.res->Data.is_string()) return {emptyText(), std::nullopt, r.res};
  // The text lives inside the shared answer: the pointer holds the answer.
  return {std::shared_ptr<const std::string>(r.res, &r.res->Data.get_ref<const std::string&>()), std::nullopt, r.res};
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
