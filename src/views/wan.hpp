// The configuration tree readers that the WAN view and its readers are
// built on. The view itself is in wan_view.hpp, its readers in
// wan_ifaces.hpp (configured interfaces and gateway attribution),
// wan_balance.hpp (failover checks and load balancing) and wan_policy.hpp
// (policy routing and source NAT).
//
// The router's configuration arrives as a generic JSON tree: an object is a
// node with children, a string a single value, an array of strings a
// multi-value, an empty object a valueless switch. Views that interpret the
// configuration read it only through the readers below, which never fail: a
// value of the wrong shape (numbers, booleans, null, arrays of other things)
// reads as nothing, and a value that is not an object, taken as a node, is
// the none node, which has no keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qb::views {

// A node of the configuration tree: a view of an object inside a tree that
// the caller keeps alive, or the none node. Lookups never fail.
class CfgNode {
 public:
  CfgNode() = default;  // the none node
  // The value as a node: itself when it is an object, else the none node.
  explicit CfgNode(const json& value) : obj_(value.is_object() ? &value : nullptr) {}
  explicit CfgNode(const json&&) = delete;  // would refer into a temporary

  // The child under key; a null value (read by every reader as absent) when
  // the node has no such key or is the none node.
  const json& operator[](std::string_view key) const;
  bool has(std::string_view key) const;
  bool none() const { return obj_ == nullptr; }
  // The object this node refers to, or nullptr for the none node.
  const json* value() const { return obj_; }

 private:
  const json* obj_ = nullptr;
};

// The value as a node (an empty object gives a node without keys); the none
// node for any other shape.
CfgNode cfgMap(const json& value);
CfgNode cfgMap(const json&&) = delete;
// True when the node has the key, whatever its value; false in the none node.
bool cfgHas(const CfgNode& node, std::string_view key);
// A string as a one-element list, the string elements of an array in order;
// an empty list for every other shape.
std::vector<std::string> cfgStrings(const json& value);
// The first of cfgStrings, or "".
std::string cfgLeaf(const json& value);
// cfgLeaf read as an optionally signed decimal within the signed 64-bit
// range; def when it is empty or not such a number.
int64_t cfgInt(const json& value, int64_t def);
// Every key of the node, integer keys in numeric order and the others in
// byte order (see wan.cpp); empty for the none node.
std::vector<std::string> cfgKeys(const CfgNode& node);
std::vector<std::string> cfgKeys(const json& value);
// The text, or def when the text is empty.
std::string orDefault(std::string_view text, std::string_view def);

// The rule or table number that follows the highest one in use: highest +
// 10, or the largest signed 64-bit number when that sum would not fit (a
// rule key may be as large as 9223372036854775807).
int64_t tenAfter(int64_t highest);

}  // namespace qb::views
