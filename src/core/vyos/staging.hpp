// The staging area: configuration operations collected in memory until a
// commit sends them to the router, and the one-line command form of an
// operation used wherever operations are shown, audited or compared.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/thread_annotations.hpp"

namespace qb {

struct StagedOp {
  std::string op;                 // "set" or "delete"
  std::vector<std::string> path;  // configuration path, the value (if any) last

  std::string String() const;
  bool operator==(const StagedOp&) const = default;
};

void to_json(ordered_json& j, const StagedOp& o);
void to_json(json& j, const StagedOp& o);

// "set a b" / "delete a b"; any op word other than "delete" renders as "set".
std::string renderOp(const std::string& op, const std::vector<std::string>& path);
std::string renderPath(const std::vector<std::string>& path);
// A word as the router's command line takes it: quoted when it is empty or
// holds a blank, a tab, a quote, a backslash or one of the shell's
// metacharacters $ ` ; | & < > ( ) { } * ? [ ] ! # ~.
std::string cliWord(const std::string& word);

// The operation list a commit sends for these ops: {"op", "path"} per "set"
// or "delete" op, in order.
std::vector<ordered_json> configurePayload(const std::vector<StagedOp>& ops);

class StagingArea {
 public:
  // Appends every "set" or "delete" op in order (duplicates too); others are skipped.
  void Add(const std::vector<StagedOp>& ops);
  // Appends the "set"/"delete" ops whose command line is not staged yet;
  // returns how many were added.
  size_t AddIfAbsent(const std::vector<StagedOp>& ops);
  std::vector<StagedOp> Get() const;
  size_t Count() const;
  bool RemoveAt(long long index);
  void Clear();
  // Removes the given ops (a commit's payload) once each, oldest first,
  // keeping anything staged after them.
  void RemoveSent(const std::vector<StagedOp>& sent);
  // The operation list a commit sends: {"op", "path"} per staged op.
  std::vector<ordered_json> ToConfigurePayload() const;
  std::vector<std::string> RenderCLI() const;

  // Held by every commit of this area's operations, from taking the copy
  // until the sent operations are removed from it, so that its commits run
  // one at a time and no operation is sent twice. A plain std::mutex: it
  // guards no field, only the order of the area's commits on the router.
  std::mutex& commitLock() { return commitMu_; }

 private:
  mutable Mutex mu_;
  std::vector<StagedOp> ops_ QB_GUARDED_BY(mu_);
  std::mutex commitMu_;
};

}  // namespace qb
