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
#include "core/vyos/router_writes.hpp"
#include "core/state/store.hpp"
#include "core/base/log.hpp"
#include "config/desired.hpp"
#include "identity/authhttp.hpp"
#include "views/secrets.hpp"

namespace qb {

namespace {

// Where the router keeps its archived configuration revisions.
constexpr std::string_view kArchiveDir = "/config/archive";

// ---- reading request bodies ----------------------------------------------
//
// Bodies are read by BodyReader, with its wording for faults: unknown members
// are ignored, a member name matches exactly or else without regard to ASCII
// case (the last such member winning), and null leaves a member unset.

// A body that holds nothing but white space counts as no body.
bool noBody(std::string_view body) { return trimSpace(body).empty(); }

// The body of POST /api/stage: a list of {"op", "path"} objects (null gives
// an empty list).
Status decodeStagedOps(std::string_view body, std::vector<StagedOp>& ops) {
  auto doc = readJSONListBody(body);
  if (!doc) return Status::failure(doc.error());
  for (size_t i = 0; i < doc->size(); ++i) {
    BodyReader item((*doc)[i], fmt::format("op {}", i));
    StagedOp op;
    op.op = item.text("op").value_or("");
    op.path = item.texts("path").value_or(std::vector<std::string>{});
    if (!item.ok()) return Status::failure(item.error());
    ops.push_back(std::move(op));
  }
  return Status::success();
}

// ---- checking staged operations ------------------------------------------

// The refusal of the first operation that cannot be staged, if any.
Status checkStagedOps(const std::vector<StagedOp>& ops) {
  for (size_t i = 0; i < ops.size(); ++i) {
    const StagedOp& o = ops[i];
    if (o.op != "set" && o.op != "delete")
      return Status::failure(fmt::format("op {} is {}, not set or delete", i, quote(o.op)));
    if (o.path.empty()) return Status::failure(fmt::format("op {} has no path", i));
    for (const auto& word : o.path) {
      if (blankText(word)) return Status::failure(fmt::format("op {} has an empty element in its path", i));
      if (hasControlChar(word)) return Status::failure(fmt::format("op {} has a control character in its path", i));
    }
  }
  return Status::success();
}

// ---- answers and audit ---------------------------------------------------

// The whole staging area after a change, from separate reads of it. Values
// at secret leaves are masked for callers below admin, in the operations and
// in their command lines alike.
json stagedView(StagingArea& area, const http::Request& r, const char* countKey) {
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

// The entry of a write the router answered, unless the shutdown wrote it.
void finishCall(RouterWrites::Write& write, const RouterReply<vyosResponse>& res) {
  (void)write.finish(res.ok(), res.failureText());
}

}  // namespace

void handleStaged(StagingArea& area, http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, stagedView(area, r, "count"));
}

void handleStage(StagingArea& area, http::ResponseWriter& w, http::Request& r) {
  std::vector<StagedOp> ops;
  if (Status fault = decodeStagedOps(r.body, ops); !fault.ok()) {
    writeError(w, 400, "invalid JSON: {}", fault.error());
    return;
  }
  if (ops.empty()) {
    writeError(w, 400, "no operations");
    return;
  }
  if (Status refusal = checkStagedOps(ops); !refusal.ok()) {
    writeError(w, 400, refusal.error());
    return;
  }
  area.Add(ops);
  writeJSON(w, stagedView(area, r, "staged"));
}

void handleStageRemove(StagingArea& area, http::ResponseWriter& w, http::Request& r) {
  BodyReader body(r.body);
  std::optional<int64_t> index = body.integer("index");
  if (!body.ok()) {
    writeError(w, 400, "invalid JSON: {}", body.error());
    return;
  }
  int64_t i = index.value_or(0);
  if (!area.RemoveAt(i)) {
    writeError(w, 400, "no staged change at index {}", i);
    return;
  }
  writeJSON(w, stagedView(area, r, "staged"));
}

void handleDiscard(StagingArea& area, http::ResponseWriter& w, http::Request&) {
  area.Clear();
  writeJSON(w, json{{"success", true}});
}

void handleCommit(StagingArea& area, VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w,
                  http::Request& r) {
  if (area.Count() == 0) {
    writeError(w, 400, "no staged changes");
    return;
  }
  // A body that asks for a window but cannot be read is refused rather than
  // committed without the window.
  int64_t minutes = 0;
  if (!noBody(r.body)) {
    BodyReader body(r.body);
    std::optional<int64_t> m = body.integer("confirm_minutes");
    if (!body.ok()) {
      writeError(w, 400, "invalid JSON: {}", body.error());
      return;
    }
    minutes = m.value_or(0);
  }

  // One commit at a time, from the copy to its removal: two commits of the
  // same staged operations would send them twice, and a later delete could
  // reach the router before the set it undoes.
  std::lock_guard serial(area.commitLock());
  // The commit works on this copy; operations staged while it is in flight
  // stay staged.
  std::vector<StagedOp> sent = area.Get();
  std::vector<ordered_json> payload = configurePayload(sent);
  if (payload.empty()) {
    writeError(w, 400, "no staged changes");
    return;
  }
  ordered_json ops = payload;
  RouterWrites::Write write = auditedRouterWrite(writes, audit, r, "commit");
  RouterReply<vyosResponse> res = minutes < 1 ? client.Configure(ops) : client.ConfigureConfirm(ops, minutes);
  finishCall(write, res);
  if (!res.ok()) {
    writeError(w, 502, "commit failed: {}", res.failureText());
    return;
  }
  area.RemoveSent(sent);
  writeJSON(w, json{{"success", true},
                    {"committed", payload.size()},
                    {"confirm_minutes", minutes},
                    {"awaiting_confirm", minutes > 0}});
}

void handleCommitConfirm(VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w,
                         http::Request& r) {
  RouterWrites::Write write = auditedRouterWrite(writes, audit, r, "commit-confirm");
  RouterReply<vyosResponse> res = client.Confirm();
  finishCall(write, res);
  if (!res.ok()) {
    writeError(w, 502, "confirm failed: {}", res.failureText());
    return;
  }
  writeJSON(w, json{{"success", true}});
}

std::optional<json> operationListOr400(http::ResponseWriter& w, const http::Request& r) {
  auto doc = readJSONListBody(r.body);
  if (!doc) {
    writeError(w, 400, "invalid JSON: {}", doc.error());
    return std::nullopt;
  }
  // Each operation goes to the router as it came, with its members in
  // ascending order (the reader's map keeps them so); the router judges the
  // op words and paths. The list is handed on as read, never copied.
  for (size_t i = 0; i < doc->size(); ++i) {
    const json& item = (*doc)[i];
    if (!item.is_object() && !item.is_null()) {
      writeError(w, 400, "invalid JSON: op {}: expected an object, found {}", i, kindOf(item));
      return std::nullopt;
    }
  }
  if (doc->empty()) {
    writeError(w, 400, "no operations");
    return std::nullopt;
  }
  return std::move(*doc);
}

void handleConfigure(VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w,
                     http::Request& r) {
  std::optional<json> ops = operationListOr400(w, r);
  if (!ops) return;
  RouterWrites::Write write = auditedRouterWrite(writes, audit, r, "configure");
  RouterReply<vyosResponse> res = client.Configure(*ops);
  finishCall(write, res);
  if (!res.ok()) {
    writeError(w, 502, "configure failed: {}", res.failureText());
    return;
  }
  writeJSON(w, json{{"success", true}});
}

void handleRollback(VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w, http::Request& r) {
  // No body means the previous revision; a body that cannot be read is
  // refused rather than taken for it.
  int64_t revision = 1;
  if (!noBody(r.body)) {
    BodyReader body(r.body);
    std::optional<int64_t> n = body.integer("revision");
    if (!body.ok()) {
      writeError(w, 400, "invalid JSON: {}", body.error());
      return;
    }
    revision = n.value_or(1);
  }
  if (revision < 0) {
    writeError(w, 400, "revision must be >= 0");
    return;
  }
  std::string file = fmt::format("{}/config.boot.{}.gz", kArchiveDir, revision);
  RouterWrites::Write write = auditedRouterWrite(writes, audit, r, "rollback", {file});
  RouterReply<vyosResponse> res = client.LoadConfig(file);
  finishCall(write, res);
  if (!res.ok()) {
    writeError(w, 502, "rollback to revision {} failed: {}", revision, res.failureText());
    return;
  }
  writeJSON(w, json{{"success", true}, {"revision", revision}, {"file", file}});
}

void handleConfigSave(VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w,
                      http::Request& r) {
  // The body is optional: without a readable "file" the router saves to its
  // default place.
  BodyReader body(r.body);
  std::optional<std::string> f = body.text("file");
  std::string file = body.ok() ? f.value_or("") : std::string();
  RouterWrites::Write write = auditedRouterWrite(writes, audit, r, "save");
  RouterReply<vyosResponse> res = client.SaveConfig(file);
  finishCall(write, res);
  if (!res.ok()) {
    writeError(w, 502, "save failed: {}", res.failureText());
    return;
  }
  writeJSON(w, json{{"success", true}, {"file", file}});
}

void handleConfigLoad(VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w,
                      http::Request& r) {
  BodyReader body(r.body);
  std::optional<std::string> f = body.text("file");
  if (!body.ok() || !f || blankText(*f)) {
    writeError(w, 400, "file is required");
    return;
  }
  // The name goes to the router exactly as sent, surrounding blanks included.
  const std::string& file = *f;
  RouterWrites::Write write = auditedRouterWrite(writes, audit, r, "config-load", {file});
  RouterReply<vyosResponse> res = client.LoadConfig(file);
  finishCall(write, res);
  if (!res.ok()) {
    writeError(w, 502, "load failed: {}", res.failureText());
    return;
  }
  writeJSON(w, json{{"success", true}, {"file", file}});
}

void keepConfirmWindow(VyOSClient& client, const std::shared_ptr<Store>& store) {
  PendingConfirm& window = client.confirmWindow();
  std::weak_ptr<Store> held = store;
  window.keepIn([held](std::optional<PendingConfirm::Wall::time_point> until) {
    std::shared_ptr<Store> st = held.lock();
    if (!st) return;
    Status err = st->Write([&](State& s) { s.confirmUntil = until ? RecordTime::fromSys(*until) : RecordTime(); });
    if (!err.ok()) log::warn("cannot keep the commit-confirm window in the state file", {{"err", err.error()}});
  });
  RecordTime until = store->Read([](const State& s) { return s.confirmUntil; });
  if (until.isZero()) return;
  window.resume(until.sys(), client.now());
  // One that ran out while the agent was stopped is said to have ended at
  // the first configuration read, which drops what was cached.
  if (until.after(RecordTime::now()))
    log::info("a commit-confirm window begun before the start is pending", {{"until", until.format()}});
}

}  // namespace qb
