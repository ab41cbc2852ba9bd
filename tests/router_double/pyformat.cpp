// Python's json.dumps and repr of JSON values: the router's API server is
// written in Python, and its answers and messages carry these forms.
#include <cstdio>
#include <string>

#include "router_double/router_double.hpp"

namespace qbtest {
namespace {

// Decodes UTF-8 at s[i] (invalid bytes as U+FFFD), advancing i.
uint32_t nextCodePoint(const std::string& s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The high bits of the lead byte give the sequence length: 110xxxxx is 2, 1110xxxx is 3,
  // 11110xxx is 4; anything else, including a stray continuation byte, is invalid.
  int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  // Invalid or truncated input advances only one byte, so decoding resumes at the next byte.
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xfffd;
  }
  // 0x7f >> len keeps the payload bits of the lead byte: for len 2 it is 0x1f, so 0xC3 gives 3,
  // and a following 0xA9 makes (3<<6)|0x29 = 0xE9.
  uint32_t cp = c & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = byte(i + static_cast<size_t>(k));
    if ((cc & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += static_cast<size_t>(len);
  return cp;
}

void appendHex4(std::string& out, uint32_t v) {
  char buf[8];
  // Only the low 16 bits are printed; callers pass values below 0x10000.
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xffff);
  out += buf;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = nextCodePoint(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp < 0x10000)) {
          appendHex4(out, cp);
        } else if (cp >= 0x10000) {
          uint32_t v = cp - 0x10000;
          appendHex4(out, 0xd800 + (v >> 10));
          appendHex4(out, 0xdc00 + (v & 0x3ff));
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string reprString(const std::string& s) {
  // Python prefers single quotes unless the text holds one and no double quote.
  const bool hasSingle = s.find('\'') != std::string::npos;
  const bool hasDouble = s.find('"') != std::string::npos;
  // Example: "it's" holds a single quote and no double quote, so it is wrapped in double quotes
  // and its single quote is left unescaped.
  const char q = hasSingle && !hasDouble ? '"' : '\'';
  std::string out(1, q);
  // Works byte by byte, so UTF-8 sequences, whose bytes are 0x80 and up, pass through unescaped.
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::string number(const nlohmann::ordered_json& v) { return v.dump(); }

// The two Python spellings of a JSON value: json.dumps and repr().
struct PyStyle {
  // Spells strings; the three literals after it spell null and the two booleans.
  std::string (*quote)(const std::string&);
  const char* none;
  const char* yes;
  const char* no;
};

const PyStyle kJSONStyle{jsonString, "null", "true", "false"};
const PyStyle kReprStyle{reprString, "None", "True", "False"};

void dumpPy(const nlohmann::ordered_json& v, const PyStyle& style, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    // ordered_json keeps insertion order, so keys come out in the order they were added; the json
    // overloads below convert first and so yield sorted key order.
    for (const auto& [k, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      out += style.quote(k);
      // The ", " and ": " separators match Python's default spacing for both spellings.
      out += ": ";
      dumpPy(item, style, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      dumpPy(item, style, out);
    }
    out += ']';
  } else if (v.is_string()) {
    out += style.quote(v.get<std::string>());
  } else if (v.is_null()) {
    out += style.none;
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? style.yes : style.no;
  } else {
    // Numbers are the only kind left, and the library's dump prints them.
    out += number(v);
  }
}

void dumpJSON(const nlohmann::ordered_json& v, std::string& out) { dumpPy(v, kJSONStyle, out); }
void dumpRepr(const nlohmann::ordered_json& v, std::string& out) { dumpPy(v, kReprStyle, out); }

}  // namespace

std::string pythonJSON(const nlohmann::ordered_json& v) {
  std::string out;
  dumpJSON(v, out);
  return out;
}

std::string pythonJSON(const nlohmann::json& v) { return pythonJSON(nlohmann::ordered_json(v)); }

std::string pythonRepr(const nlohmann::ordered_json& v) {
  std::string out;
  dumpRepr(v, out);
  return out;
}

std::string pythonRepr(const nlohmann::json& v) { return pythonRepr(nlohmann::ordered_json(v)); }

}  // namespace qbtest
