// The one reader of JSON request bodies. Every handler that takes a JSON
// body parses it here, so the rules for what a body may be (and the limits
// on it) live in one place. Handlers then read members from the tree with
// BodyReader, which reads members with one wording for their faults.
//
// Pure function, safe from any thread. Includes only base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"

namespace qb {

// What one body may build: a body of many small values ("[],[],...",
// "0,0,...") takes twenty times its size as a tree, so the tree is bounded
// besides the body's bytes.
inline constexpr JSONBuildLimits kBodyBuildLimits{.values = 1'000'000, .bytes = 32u << 20};

// The whole body as one JSON value, read by the bounded reader (nesting up
// to 512 levels, at most kBodyBuildLimits, linear time, a repeated member's
// last value wins), or the reader's fault ("syntax error while parsing value
// - ...", "nesting deeper than 512 levels at byte N", "more than 1000000
// values at byte N", "values taking more than 32 MiB at byte N"). An empty
// body is a fault; callers that accept no body test for that first.
Result<json> readJSONBody(std::string_view body);

// The body as one JSON list (a body of JSON null is an empty list), or the
// fault in BodyReader's words ("empty body", the reader's fault, "expected a
// list, found an object").
Result<json> readJSONListBody(std::string_view body);

// Reads a request body as one JSON object, field by field, the way the
// agent's handlers decode their bodies: through the one body reader
// (readJSONBody: depth limit, linear time, a repeated member's last value),
// a member names a field exactly or else without regard to ASCII case,
// unknown members are ignored, a null member counts as absent, and a body
// of JSON null is an empty object.
// The first fault (a body that is not JSON, not an object, or a member of the
// wrong type) is kept in error(); the getters of other fields go on working,
// so a caller that ignores faults still gets every well-typed field.
class BodyReader {
 public:
  // emptyIsObject: a body of nothing but white space reads as {} instead of
  // being a fault.
  explicit BodyReader(std::string_view body, bool emptyIsObject = false);
  // Reads only the members named in fields, each a text, an integer or a
  // boolean, and builds nothing of the rest of the body, which is checked
  // for syntax and depth only: what an anonymous caller sends costs no more
  // than its bytes. The getters of those fields answer as with the whole
  // body read (the same values, the same faults); texts() is not for such a
  // reader (a list in its place is kept without its elements).
  static BodyReader ofFields(std::string_view body, std::vector<std::string_view> fields, bool emptyIsObject = false);
  // Reads the members of a value already read, such as one element of a
  // list body; its faults begin with "where: " ("op 2: expected an object,
  // found a string").
  BodyReader(const json& value, std::string where);

  bool ok() const { return error_.empty(); }
  // The reader's description of the first fault; empty when none.
  const std::string& error() const { return error_; }
  // The body's object (for a reader of named fields, those members only).
  const json& value() const { return value_; }

  // nullopt when the field is absent or null, or holds another type (which
  // is then a fault).
  std::optional<std::string> text(std::string_view field);
  std::optional<int64_t> integer(std::string_view field);
  std::optional<bool> boolean(std::string_view field);
  // A list of texts; a null element reads as "". A member that is not a
  // list, or an element that is not a text, is a fault ("path[1]: expected
  // a string, found an integer").
  std::optional<std::vector<std::string>> texts(std::string_view field);

 private:
  BodyReader() = default;
  const json* member(std::string_view field) const;
  void fault(std::string text);

  json value_ = json::object();
  bool picked_ = false;  // value_ holds only the named scalar fields
  std::string where_;
  std::string error_;
};

}  // namespace qb
