// The router's answer envelope and the reply type of every router call.
//
// RouterReply<T> is what every reader of a router hands back, whatever shape
// its value has (the envelope, the read cache's shared envelope, an op-mode
// text, records parsed from one): the value, and one outcome that every
// caller decides by (answered with success, refused by the router, no
// answer), with one failure text to show and audit. It is [[nodiscard]]; a
// caller that drops a reply on purpose says so with IgnoreError().
//
// Plain values: no locks, no state of their own; a reply may be copied and
// handed between threads like any value.
#pragma once

#include <concepts>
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

// The failure text of a call that gave neither an answer nor an error.
inline constexpr const char* kNoAnswerText = "no answer from the router";
// The failure text of a refused answer that carries no error text of the
// router's (or an empty one).
inline constexpr const char* kUnsuccessfulText = "unknown error";

// An answer as the read cache holds it: one envelope that never changes,
// shared by every reader instead of copied for each.
using SharedResponse = std::shared_ptr<const vyosResponse>;

// The reply of one router call. T is the value the reader gives: the
// envelope (vyosResponse), the shared envelope (SharedResponse), an op-mode
// text, shared records made from one. A reply is an answer (Succeeded or
// Refused, decided by its envelope when it was made) or no answer (with the
// call's error, or with nothing at all); never both. The value of a reply
// without an answer is T's empty value; what a refused reply's value holds
// is the reader's to say (the envelope readers keep the refusing envelope).
template <class T>
class [[nodiscard]] RouterReply {
 public:
  using Value = T;

  // No answer and no error: a call that gave nothing at all.
  RouterReply() = default;

  // An answer: the envelope decides the outcome, value is what the reader
  // made of it.
  static RouterReply answered(const vyosResponse& envelope, T value) {
    RouterReply r;
    r.decide(envelope);
    r.value_ = std::move(value);
    return r;
  }
  // The envelope itself as the value; a null shared envelope is no answer.
  static RouterReply answer(T envelope) requires std::same_as<T, vyosResponse> || std::same_as<T, SharedResponse> {
    RouterReply r;
    if constexpr (std::same_as<T, SharedResponse>) {
      if (!envelope) return r;
      r.decide(*envelope);
    } else {
      r.decide(envelope);
    }
    r.value_ = std::move(envelope);
    return r;
  }
  // No answer, for the error given.
  static RouterReply failure(VyOSError error) {
    RouterReply r;
    r.error_ = std::move(error);
    return r;
  }
  static RouterReply failure(VyOSErrorKind kind, std::string message, int status = 0) {
    return failure(VyOSError{kind, std::move(message), status});
  }

  VyOSOutcome outcome() const { return outcome_; }
  // As Status has it: the router answered, with success.
  bool ok() const { return outcome_ == VyOSOutcome::Succeeded; }
  // The one text of the failure, to show and to audit: the call's error
  // message when there was no answer (kNoAnswerText when there was not even
  // an error), the router's "error" text of a refused answer when not empty
  // (kUnsuccessfulText when it is). Empty when ok().
  std::string failureText() const {
    switch (outcome_) {
      case VyOSOutcome::Succeeded: return std::string();
      case VyOSOutcome::NoAnswer: return error_ ? error_->message : std::string(kNoAnswerText);
      case VyOSOutcome::Refused: break;
    }
    return refusal_.empty() ? std::string(kUnsuccessfulText) : refusal_;
  }
  // What went wrong with a call that got no answer (its kind, its HTTP
  // status); nullopt for an answer and for a call that gave nothing.
  const std::optional<VyOSError>& callError() const { return error_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

  // The same outcome, failure text and error with another value: what a
  // reader made of this reply's value.
  template <class U>
  RouterReply<U> carrying(U value) const {
    RouterReply<U> r;
    r.value_ = std::move(value);
    r.outcome_ = outcome_;
    r.error_ = error_;
    r.refusal_ = refusal_;
    return r;
  }

  // Drops the reply on purpose: the call was made for its effect (a cache
  // warmed, a best-effort write) and its outcome matters to nobody here.
  void IgnoreError() const {}

 private:
  template <class>
  friend class RouterReply;

  void decide(const vyosResponse& envelope) {
    if (envelope.Error || !envelope.Success) {
      outcome_ = VyOSOutcome::Refused;
      refusal_ = envelope.Error.value_or(std::string());
    } else {
      outcome_ = VyOSOutcome::Succeeded;
    }
  }

  T value_{};
  VyOSOutcome outcome_ = VyOSOutcome::NoAnswer;
  std::optional<VyOSError> error_;  // only with NoAnswer
  std::string refusal_;             // the router's error text of a Refused answer, maybe empty
};

// A shared reply in the value form, for callers that change what they read:
// the envelope copied (the empty envelope when there is none).
inline RouterReply<vyosResponse> copyOf(const RouterReply<SharedResponse>& r) {
  return r.carrying(r.value() ? *r.value() : vyosResponse{});
}

}  // namespace qb
