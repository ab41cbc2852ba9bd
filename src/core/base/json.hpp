// JSON output in the agent's wire form: "<", ">", "&", U+2028 and U+2029
// escaped, invalid UTF-8 replaced by U+FFFD, numbers in their shortest form
// (1500, 0.25, 1e+21), objects in the order the value holds them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qb {

using json = nlohmann::json;                 // free-form objects: keys ascending
using ordered_json = nlohmann::ordered_json;  // typed records: declared order

// Compact form, no trailing newline.
std::string toJSON(const json& v);
std::string toJSON(const ordered_json& v);
// Indented by two spaces per level (the state file's form), no trailing newline.
std::string toJSONIndent(const json& v);
std::string toJSONIndent(const ordered_json& v);

// Appends s as a JSON string literal.
void appendJSONString(std::string& out, std::string_view s);
// Appends a floating-point number in its shortest round-trip form.
void appendJSONFloat(std::string& out, double d);

}  // namespace qb
