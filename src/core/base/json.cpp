#include "core/base/json.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace qb {

namespace {

// Bytes a JSON string holds as they are: printable ASCII but the quote, the
// backslash and the three characters escaped for HTML.
constexpr std::array<bool, 256> kPlainJSONByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("\"\\<>&")) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes go out in one piece.
    size_t run = i;
    while (run < s.size() && kPlainJSONByte[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void appendJSONFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (sci) r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  else r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // e-07 -> e-7, as the wire form has it
    auto e = s.find('e');
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  out += s;
}

namespace {

// Writes a value with an explicit stack of the open containers, so that no
// depth of nesting can exhaust the thread's stack.
template <class J>
void write(std::string& out, const J& root, int indent) {
  struct Frame {
    const J* v;
    typename J::const_iterator it;
    bool first;
  };
  std::vector<Frame> open;
  auto newline = [&](size_t d) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * d, ' ');
  };
  // Writes a scalar or an empty container whole; opens any other container.
  auto emit = [&](const J& v) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
      case nlohmann::detail::value_t::binary: out += "null"; return;
      case nlohmann::detail::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
      case nlohmann::detail::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return;
      case nlohmann::detail::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return;
      case nlohmann::detail::value_t::number_float: appendJSONFloat(out, v.template get<double>()); return;
      case nlohmann::detail::value_t::string: appendJSONString(out, v.template get_ref<const std::string&>()); return;
      case nlohmann::detail::value_t::array:
      case nlohmann::detail::value_t::object: break;
    }
    if (v.empty()) {
      out += v.is_array() ? "[]" : "{}";
      return;
    }
    out += v.is_array() ? '[' : '{';
    open.push_back(Frame{&v, v.cbegin(), true});
  };

  emit(root);
  while (!open.empty()) {
    Frame& f = open.back();
    const size_t depth = open.size();  // the depth of f's members
    if (f.it == f.v->cend()) {
      if (indent > 0) newline(depth - 1);
      out += f.v->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (indent > 0) newline(depth);
    if (f.v->is_object()) {
      appendJSONString(out, f.it.key());
      out += indent > 0 ? ": " : ":";
    }
    const J& member = *f.it;
    ++f.it;
    emit(member);  // may grow the stack, so f is not used after this
  }
}

}  // namespace

std::string toJSON(const json& v) {
  std::string out;
  write(out, v, 0);
  return out;
}
std::string toJSON(const ordered_json& v) {
  std::string out;
  write(out, v, 0);
  return out;
}
std::string toJSONIndent(const json& v) {
  std::string out;
  write(out, v, 2);
  return out;
}
std::string toJSONIndent(const ordered_json& v) {
  std::string out;
  write(out, v, 2);
  return out;
}

std::string jsonFaultText(const std::exception& e) {
  std::string_view w = e.what();
  // The library opens its messages with "[json.exception.<name>.<id>] ".
  if (w.starts_with("[json.exception.")) {
    if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

namespace {

// A cursor over the text for the parser that leaves, where the reader can
// see it, how far the parser has read: the position a fault of the build
// limits names.
class TextCursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TextCursor(const char* p, const char** read) : p_(p), read_(read) {}
  reference operator*() const { return *p_; }
  TextCursor& operator++() {
    *read_ = ++p_;
    return *this;
  }
  TextCursor operator++(int) {
    TextCursor before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TextCursor& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** read_;
};

// The reader's estimate of the memory a value takes in the tree, allocator
// overhead included: the slot of every value, the heap of a container or a
// string (the library keeps those behind a pointer), an object member's map
// node with its name, and texts past the small-string buffer by length.
constexpr size_t kValueSlot = sizeof(json);
constexpr size_t kListHeap = 32;
constexpr size_t kObjectHeap = 64;
constexpr size_t kStringHeap = 48;
constexpr size_t kMemberNode = 80;
constexpr size_t heapText(size_t n) { return n > 15 ? n + 9 : 0; }

std::string byteCount(size_t n) {
  if (n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

// What both readers of parser events keep of a fault: the parser's own, or
// one of theirs (a bound crossed, nesting too deep).
class SaxFaults : public nlohmann::json_sax<json> {
 public:
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fault_ = jsonFaultText(e);
    return false;
  }

  std::optional<std::string>& fault() { return fault_; }
  bool tooDeep() const { return tooDeep_; }

 protected:
  std::optional<std::string> fault_;
  bool tooDeep_ = false;
};

// Builds the tree from the parser's events with an explicit stack of the
// open containers, so that nothing here recurses.
class Builder final : public SaxFaults {
 public:
  Builder(json& root, const JSONBuildLimits& limits, const char* text, const char* const* read)
      : root_(root), limits_(limits), text_(text), read_(read) {}

  bool null() override { return put(json(nullptr), 0); }
  bool boolean(bool v) override { return put(json(v), 0); }
  bool number_integer(number_integer_t v) override { return put(json(v), 0); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v), 0); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v), 0); }
  bool string(string_t& v) override {
    const size_t cost = kStringHeap + heapText(v.size());
    return put(json(std::move(v)), cost);
  }
  bool binary(binary_t&) override { return put(json(nullptr), 0); }

  bool start_object(std::size_t) override { return open(json::object(), kObjectHeap); }
  bool start_array(std::size_t) override { return open(json::array(), kListHeap); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }

 private:
  // Counts a value about to be placed; false, with the fault, when it
  // crosses a bound.
  bool charge(size_t heap) {
    size_t cost = kValueSlot + heap;
    if (!stack_.empty() && stack_.back()->is_object()) cost += kMemberNode + heapText(key_.size());
    ++values_;
    bytes_ += cost;
    const size_t at = static_cast<size_t>(*read_ - text_);
    if (values_ > limits_.values) {
      fault_ = fmt::format("more than {} values at byte {}", limits_.values, at);
      return false;
    }
    if (bytes_ > limits_.bytes) {
      fault_ = fmt::format("values taking more than {} at byte {}", byteCount(limits_.bytes), at);
      return false;
    }
    return true;
  }

  // Places a value where the parser stands: the root, the next element of
  // the open array, or the member named by the last key (replacing an
  // earlier member of that name). Returns where it went.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = top.get_ref<json::object_t&>();
    json& slot = obj[std::move(key_)];
    key_.clear();
    slot = std::move(v);
    return &slot;
  }

  bool put(json&& v, size_t heap) {
    if (!charge(heap)) return false;
    place(std::move(v));
    return true;
  }

  bool open(json&& container, size_t heap) {
    if (stack_.size() >= kMaxJSONDepth) {
      tooDeep_ = true;
      return false;
    }
    if (!charge(heap)) return false;
    // Only the innermost open container grows, so the pointers to the
    // outer ones stay valid.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (!stack_.empty()) stack_.pop_back();
    return true;
  }

  json& root_;
  const JSONBuildLimits limits_;
  const char* text_;
  const char* const* read_;  // how far the parser has read
  std::vector<json*> stack_;
  string_t key_;
  size_t values_ = 0;
  size_t bytes_ = 0;
};

// Keeps the wanted members of a top-level object from the parser's events
// and only counts the depth of everything else.
class Picker final : public SaxFaults {
 public:
  Picker(JSONPicked& out, const std::vector<std::string_view>& names) : out_(out), names_(names) {}

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override {
    if (depth_ == 0) out_.kind = "a string";
    else if (keeping()) keep(json(std::move(v)));
    return true;
  }
  bool binary(binary_t&) override { return scalar(json(nullptr)); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Only the members of the top-level object have their names looked at.
    if (depth_ != 1 || !rootIsObject_) return true;
    keep_ = wanted(k);
    if (keep_) key_ = std::move(k);
    return true;
  }

 private:
  bool wanted(const string_t& k) const {
    for (auto n : names_)
      if (k == n || asciiEqualFold(k, n)) return true;
    return false;
  }

  // The value now read is a member of the top-level object that is kept.
  bool keeping() const { return depth_ == 1 && rootIsObject_ && keep_; }

  void keep(json&& v) {
    out_.members[std::move(key_)] = std::move(v);
    key_.clear();
    keep_ = false;
  }

  bool scalar(json&& v) {
    if (depth_ == 0) out_.kind = kindOf(v);
    else if (keeping()) keep(std::move(v));
    return true;
  }

  bool open(json&& container) {
    if (depth_ >= kMaxJSONDepth) {
      tooDeep_ = true;
      return false;
    }
    if (depth_ == 0) {
      out_.kind = kindOf(container);
      rootIsObject_ = container.is_object();
    } else if (keeping()) {
      keep(std::move(container));
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (depth_ > 0) --depth_;
    return true;
  }

  JSONPicked& out_;
  const std::vector<std::string_view>& names_;
  size_t depth_ = 0;  // containers open
  bool rootIsObject_ = false;
  bool keep_ = false;  // the member whose name was read last is wanted
  string_t key_;
};

// Where the container that went one level too deep starts, found by
// counting brackets outside strings.
size_t offsetOfDepth(std::string_view text, size_t depth) {
  size_t level = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++level > depth) return i;
    } else if (c == ']' || c == '}') {
      if (level > 0) --level;
    }
  }
  return text.size();
}

template <class T, class Reader>
Result<T> readerFault(std::string_view text, Reader& r) {
  if (r.tooDeep()) {
    return Result<T>::failure(
        fmt::format("nesting deeper than {} levels at byte {}", kMaxJSONDepth, offsetOfDepth(text, kMaxJSONDepth) + 1));
  }
  if (r.fault()) return Result<T>::failure(std::move(*r.fault()));
  return Result<T>::failure("unreadable JSON");
}

}  // namespace

Result<json> parseJSONBounded(std::string_view text) { return parseJSONBounded(text, JSONBuildLimits{}); }

Result<json> parseJSONBounded(std::string_view text, const JSONBuildLimits& limits) {
  json out;
  const char* read = text.data();
  Builder b(out, limits, text.data(), &read);
  // Without bounds no fault names a position: the parser reads the text
  // directly (router answers of many megabytes come this way).
  const bool bounded = limits.values != SIZE_MAX || limits.bytes != SIZE_MAX;
  bool ok = bounded ? json::sax_parse(TextCursor(text.data(), &read), TextCursor(text.data() + text.size(), &read), &b,
                                      json::input_format_t::json, true, false)
                    : json::sax_parse(text, &b, json::input_format_t::json, true, false);
  if (ok) return out;
  return readerFault<json>(text, b);
}

Result<JSONPicked> pickJSONMembers(std::string_view text, const std::vector<std::string_view>& names) {
  JSONPicked out;
  Picker p(out, names);
  bool ok = json::sax_parse(text, &p, json::input_format_t::json, true, false);
  if (ok) return out;
  return readerFault<JSONPicked>(text, p);
}

}  // namespace qb
