// The router's answer envelope and the outcome of one router call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/json.hpp"

namespace qb {

// The envelope of every VyOS API answer: {"success", "data", "error"}.
// "data" is text for op-mode output and raw configuration, a nested object
// for a configuration subtree, null when absent. An answer whose Error is set
// is still an answer: the router refused or failed the operation, and the
// caller reads the message from it.
struct vyosResponse {
  bool Success = false;
  json Data;                         // null when absent
  std::optional<std::string> Error;  // nullopt for JSON null

  friend bool operator==(const vyosResponse&, const vyosResponse&) = default;
};

// What went wrong with a router call that produced no answer.
enum class VyOSErrorKind {
  Marshal,     // "marshal: ..."
  NewRequest,  // "new request: ..."
  Transport,   // "POST /endpoint: ..."
  ReadBody,    // "read body: ..."
  Unmarshal,   // "unmarshal (...): ..."
  HTTPStatus,  // "VyOS API answered HTTP ...": status 400 or above
  Router,      // a router's own error text carried out of an answer (showText)
};

struct VyOSError {
  VyOSErrorKind kind = VyOSErrorKind::Transport;
  std::string message;  // the full error text
  int status = 0;       // the HTTP status for HTTPStatus, else 0

  const std::string& Error() const { return message; }
};

// The outcome of a router call: an answer or an error, never both. A fetch
// that has neither (no answer) is possible and is treated like an error by
// the read cache: nothing is stored.
struct VyOSResult {
  std::optional<vyosResponse> res;
  std::optional<VyOSError> err;

  static VyOSResult answer(vyosResponse r) { return VyOSResult{std::move(r), std::nullopt}; }
  static VyOSResult failure(VyOSErrorKind kind, std::string message, int status = 0) {
    return VyOSResult{std::nullopt, VyOSError{kind, std::move(message), status}};
  }

  // An answer arrived (its Error may still be set).
  bool ok() const { return !err && res.has_value(); }
  // The call failed as the router-call counters see it: an error, or an
  // answer carrying the router's error.
  bool failed() const { return err.has_value() || (res && res->Error.has_value()); }
  // The error text, empty when there is none.
  std::string errorMessage() const { return err ? err->message : std::string(); }
};

// An answer as the read cache holds it: one envelope that never changes,
// shared by every reader instead of copied for each.
using SharedResponse = std::shared_ptr<const vyosResponse>;

// The outcome of a router call in the shared form: an answer or an error.
struct SharedResult {
  SharedResponse res;
  std::optional<VyOSError> err;

  bool ok() const { return !err && res != nullptr; }
  // A copy in the value form, for callers that change what they read.
  VyOSResult copy() const {
    VyOSResult r;
    if (res) r.res = *res;
    r.err = err;
    return r;
  }
};

// True when a router call did not succeed: it gave an error, no answer, an
// answer carrying the router's error, or an answer whose "success" is false.
inline bool routerCallFailed(const VyOSResult& r) {
  return r.err.has_value() || !r.res.has_value() || r.res->Error.has_value() || !r.res->Success;
}

// The failure text of a router call: the call's error message, else the
// router's "error" text, else "unknown error".
inline std::string errorText(const VyOSResult& r) {
  if (r.err) return r.err->message;
  if (r.res && r.res->Error) return *r.res->Error;
  return "unknown error";
}

}  // namespace qb
