/*
 * Parses request bodies with the bounded JSON reader and reads typed members from what it builds;
 * the constructors turn a body that is not an object into an empty object, and fault() keeps the
 * first fault, prefixed by where_ when set.
 */
#include "core/http/body.hpp"

#include <stdexcept>
#include <utility>

#include "core/base/text.hpp"

namespace qb {

Result<json> readJSONBody(std::string_view body) { return parseJSONBounded(body, kBodyBuildLimits); }

Result<json> readJSONListBody(std::string_view body) {
  // Tested before parsing so that a blank body reports "empty body" rather than the reader's own
  // fault.
  if (trimSpace(body).empty()) return Result<json>::failure("empty body");
  auto doc = readJSONBody(body);
  if (!doc) return doc;
  // A body of JSON null reads as a list of no items.
  if (doc->is_null()) return json::array();
  if (!doc->is_array()) return Result<json>::failure(std::string("expected a list, found ") + kindOf(*doc));
  return doc;
}

BodyReader::BodyReader(std::string_view body, bool emptyIsObject) {
  if (trimSpace(body).empty()) {
    if (!emptyIsObject) fault("empty body");
    return;
  }
  auto doc = readJSONBody(body);
  if (!doc) {
    value_ = json::object();
    fault(doc.error());
    return;
  }
  value_ = std::move(*doc);
  if (value_.is_null()) {
    value_ = json::object();
  } else if (!value_.is_object()) {
    // The fault is worded before value_ is replaced, since kindOf must see the value that was
    // sent, such as an array.
    fault(std::string("expected an object, found ") + kindOf(value_));
    value_ = json::object();
  }
}

BodyReader BodyReader::ofFields(std::string_view body, std::vector<std::string_view> fields, bool emptyIsObject) {
  BodyReader r;
  // Set first, so texts() throws even when the body is empty or faulty.
  r.picked_ = true;
  if (trimSpace(body).empty()) {
    if (!emptyIsObject) r.fault("empty body");
    return r;
  }
  auto doc = pickJSONMembers(body, fields);
  if (!doc) {
    r.fault(doc.error());
    return r;
  }
  // The faults of the whole-body reader, in its order: the syntax first,
  // then the kind of the body.
  if (doc->kind == std::string_view("an object")) r.value_ = std::move(doc->members);
  else if (doc->kind != std::string_view("null")) r.fault(std::string("expected an object, found ") + doc->kind);
  return r;
}

// A null value leaves the default empty object, with no fault, like a body of JSON null.
BodyReader::BodyReader(const json& value, std::string where) : where_(std::move(where)) {
  if (value.is_object()) {
    value_ = value;
  } else if (!value.is_null()) {
    fault(std::string("expected an object, found ") + kindOf(value));
  }
}

void BodyReader::fault(std::string text) {
  // Only the first fault is kept and later ones are dropped, so error() names the earliest problem
  // met.
  if (!error_.empty()) return;
  error_ = where_.empty() ? std::move(text) : where_ + ": " + text;
}

const json* BodyReader::member(std::string_view field) const {
  // The exact name first (a map lookup); else the last name, in key order,
  // that differs from it in ASCII case only.
  const json* found = nullptr;
  if (auto it = value_.find(field); it != value_.end()) {
    found = &*it;
  } else {
    for (auto it = value_.begin(); it != value_.end(); ++it)
      if (asciiEqualFold(it.key(), field)) found = &it.value();
  }
  // A null member counts as absent, so the getters return nullopt for it without a fault.
  if (found && found->is_null()) return nullptr;
  return found;
}

std::optional<std::string> BodyReader::text(std::string_view field) {
  const json* v = member(field);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    fault(std::string(field) + ": expected a string, found " + kindOf(*v));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<int64_t> BodyReader::integer(std::string_view field) {
  const json* v = member(field);
  if (!v) return std::nullopt;
  // Signed integers pass as they are; an unsigned one passes only up to INT64_MAX, so
  // 9223372036854775808 is a fault, as is 1.5.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->get<uint64_t>());
  fault(std::string(field) + ": expected an integer, found " + kindForInteger(*v));
  return std::nullopt;
}

std::optional<bool> BodyReader::boolean(std::string_view field) {
  const json* v = member(field);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    fault(std::string(field) + ": expected a boolean, found " + kindOf(*v));
    return std::nullopt;
  }
  return v->get<bool>();
}

std::optional<std::vector<std::string>> BodyReader::texts(std::string_view field) {
  // A picked reader keeps a list without its elements, so this call throws instead of faulting.
  if (picked_) throw std::logic_error("BodyReader: texts() of a reader of named scalar fields");
  const json* v = member(field);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    fault(std::string(field) + ": expected a list, found " + kindOf(*v));
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    // A null element reads as an empty string, so the list keeps its positions.
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      // One bad element faults with its index, such as "tags[2]: ...", and the whole list comes
      // back as nullopt.
      fault(std::string(field) + "[" + std::to_string(i) + "]: expected a string, found " + kindOf(e));
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace qb
