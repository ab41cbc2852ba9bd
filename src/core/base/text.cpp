/*
 * Converts between UTF-8 and code points and classifies them: decodeRune, appendRune, isSpaceRune
 * and isPrintRune underlie quote, unicodeSpaceAt and trimUnicodeSpace. The other helpers work on
 * bytes with ASCII rules: trimming, case folding, splitting, joining and HTML escaping. Percent
 * decoding shares one routine in which queryUnescape turns "+" into a blank and pathUnescape keeps
 * it, and the two escapers differ in which bytes stay as they are.
 */
#include "core/base/text.hpp"

#include <optional>

#include <cctype>

namespace qb {

// Requires i < s.size(). Every failure returns U+FFFD with len left at 1, so callers step one byte
// past a bad lead byte or a truncated sequence.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else return 0xFFFD;
  // The last continuation byte sits at i + need, which must lie inside s: a two-byte "é" at i = 0
  // needs 1 < 2.
  if (i + static_cast<size_t>(need) >= s.size()) return 0xFFFD;
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and UTF-16
  // surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = static_cast<size_t>(need) + 1;
  return r;
}

// Encodes by the same thresholds decodeRune checks: U+00E9 becomes C3 A9 (0xC0 | 3, then 0x80 |
// 0x29).
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Rejects C0 and C1 controls, DEL, the listed format and separator code points, surrogates,
// private use from U+E000 to U+F8FF and U+FFFE and U+FFFF; any other value up to U+10FFFF,
// assigned or not, counts as printable, and so does the ASCII blank.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r > 0x10FFFF) return false;
  return true;
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    // Only a byte that failed to decode is shown as \x and two hex digits (0xFF gives \xff); a
    // real U+FFFD in the input, three bytes long, goes on as a rune.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\\x";
      out += hex[static_cast<unsigned char>(s[i]) >> 4];
      out += hex[static_cast<unsigned char>(s[i]) & 0xF];
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintRune(r) || r == ' ') {
      appendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 0xF];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only A to Z fold; bytes from 0x80 up must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// substr clamps, so a prefix longer than s compares all of s with p and fails.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Adjacent or edge separators give empty pieces: "a,,b" split at "," gives "a", "" and "b", and
// ",a" gives "" and "a".
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// " a  b " gives "a" and "b"; a text of only white space gives no pieces.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decoded bytes are not checked as UTF-8, and "%00" yields a NUL byte.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow "%": a trailing "%" or "%4" fails, while "%41" gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int h = unhex(s[i + 1]), l = unhex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

}  // namespace

std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }
std::optional<std::string> pathUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);  // nothing escaped: the usual path
  return unescape(s, false);
}

// Bytes other than letters, digits and "-_.~" become %XX with uppercase hex, and blanks become
// "+": "a b&c" gives "a+b%26c".
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Also keeps "/" and the sub-delimiters listed, so a blank becomes %20 and "?" becomes %3F.
std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '/' || c == ':' || c == '@' || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' ||
        c == '=')
      out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Requires i < s.size(); an invalid sequence decodes to U+FFFD, which is not white space, with len
// 1.
bool unicodeSpaceAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b == ' ' || (b >= '\t' && b <= '\r');
  }
  return isSpaceRune(decodeRune(s, i, len));
}

std::string_view trimUnicodeSpace(std::string_view s) {
  if (s.empty()) return s;
  // Most texts begin and end with a visible ASCII character.
  auto solid = [](unsigned char b) { return b < 0x80 && b != ' ' && (b < '\t' || b > '\r'); };
  // When both end bytes are visible ASCII nothing can be trimmed, so s is returned without a scan.
  if (solid(static_cast<unsigned char>(s.front())) && solid(static_cast<unsigned char>(s.back()))) return s;
  size_t start = std::string_view::npos, end = 0;
  // Scans the whole text, keeping the offset of the first non-space and the end of the last one:
  // for NBSP (C2 A0) then "ab " start is 2 and end is 4, giving "ab".
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (!unicodeSpaceAt(s, i, len)) {
      if (start == std::string_view::npos) start = i;
      end = i + len;
    }
    i += len;
  }
  if (start == std::string_view::npos) return {};
  return s.substr(start, end - start);
}

bool blankText(std::string_view s) { return trimUnicodeSpace(s).empty(); }

// Checks single bytes, so C1 controls, which UTF-8 stores as two bytes from 0x80 up, are not
// counted.
bool hasControlChar(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace qb
