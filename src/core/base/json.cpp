#include "core/base/json.hpp"

#include <array>
#include <charconv>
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

namespace {

// Builds the tree from the parser's events with an explicit stack of the
// open containers, so that nothing here recurses.
class Builder final : public nlohmann::json_sax<json> {
 public:
  explicit Builder(json& root) : root_(root) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return put(json(nullptr)); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view w = e.what();
    // The library opens its messages with "[json.exception.<name>.<id>] ".
    if (w.starts_with("[json.exception.")) {
      if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
    }
    fault_ = std::string(w);
    return false;
  }

  std::optional<std::string>& fault() { return fault_; }
  bool tooDeep() const { return tooDeep_; }

 private:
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

  bool put(json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(json&& container) {
    if (stack_.size() >= kMaxJSONDepth) {
      tooDeep_ = true;
      return false;
    }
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
  std::vector<json*> stack_;
  string_t key_;
  std::optional<std::string> fault_;
  bool tooDeep_ = false;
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

}  // namespace

Result<json> parseJSONBounded(std::string_view text) {
  json out;
  Builder b(out);
  bool ok = json::sax_parse(text, &b, json::input_format_t::json, true, false);
  if (ok) return out;
  if (b.tooDeep()) {
    return Result<json>::failure(
        fmt::format("nesting deeper than {} levels at byte {}", kMaxJSONDepth, offsetOfDepth(text, kMaxJSONDepth) + 1));
  }
  if (b.fault()) return Result<json>::failure(std::move(*b.fault()));
  return Result<json>::failure("unreadable JSON");
}

}  // namespace qb
