#include "core/vyos/staging.hpp"

#include <unordered_set>

namespace qb {

namespace {
bool stageable(const StagedOp& o) { return o.op == "set" || o.op == "delete"; }
}  // namespace

std::string StagedOp::String() const { return renderOp(op, path); }

void to_json(ordered_json& j, const StagedOp& o) { j = ordered_json{{"op", o.op}, {"path", o.path}}; }
void to_json(json& j, const StagedOp& o) { j = json{{"op", o.op}, {"path", o.path}}; }

std::string cliWord(const std::string& word) {
  if (word.empty()) return "''";
  // The router's command line is a shell: a word holding a blank, a quote
  // or a character the shell acts on is quoted, so that a pasted line does
  // only what it shows.
  static constexpr std::string_view kQuoted = " \t'\"$`\\;|&<>(){}*?[]!#~";
  if (word.find_first_of(kQuoted) == std::string::npos) return word;
  if (word.find('\'') == std::string::npos) return "'" + word + "'";
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string renderPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += ' ';
    out += cliWord(path[i]);
  }
  return out;
}

std::string renderOp(const std::string& op, const std::vector<std::string>& path) {
  return (op == "delete" ? "delete " : "set ") + renderPath(path);
}

void StagingArea::Add(const std::vector<StagedOp>& ops) {
  MutexLock lock(mu_);
  for (const auto& o : ops)
    if (stageable(o)) ops_.push_back(o);
}

size_t StagingArea::AddIfAbsent(const std::vector<StagedOp>& ops) {
  MutexLock lock(mu_);
  std::unordered_set<std::string> seen;
  for (const auto& o : ops_) seen.insert(o.String());
  size_t added = 0;
  for (const auto& o : ops) {
    if (!stageable(o)) continue;
    if (!seen.insert(o.String()).second) continue;
    ops_.push_back(o);
    ++added;
  }
  return added;
}

std::vector<StagedOp> StagingArea::Get() const {
  MutexLock lock(mu_);
  return ops_;
}

size_t StagingArea::Count() const {
  MutexLock lock(mu_);
  return ops_.size();
}

bool StagingArea::RemoveAt(long long index) {
  MutexLock lock(mu_);
  if (index < 0 || index >= static_cast<long long>(ops_.size())) return false;
  ops_.erase(ops_.begin() + index);
  return true;
}

void StagingArea::Clear() {
  MutexLock lock(mu_);
  ops_.clear();
}

void StagingArea::RemoveSent(const std::vector<StagedOp>& sent) {
  MutexLock lock(mu_);
  // The sent ops were a copy of the list's head at the time; ops removed or
  // staged meanwhile are matched one by one from the oldest.
  for (const auto& s : sent) {
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if (*it == s) {
        ops_.erase(it);
        break;
      }
    }
  }
}

std::vector<ordered_json> configurePayload(const std::vector<StagedOp>& ops) {
  std::vector<ordered_json> out;
  for (const auto& o : ops) {
    if (!stageable(o)) continue;
    out.push_back(ordered_json{{"op", o.op}, {"path", o.path}});
  }
  return out;
}

std::vector<ordered_json> StagingArea::ToConfigurePayload() const { return configurePayload(Get()); }

std::vector<std::string> StagingArea::RenderCLI() const {
  std::vector<std::string> out;
  for (const auto& o : Get()) out.push_back(o.String());
  return out;
}

}  // namespace qb
