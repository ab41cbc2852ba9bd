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

  // An answer arrived (its Error may still be set, its "success" false).
  bool ok() const { return !err && res.has_value(); }
  // Whether the call failed: it gave an error or no answer, or the answer
  // carries the router's error text or a "success" that is not true. Every
  // caller decides by this, the router-call counters and the confirm window
  // included.
  bool failed() const { return failedOf(err, res ? &*res : nullptr); }
  // The text of the failure to show and audit: the call's error message,
  // else the router's "error" text when not empty, else a fixed text. Empty
  // when the call did not fail.
  std::string failureText() const { return failureTextOf(err, res ? &*res : nullptr); }
  // The two above for an error and an answer (null when none) held in
  // another form.
  static bool failedOf(const std::optional<VyOSError>& e, const vyosResponse* r) {
    return e.has_value() || !r || r->Error.has_value() || !r->Success;
  }
  static std::string failureTextOf(const std::optional<VyOSError>& e, const vyosResponse* r) {
    if (e) return e->message;
    if (!r) return kNoAnswerText;
    if (r->Error && !r->Error->empty()) return *r->Error;
    if (failedOf(e, r)) return kUnsuccessfulText;
    return std::string();
  }
  // The error text, empty when there is none.
  std::string errorMessage() const { return err ? err->message : std::string(); }

  // The failure text of a call that gave neither an answer nor an error.
  static constexpr const char* kNoAnswerText = "no answer from the router";
  // The failure text of a failed answer that carries no error text of the
  // router's (or an empty one).
  static constexpr const char* kUnsuccessfulText = "unknown error";
};

// An answer as the read cache holds it: one envelope that never changes,
// shared by every reader instead of copied for each.
using SharedResponse = std::shared_ptr<const vyosResponse>;

// The outcome of a router call in the shared form: an answer or an error.
struct SharedResult {
  SharedResponse res;
  std::optional<VyOSError> err;

  bool ok() const { return !err && res != nullptr; }
  // As VyOSResult decides them.
  bool failed() const { return VyOSResult::failedOf(err, res.get()); }
  std::string failureText() const { return VyOSResult::failureTextOf(err, res.get()); }
  // A copy in the value form, for callers that change what they read.
  VyOSResult copy() const {
    VyOSResult r;
    if (res) r.res = *res;
    r.err = err;
    return r;
  }
};

}  // namespace qb
