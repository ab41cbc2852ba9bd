#include "views/wan.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "views/parse.hpp"

namespace qb::views {

namespace {
const json absent;  // null: what a missing child reads as
}  // namespace

const json& CfgNode::operator[](std::string_view key) const {
  if (!obj_) return absent;
  auto it = obj_->find(key);
  return it == obj_->end() ? absent : *it;
}

bool CfgNode::has(std::string_view key) const { return obj_ && obj_->find(key) != obj_->end(); }

CfgNode cfgMap(const json& value) { return CfgNode(value); }

bool cfgHas(const CfgNode& node, std::string_view key) { return node.has(key); }

std::vector<std::string> cfgStrings(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& e : value) {
      if (e.is_string()) out.push_back(e.get_ref<const std::string&>());
    }
  }
  return out;
}

std::string cfgLeaf(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_array()) {
    for (auto& e : value) {
      if (e.is_string()) return e.get_ref<const std::string&>();
    }
  }
  return {};
}

int64_t cfgInt(const json& value, int64_t def) { return parseInt64(cfgLeaf(value)).value_or(def); }

// Key order: two integer keys compare by number, any other pair as byte
// strings. That rule is not transitive over every set (10 < 1a by bytes,
// 1a < 9 by bytes, 9 < 10 by number), so it cannot be handed to a sort as
// it stands. Instead the integer keys are sorted by number (equal numbers,
// such as 01 and 1, by bytes) and the other keys by bytes, each of which is
// a strict total order, and the two runs are merged comparing their heads
// as byte strings. Wherever the pairwise rule does order the whole set
// consistently, this gives exactly that order; elsewhere it still gives one
// fixed order.
std::vector<std::string> cfgKeys(const CfgNode& node) {
  std::vector<std::string> out;
  const json* obj = node.value();
  if (!obj) return out;

  std::vector<std::pair<int64_t, const std::string*>> numbers;
  std::vector<const std::string*> words;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    const std::string& key = it.key();
    if (auto n = parseInt64(key)) numbers.emplace_back(*n, &key);
    else words.push_back(&key);
  }
  std::sort(numbers.begin(), numbers.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  std::sort(words.begin(), words.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

  out.reserve(numbers.size() + words.size());
  size_t i = 0, j = 0;
  while (i < numbers.size() && j < words.size()) {
    // std::string compares its bytes as unsigned char, a proper prefix first.
    if (*words[j] < *numbers[i].second) out.push_back(*words[j++]);
    else out.push_back(*numbers[i++].second);
  }
  for (; i < numbers.size(); ++i) out.push_back(*numbers[i].second);
  for (; j < words.size(); ++j) out.push_back(*words[j]);
  return out;
}

std::vector<std::string> cfgKeys(const json& value) { return cfgKeys(cfgMap(value)); }

std::string orDefault(std::string_view text, std::string_view def) { return std::string(text.empty() ? def : text); }

int64_t tenAfter(int64_t highest) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return highest > kMax - 10 ? kMax : highest + 10;
}

}  // namespace qb::views
