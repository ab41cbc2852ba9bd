#include "config/handlers.hpp"
#include "core/http/body.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/http/httputil.hpp"
#include "core/base/json.hpp"
#include "core/vyos/staging.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "config/desired.hpp"
#include "identity/authhttp.hpp"
#include "views/secrets.hpp"

namespace qb {

namespace {

// Where the router keeps its archived configuration revisions.
constexpr std::string_view kArchiveDir = "/config/archive";

// ---- reading request bodies ----------------------------------------------
//
// Bodies are read the way the agent reads JSON everywhere: unknown members
// are ignored, a member name matches exactly or else without regard to ASCII
// case (the last such member winning), and null leaves a member unset.

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// A body that holds nothing but white space counts as no body.
bool noBody(std::string_view body) { return trimSpace(body).empty(); }

// Parses the whole body as one JSON value; false with the reader's fault.
bool parseBody(std::string_view body, json& out, std::string& fault) {
  auto doc = readJSONBody(body);
  if (!doc) {
    fault = doc.error();
    return false;
  }
  out = std::move(*doc);
  return true;
}

const json* member(const json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (asciiEqualFold(it.key(), name)) found = &it.value();
  return found;
}

// The body as an object; a JSON null reads as an empty one.
bool bodyObject(std::string_view body, json& obj, std::string& fault) {
  if (!parseBody(body, obj, fault)) return false;
  if (obj.is_null()) obj = json::object();
  if (!obj.is_object()) {
    fault = fmt::format("cannot unmarshal {} into an object", kindOf(obj));
    return false;
  }
  return true;
}

// An integer member; out stays empty when it is absent or null.
bool intMember(const json& obj, std::string_view name, std::optional<int64_t>& out,
               std::string& fault) {
  const json* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
    return true;
  }
  if (m->is_number_unsigned() &&
      m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(m->get<uint64_t>());
    return true;
  }
  if (m->is_number()) {
    fault = fmt::format("cannot unmarshal number {} into field {} of type integer", toJSON(*m), quote(name));
  } else {
    fault = fmt::format("cannot unmarshal {} into field {} of type integer", kindOf(*m), quote(name));
  }
  return false;
}

// A text member; out stays empty when it is absent or null.
bool stringMember(const json& obj, std::string_view name, std::optional<std::string>& out,
                  std::string& fault) {
  const json* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) {
    fault = fmt::format("cannot unmarshal {} into field {} of type string", kindOf(*m), quote(name));
    return false;
  }
  out = m->get<std::string>();
  return true;
}

// The body of POST /api/stage: a list of {"op", "path"} objects (null gives
// an empty list).
bool decodeStagedOps(std::string_view body, std::vector<StagedOp>& ops, std::string& fault) {
  json doc;
  if (!parseBody(body, doc, fault)) return false;
  if (doc.is_null()) return true;
  if (!doc.is_array()) {
    fault = fmt::format("cannot unmarshal {} into a list of operations", kindOf(doc));
    return false;
  }
  for (size_t i = 0; i < doc.size(); ++i) {
    const json& item = doc[i];
    StagedOp op;
    if (item.is_null()) {
      ops.push_back(std::move(op));
      continue;
    }
    if (!item.is_object()) {
      fault = fmt::format("cannot unmarshal {} into op {} of type object", kindOf(item), i);
      return false;
    }
    std::optional<std::string> word;
    if (!stringMember(item, "op", word, fault)) {
      fault = fmt::format("op {}: {}", i, fault);
      return false;
    }
    op.op = word.value_or("");
    if (const json* path = member(item, "path"); path && !path->is_null()) {
      if (!path->is_array()) {
        fault = fmt::format("op {}: cannot unmarshal {} into field \"path\" of type list of strings", i,
                            kindOf(*path));
        return false;
      }
      for (const auto& w : *path) {
        if (w.is_null()) {
          op.path.emplace_back();
        } else if (w.is_string()) {
          op.path.push_back(w.get<std::string>());
        } else {
          fault = fmt::format("op {}: cannot unmarshal {} into an element of field \"path\" of type string", i,
                              kindOf(w));
          return false;
        }
      }
    }
    ops.push_back(std::move(op));
  }
  return true;
}

// ---- checking staged operations ------------------------------------------

// The refusal of the first operation that cannot be staged, if any.
std::optional<std::string> checkStagedOps(const std::vector<StagedOp>& ops) {
  for (size_t i = 0; i < ops.size(); ++i) {
    const StagedOp& o = ops[i];
    if (o.op != "set" && o.op != "delete") return fmt::format("op {} is {}, not set or delete", i, quote(o.op));
    if (o.path.empty()) return fmt::format("op {} has no path", i);
    for (const auto& word : o.path) {
      if (blankText(word)) return fmt::format("op {} has an empty element in its path", i);
      if (hasControlChar(word)) return fmt::format("op {} has a control character in its path", i);
    }
  }
  return std::nullopt;
}

// ---- answers and audit ---------------------------------------------------

// The whole staging area after a change, from separate reads of it. Values
// at secret leaves are masked for callers below admin, in the operations and
// in their command lines alike.
json stagedView(const http::Request& r, const char* countKey) {
  StagingArea& area = stagingArea();
  json out = json::object();
  out[countKey] = area.Count();
  std::vector<StagedOp> ops = area.Get();
  std::vector<std::string> commands = area.RenderCLI();
  if (!views::callerSeesSecrets(r)) {
    for (auto& o : ops) o.path = views::maskPathWords(std::move(o.path));
    commands = views::maskCommandLines(std::move(commands));
  }
  out["ops"] = std::move(ops);
  out["commands"] = std::move(commands);
  return out;
}

// The one audit entry of a request that reached the router: the caller,
// and the failure text when the call failed.
void auditCall(const http::Request& r, const std::string& operation, const std::vector<std::string>& path,
               const VyOSResult& res) {
  bool failed = routerCallFailed(res);
  recordAuditPath(r, operation, path, !failed, failed ? errorText(res) : std::string());
}

}  // namespace

void handleStaged(http::ResponseWriter& w, http::Request& r) { writeJSON(w, stagedView(r, "count")); }

void handleStage(http::ResponseWriter& w, http::Request& r) {
  std::vector<StagedOp> ops;
  std::string fault;
  if (!decodeStagedOps(r.body, ops, fault)) {
    writeError(w, 400, "invalid JSON: {}", fault);
    return;
  }
  if (ops.empty()) {
    writeError(w, 400, "no operations");
    return;
  }
  if (auto refusal = checkStagedOps(ops)) {
    writeError(w, 400, *refusal);
    return;
  }
  stagingArea().Add(ops);
  writeJSON(w, stagedView(r, "staged"));
}

void handleStageRemove(http::ResponseWriter& w, http::Request& r) {
  json body;
  std::optional<int64_t> index;
  std::string fault;
  if (!bodyObject(r.body, body, fault) || !intMember(body, "index", index, fault)) {
    writeError(w, 400, "invalid JSON: {}", fault);
    return;
  }
  int64_t i = index.value_or(0);
  if (!stagingArea().RemoveAt(i)) {
    writeError(w, 400, "no staged change at index {}", i);
    return;
  }
  writeJSON(w, stagedView(r, "staged"));
}

void handleDiscard(http::ResponseWriter& w, http::Request&) {
  stagingArea().Clear();
  writeJSON(w, json{{"success", true}});
}

void handleCommit(http::ResponseWriter& w, http::Request& r) {
  StagingArea& area = stagingArea();
  if (area.Count() == 0) {
    writeError(w, 400, "no staged changes");
    return;
  }
  // A body that asks for a window but cannot be read is refused rather than
  // committed without the window.
  int64_t minutes = 0;
  if (!noBody(r.body)) {
    json body;
    std::optional<int64_t> m;
    std::string fault;
    if (!bodyObject(r.body, body, fault) || !intMember(body, "confirm_minutes", m, fault)) {
      writeError(w, 400, "invalid JSON: {}", fault);
      return;
    }
    minutes = m.value_or(0);
  }

  // One commit at a time, from the copy to its removal: two commits of the
  // same staged operations would send them twice, and a later delete could
  // reach the router before the set it undoes.
  std::lock_guard serial(commitLock());
  // The commit works on this copy; operations staged while it is in flight
  // stay staged.
  std::vector<StagedOp> sent = area.Get();
  std::vector<ordered_json> payload = configurePayload(sent);
  if (payload.empty()) {
    writeError(w, 400, "no staged changes");
    return;
  }
  ordered_json ops = payload;
  VyOSClient& client = routerClient();
  VyOSResult res = minutes < 1 ? client.Configure(ops) : client.ConfigureConfirm(ops, minutes);
  auditCall(r, "commit", {}, res);
  if (routerCallFailed(res)) {
    writeError(w, 502, "commit failed: {}", errorText(res));
    return;
  }
  area.RemoveSent(sent);
  writeJSON(w, json{{"success", true},
                    {"committed", payload.size()},
                    {"confirm_minutes", minutes},
                    {"awaiting_confirm", minutes > 0}});
}

void handleCommitConfirm(http::ResponseWriter& w, http::Request& r) {
  VyOSResult res = routerClient().Confirm();
  auditCall(r, "commit-confirm", {}, res);
  if (routerCallFailed(res)) {
    writeError(w, 502, "confirm failed: {}", errorText(res));
    return;
  }
  writeJSON(w, json{{"success", true}});
}

std::optional<json> operationListOr400(http::ResponseWriter& w, const http::Request& r) {
  json doc;
  std::string fault;
  if (!parseBody(r.body, doc, fault)) {
    writeError(w, 400, "invalid JSON: {}", fault);
    return std::nullopt;
  }
  if (!doc.is_null() && !doc.is_array()) {
    writeError(w, 400, "invalid JSON: cannot unmarshal {} into a list of objects", kindOf(doc));
    return std::nullopt;
  }
  // Each operation goes to the router as it came, with its members in
  // ascending order (the reader's map keeps them so); the router judges the
  // op words and paths. The list is handed on as read, never copied.
  if (doc.is_array()) {
    for (size_t i = 0; i < doc.size(); ++i) {
      const json& item = doc[i];
      if (!item.is_object() && !item.is_null()) {
        writeError(w, 400, "invalid JSON: cannot unmarshal {} into op {} of type object", kindOf(item), i);
        return std::nullopt;
      }
    }
  }
  if (doc.is_null() || doc.empty()) {
    writeError(w, 400, "no operations");
    return std::nullopt;
  }
  return doc;
}

void handleConfigure(http::ResponseWriter& w, http::Request& r) {
  std::optional<json> ops = operationListOr400(w, r);
  if (!ops) return;
  VyOSResult res = routerClient().Configure(*ops);
  auditCall(r, "configure", {}, res);
  if (routerCallFailed(res)) {
    writeError(w, 502, "configure failed: {}", errorText(res));
    return;
  }
  writeJSON(w, json{{"success", true}});
}

void handleRollback(http::ResponseWriter& w, http::Request& r) {
  // No body means the previous revision; a body that cannot be read is
  // refused rather than taken for it.
  int64_t revision = 1;
  if (!noBody(r.body)) {
    json body;
    std::optional<int64_t> n;
    std::string fault;
    if (!bodyObject(r.body, body, fault) || !intMember(body, "revision", n, fault)) {
      writeError(w, 400, "invalid JSON: {}", fault);
      return;
    }
    revision = n.value_or(1);
  }
  if (revision < 0) {
    writeError(w, 400, "revision must be >= 0");
    return;
  }
  std::string file = fmt::format("{}/config.boot.{}.gz", kArchiveDir, revision);
  VyOSResult res = routerClient().LoadConfig(file);
  auditCall(r, "rollback", {file}, res);
  if (routerCallFailed(res)) {
    writeError(w, 502, "rollback to revision {} failed: {}", revision, errorText(res));
    return;
  }
  writeJSON(w, json{{"success", true}, {"revision", revision}, {"file", file}});
}

void handleConfigSave(http::ResponseWriter& w, http::Request& r) {
  // The body is optional: without a readable "file" the router saves to its
  // default place.
  std::string file;
  json body;
  std::optional<std::string> f;
  std::string fault;
  if (bodyObject(r.body, body, fault) && stringMember(body, "file", f, fault)) file = f.value_or("");
  VyOSResult res = routerClient().SaveConfig(file);
  auditCall(r, "save", {}, res);
  if (routerCallFailed(res)) {
    writeError(w, 502, "save failed: {}", errorText(res));
    return;
  }
  writeJSON(w, json{{"success", true}, {"file", file}});
}

void handleConfigLoad(http::ResponseWriter& w, http::Request& r) {
  json body;
  std::optional<std::string> f;
  std::string fault;
  if (!bodyObject(r.body, body, fault) || !stringMember(body, "file", f, fault) || !f || blankText(*f)) {
    writeError(w, 400, "file is required");
    return;
  }
  // The name goes to the router exactly as sent, surrounding blanks included.
  const std::string& file = *f;
  VyOSResult res = routerClient().LoadConfig(file);
  auditCall(r, "config-load", {file}, res);
  if (routerCallFailed(res)) {
    writeError(w, 502, "load failed: {}", errorText(res));
    return;
  }
  writeJSON(w, json{{"success", true}, {"file", file}});
}

}  // namespace qb
