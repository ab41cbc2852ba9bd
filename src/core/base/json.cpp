#include "core/base/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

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
        case '<': case '>': case '&':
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

template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      out += "null";
      break;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::detail::value_t::number_float:
      appendJSONFloat(out, v.template get<double>());
      break;
    case nlohmann::detail::value_t::string:
      appendJSONString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::detail::value_t::binary:
      out += "null";
      break;
    case nlohmann::detail::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::detail::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(depth + 1);
        appendJSONString(out, it.key());
        out += indent > 0 ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string toJSON(const json& v) {
  std::string out;
  write(out, v, 0, 0);
  return out;
}
std::string toJSON(const ordered_json& v) {
  std::string out;
  write(out, v, 0, 0);
  return out;
}
std::string toJSONIndent(const json& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}
std::string toJSONIndent(const ordered_json& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}

}  // namespace qb
