/*
 * Builds audit entries in the name of a request's caller. principalOf reads the Principal that the
 * role gate left in the request context. recordAuditFull copies that caller's name and role, the
 * client address and the operation's details into an AuditEntry and hands it to the store. The
 * pointer overloads check for null and then pass on to the reference one. auditedRouterWrite holds
 * back its recordAuditPath call until the registered router write reports success or failure.
 */
#include "core/audit.hpp"

#include <any>
#include <utility>

#include "core/base/log.hpp"
#include "core/http/httputil.hpp"
#include "core/state/store.hpp"

namespace qb {

Principal principalOf(const http::Request& r) {
  auto it = r.context.find(kPrincipalKey);
  // A context entry under the key that holds some other type makes the pointer form of any_cast
  // return nullptr, so the call falls through to the anonymous viewer instead of throwing.
  if (it != r.context.end())
    if (const auto* p = std::any_cast<Principal>(&it->second)) return *p;
  return Principal{"anonymous", RoleViewer, "none", std::nullopt};
}

void recordAuditFull(Store& store, const http::Request& r, const std::string& operation,
                     const std::vector<std::string>& path, const std::vector<std::string>& commands, bool success,
                     const std::string& error) {
  auto p = principalOf(r);
  AuditEntry e;
  e.actor = p.Name;
  e.role = p.Role.str();
  e.remoteIP = clientIP(r);
  e.operation = operation;
  e.path = path;
  e.commands = commands;
  e.success = success;
  e.error = error;
  store.Record(std::move(e));
}

void recordAuditFull(Store* store, const http::Request& r, const std::string& operation,
                     const std::vector<std::string>& path, const std::vector<std::string>& commands, bool success,
                     const std::string& error) {
  if (!store) {
    log::error("audit write failed", {{"err", "no state store"}, {"operation", operation}});
    return;
  }
  recordAuditFull(*store, r, operation, path, commands, success, error);
}

void recordAuditPath(Store* store, const http::Request& r, const std::string& operation,
                     const std::vector<std::string>& path, bool success, const std::string& error) {
  recordAuditFull(store, r, operation, path, {}, success, error);
}

RouterWrites::Write auditedRouterWrite(RouterWrites* writes, Store* store, const http::Request& r,
                                       std::string operation, std::vector<std::string> path) {
  // The callback captures r by reference and store by pointer, so both must still be alive
  // whenever the write's outcome arrives; operation and path are moved in and owned by it.
  return RouterWrites::begin(writes, [store, &r, operation = std::move(operation),
                                      path = std::move(path)](bool success, const std::string& error) {
    recordAuditPath(store, r, operation, path, success, error);
  });
}

}  // namespace qb
