// The caller of a request as the role gate found it, and the audit entries
// written in its name. Every room that acts for a caller records through
// here; the gate that stores the caller is identity's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/http/http.hpp"
#include "core/state/records.hpp"
#include "core/vyos/router_writes.hpp"

namespace qb {

class Store;

// The authenticated caller of one request.
struct Principal {
  std::string Name;
  qb::Role Role;
  std::string Kind;  // "session", "token", "bootstrap" or "none"
  std::optional<qb::Session> Session;
};

// The request-context key under which the role gate stores the Principal.
inline constexpr const char* kPrincipalKey = "principal";

// The gate's Principal of the request, or the anonymous viewer
// {"anonymous", "viewer", "none"} when no gate ran.
Principal principalOf(const http::Request& r);

// One audit entry for the caller of a request: actor and role of
// principalOf (the anonymous viewer when no gate ran), remote_ip of
// clientIP, written to the store the caller holds. A failed write is
// logged, never reported; so is a null store (no store open: "audit write
// failed", err "no state store").
void recordAuditFull(Store& store, const http::Request& r, const std::string& operation,
                     const std::vector<std::string>& path, const std::vector<std::string>& commands, bool success,
                     const std::string& error);
void recordAuditFull(Store* store, const http::Request& r, const std::string& operation,
                     const std::vector<std::string>& path, const std::vector<std::string>& commands, bool success,
                     const std::string& error);
// A path and no commands.
void recordAuditPath(Store* store, const http::Request& r, const std::string& operation,
                     const std::vector<std::string>& path, bool success, const std::string& error);

// Registers a router write in writes (see RouterWrites; null: none), owed
// its one audit entry for the caller of r: operation and path, no
// commands, written by recordAuditPath when the write is finished, or by
// the shutdown when the router has not answered by then. r must outlive the
// handle.
RouterWrites::Write auditedRouterWrite(RouterWrites* writes, Store* store, const http::Request& r,
                                       std::string operation, std::vector<std::string> path = {});

}  // namespace qb
