// The handlers that change the managed router's configuration: the staged
// road (stage, review, remove, discard, commit with an optional
// commit-confirm window, confirm) and the immediate road (raw configure,
// rollback to an archived revision, save, load). Each takes the staging area
// and the router client it works on; those that call the router also take
// the store of their audit entry (null when none is open: the entry is then
// logged as not written) and the registry of router writes in flight (null:
// none, as in tests), in which each write stands from just before it is
// sent until its entry is written, so that a stop before the router answers
// still leaves the entry (core/vyos/router_writes.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.hpp"
#include "core/vyos/response.hpp"
#include "core/base/json.hpp"

namespace qb {

class StagingArea;
class RouterWrites;
class Store;
class VyOSClient;

// The operations of a raw configure body: a JSON list of objects (a null
// element stays null), each as it came with its members in ascending order.
// A body that is not such a list answers 400 "invalid JSON: ...", an empty
// list (or null) 400 "no operations"; both give nullopt.
std::optional<json> operationListOr400(http::ResponseWriter& w, const http::Request& r);

// GET /api/staged: {"count", "commands", "ops"}.
void handleStaged(StagingArea& area, http::ResponseWriter& w, http::Request& r);
// POST /api/stage: appends a checked list of set/delete operations.
void handleStage(StagingArea& area, http::ResponseWriter& w, http::Request& r);
// POST /api/stage/remove: drops the staged operation at {"index"}.
void handleStageRemove(StagingArea& area, http::ResponseWriter& w, http::Request& r);
// POST /api/discard: empties the staging area.
void handleDiscard(StagingArea& area, http::ResponseWriter& w, http::Request& r);
// POST /api/commit: sends every staged operation in one configure request,
// with a commit-confirm window when {"confirm_minutes"} is 1 or more.
void handleCommit(StagingArea& area, VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w,
                  http::Request& r);
// POST /api/commit/confirm: makes a pending commit-confirm permanent.
void handleCommitConfirm(VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w,
                         http::Request& r);
// POST /api/configure: sends a raw operation list at once.
void handleConfigure(VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w, http::Request& r);
// POST /api/rollback: loads the archived configuration of {"revision"} (1
// when none is given).
void handleRollback(VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w, http::Request& r);
// POST /api/config/save: saves the running configuration, to {"file"} when
// one is given.
void handleConfigSave(VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w,
                      http::Request& r);
// POST /api/config/load: loads the configuration file {"file"}.
void handleConfigLoad(VyOSClient& client, Store* audit, RouterWrites* writes, http::ResponseWriter& w,
                      http::Request& r);

// Keeps the client's commit-confirm window in the store's state file, so
// that it outlives a restart: a window recorded there (begun before the
// start) is taken up again and runs out at its deadline, and from now on
// the deadline is written when a window opens and removed when it is
// confirmed or has run out. The client does not keep the store alive. Call
// once, before the client is used.
void keepConfirmWindow(VyOSClient& client, const std::shared_ptr<Store>& store);

}  // namespace qb
