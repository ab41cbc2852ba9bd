// How the agent reports failures, written down once.
//
//  - A step that only succeeds or fails returns `Status`: ok(), or the
//    error text, ready to show or to wrap.
//  - A function that yields a value returns `Result<T>`: the value, or the
//    error text.
//  - Both are [[nodiscard]], so a failure cannot be dropped silently, and
//    both read as success: `if (!st.ok()) return st;`.
//  - std::optional<T> on its own means "maybe a value" (a lookup that found
//    nothing), never an error.
//  - Exceptions are for start-up and for setting up I/O (opening a store,
//    making a certificate, binding a listener); request handling and
//    background passes report through the two types above.
//
// Includes nothing of the agent's own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qb {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status success() { return {}; }
  static Status failure(std::string text) {
    Status s;
    s.err_ = std::move(text);
    return s;
  }

  bool ok() const { return !err_.has_value(); }

  // The error text; only when !ok().
  const std::string& error() const { return *err_; }

 private:
  std::optional<std::string> err_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Result failure(std::string text) { return Result(std::in_place_index<1>, std::move(text)); }
  // The failure of a step this value depended on; only when !st.ok().
  static Result failure(const Status& st) { return failure(st.error()); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error text; only when !ok().
  const std::string& error() const { return std::get<1>(v_); }
  // The outcome without the value.
  Status status() const { return ok() ? Status::success() : Status::failure(error()); }

 private:
  template <size_t I>
  Result(std::in_place_index_t<I> i, std::string text) : v_(i, std::move(text)) {}
  std::variant<T, std::string> v_;
};

// strerror(err) with its first letter in lower case ("no such file or
// directory"), as the agent's messages read.
std::string errnoText(int err);

}  // namespace qb
