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

// The whole body as one JSON value, read by the bounded reader (nesting up
// to 512 levels, linear time, a repeated member's last value wins), or the
// reader's fault ("syntax error while parsing value - ...", "nesting deeper
// than 512 levels at byte N"). An empty body is a fault; callers that accept
// no body test for that first.
Result<json> readJSONBody(std::string_view body);

// The fault text of a JSON library exception, without its prefix.
std::string jsonFaultText(const std::exception& e);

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
  // Reads the members of a value already read, such as one element of a
  // list body; its faults begin with "where: " ("op 2: expected an object,
  // found a string").
  BodyReader(const json& value, std::string where);

  bool ok() const { return error_.empty(); }
  // The reader's description of the first fault; empty when none.
  const std::string& error() const { return error_; }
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
  const json* member(std::string_view field) const;
  void fault(std::string text);

  json value_ = json::object();
  std::string where_;
  std::string error_;
};

}  // namespace qb
