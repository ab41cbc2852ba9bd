#include "core/vyos/reads.hpp"

#include "core/base/text.hpp"
#include "core/vyos/client.hpp"

namespace qb {

namespace {

ShowTextResult textOf(VyOSResult r) {
  if (r.err) return {std::string(), std::move(r.err)};
  if (r.failed()) return {std::string(), VyOSError{VyOSErrorKind::Router, r.failureText(), 0}};
  if (!r.res->Data.is_string()) return {};
  return {r.res->Data.get<std::string>(), std::nullopt};
}

json treeOf(VyOSResult r) {
  if (r.failed()) return nullptr;
  return std::move(r.res->Data);
}

}  // namespace

ShowTextResult showText(VyOSClient& client, const std::vector<std::string>& path) { return textOf(client.Show(path)); }

ShowTextResult showTextUncached(VyOSClient& client, const std::vector<std::string>& path) {
  return textOf(client.ShowUncached(path));
}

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
