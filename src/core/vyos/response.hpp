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

// How a router call ended. Every caller decides by it, the router-call
// counters (only Succeeded counts as a success) and the confirm window (only
// a Succeeded commit-confirm opens it, only a Succeeded confirm closes it)
// included.
enum class VyOSOutcome {
  Succeeded,  // an answer with "success" true and no error text
  Refused,    // an answer that carries the router's error text or a "success" that is not true
  NoAnswer,   // an error instead of an answer (transport, HTTP status, decoding), or nothing at all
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

  VyOSOutcome outcome() const { return outcomeOf(err, res ? &*res : nullptr); }
  // outcome() is Succeeded.
  bool succeeded() const { return outcome() == VyOSOutcome::Succeeded; }
  // The text of the failure to show and audit: the call's error message,
  // else the router's "error" text when not empty, else a fixed text. Empty
  // when the call did not fail.
  std::string failureText() const { return failureTextOf(err, res ? &*res : nullptr); }
  // The two above for an error and an answer (null when none) held in
  // another form.
  static VyOSOutcome outcomeOf(const std::optional<VyOSError>& e, const vyosResponse* r) {
    if (e || !r) return VyOSOutcome::NoAnswer;
    if (r->Error || !r->Success) return VyOSOutcome::Refused;
    return VyOSOutcome::Succeeded;
  }
  static std::string failureTextOf(const std::optional<VyOSError>& e, const vyosResponse* r) {
    switch (outcomeOf(e, r)) {
      case VyOSOutcome::Succeeded: return std::string();
      case VyOSOutcome::NoAnswer: return e ? e->message : std::string(kNoAnswerText);
      case VyOSOutcome::Refused: break;
    }
    return r->Error && !r->Error->empty() ? *r->Error : std::string(kUnsuccessfulText);
  }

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

  // As VyOSResult decides them.
  VyOSOutcome outcome() const { return VyOSResult::outcomeOf(err, res.get()); }
  bool succeeded() const { return outcome() == VyOSOutcome::Succeeded; }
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
