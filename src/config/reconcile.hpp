// The diff engine: compares a desired tree (config/desired.hpp) with the
// router's configuration tree and gives the set and delete operations that
// make the router hold what the document says, with warnings; plus the router
// read it compares against, the planning of a loaded document, and the two
// HTTP handlers that diff on request (POST /api/reconcile,
// GET /api/reconcile/file).
//
// Merge mode only adds and changes what the document declares; full mode
// also deletes what the router holds and the document leaves out. The engine
// is pure and thread-safe; an error stops the whole diff and comes with no
// operations. Keys are visited in ascending order; one key's operations stand
// together, a full-mode delete of a node comes before the sets under it, and
// at each level the deletes of undeclared router keys come last.
//
// The handlers run on worker threads (they call the router) and write no
// audit entry; each takes what it works on (staging area or data directory,
// router client).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.hpp"
#include "config/desired.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/vyos/staging.hpp"

namespace qb {

class VyOSClient;

// One diff operation: {"op": "set" or "delete", "path": words}, the shape of
// a staged operation.
using reconcileOp = StagedOp;

// The answer of a diff: {"ops", "count", "warnings"}, warnings left out when
// there are none.
struct ReconcileResult {
  std::vector<reconcileOp> ops;
  std::vector<std::string> warnings;
};
void to_json(ordered_json& j, const ReconcileResult& r);

// ---- value helpers -----------------------------------------------------------

// The command word of a value: a text unchanged, "true"/"false", a float
// without a fraction that fits 64 bits as its digits, another float in its
// shortest round-trip form (1.5, 1e-05, 1.2345675e+06), anything else as
// compact JSON ("null" for nothing).
std::string leafValue(const json& v);
// One leafValue per list entry; none for nothing; else the single value.
std::vector<std::string> leafValues(const json& v);
// The comparison text: "" for nothing, leafValue for texts, booleans and
// numbers, compact JSON for lists and maps.
std::string canonicalLeaf(const json& v);
bool sameLeaf(const json& a, const json& b);
// A list holding a null entry or a blank text entry.
bool emptyInList(const json& v);

// ---- the engine --------------------------------------------------------------

// The operations and warnings that bring current (the router's map at path)
// to desired, or the error that stops the diff. In full mode a delete under
// "service https" or "system login" adds a warning that says what it may cut.
Result<ReconcileResult> reconcile(const json& desired, const json& current, const std::vector<std::string>& path,
                                  bool full);

// The set operations and warnings for a desired subtree the router lacks.
Result<ReconcileResult> flattenDesired(const json& desired, const std::vector<std::string>& path);

// The operations of a multi-value node: sets of wanted words the router
// lacks, in full mode deletes of router words not wanted. A router map (a
// tag node) counts with its keys.
std::vector<reconcileOp> multiLeafOps(const std::vector<std::string>& path, const json& desired, const json& current,
                                      bool full);

// The router's whole configuration, read past the cache (the answer is
// stored as the cached whole-configuration entry).
Result<json> currentConfig(VyOSClient& client);

// currentConfig, then the diff of the document's tree from the empty path.
Result<ReconcileResult> plan(const desiredSpec& document, VyOSClient& client);

// The command lines of the operations, in order.
std::vector<std::string> renderOps(const std::vector<reconcileOp>& ops);

// ---- the desired-state file of a preview ------------------------------------

// The path inside the data directory that a requested name stands for, or the
// refusal. No name resolves outside the data directory, and a name holding a
// control character (a NUL included) is refused before any file is opened.
Result<std::string> resolveDesiredFile(const std::string& dataDir, const std::string& name);
// A ".yaml", ".yml" or ".json" name (any case) that does not begin with "state.".
bool allowedDesiredName(const std::string& path);

// ---- handlers (operator) -----------------------------------------------------

// POST /api/reconcile: {"desired_state", "apply", "full"}; previews the diff,
// or with "apply" stages the operations not staged yet.
void handleReconcile(StagingArea& area, VyOSClient& client, http::ResponseWriter& w, http::Request& r);

// GET /api/reconcile/file?file=NAME: a merge-mode preview of a document in
// the data directory ("agent.yaml" by default); never stages.
void handleReconcileFile(const std::string& dataDir, VyOSClient& client, http::ResponseWriter& w, http::Request& r);

}  // namespace qb
