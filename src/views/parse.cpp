#include "views/parse.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <re2/re2.h>

#include "core/base/memory.hpp"
#include "core/base/net.hpp"
#include "core/base/text.hpp"

namespace qb::views {

// ---------------------------------------------------------------------------
// Patterns

namespace {

RE2::Options patternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // Latin-1 makes every byte one character for the matcher, so text that is
  // not valid UTF-8 still matches "." and "\S" byte by byte instead of
  // failing the whole line. None of the patterns holds a non-ASCII
  // character, so the spans found are the same as over UTF-8 text.
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

struct Patterns {
  RE2 dashLine{R"(^-{2,}(\s+-{2,})*\s*$)", patternOptions()};
  RE2 sectionSeparator{R"((?m)^-{33}[ \t]*$)", patternOptions()};
  RE2 wordGroup{R"(\S+(?: \S+)*)", patternOptions()};
  RE2 interfaceHeader{R"(^(\S+?):\s+<([^>]*)>\s+(.*)$)", patternOptions()};
  RE2 interfaceAttribute{R"((mtu|qdisc|state|qlen)\s+(\S+))", patternOptions()};
  RE2 commitLine{R"(^\s*(\d+)\s+(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\s+by (\S+)\s+via (\S+)\s*$)", patternOptions()};

  bool ok() const {
    for (const RE2* re :
         {&dashLine, &sectionSeparator, &wordGroup, &interfaceHeader, &interfaceAttribute, &commitLine}) {
      if (!re->ok()) return false;
    }
    return true;
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Build the patterns while the program starts, not on the first request.
[[maybe_unused]] const bool patternsBuilt = (patterns(), true);

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// Calls f(groups) for every non-overlapping match of re in text, left to
// right. Every pattern used with it matches at least one character.
template <class F>
void forEachMatch(const RE2& re, std::string_view text, int n, F f) {
  re2::StringPiece whole(text.data(), text.size());
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  size_t pos = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    f(groups);
    pos = groups[0].empty() ? end + 1 : end;
  }
}

// ---------------------------------------------------------------------------
// Text helpers

// Replaces every "\r\n" by "\n"; buf holds the copy when one is needed.
std::string_view normalizeNewlines(std::string_view text, std::string& buf) {
  size_t pos = text.find("\r\n");
  if (pos == std::string_view::npos) return text;
  buf.reserve(text.size());
  size_t from = 0;
  while (pos != std::string_view::npos) {
    buf.append(text.substr(from, pos - from));
    buf += '\n';
    from = pos + 2;
    pos = text.find("\r\n", from);
  }
  buf.append(text.substr(from));
  return buf;
}

// The pieces of text between "\n" characters (one piece for an empty text).
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  while (true) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(from));
      return lines;
    }
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Digits only, as an unsigned 64-bit value; the largest value when the
// number is beyond the range, 0 when the text is not a number.
uint64_t parseUnsigned(std::string_view s) {
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return v;
}

// Character positions of one line. ASCII lines (nearly all of them) need no
// table: a character position is a byte position.
class LineChars {
 public:
  explicit LineChars(std::string_view s) : s_(s) {
    ascii_ = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii_) return;
    offsets_.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      offsets_.push_back(i);
      size_t len;
      decodeRune(s, i, len);
      i += len;
    }
  }

  int64_t size() const { return static_cast<int64_t>(ascii_ ? s_.size() : offsets_.size()); }

  // Byte offset of character position p (the end of the line when p is at or
  // beyond it).
  size_t byteAt(int64_t p) const {
    if (p >= size()) return s_.size();
    return ascii_ ? static_cast<size_t>(p) : offsets_[static_cast<size_t>(p)];
  }

  // Character position of the character starting at byte offset b.
  int64_t charAt(size_t b) const {
    if (ascii_) return static_cast<int64_t>(b);
    auto it = std::lower_bound(offsets_.begin(), offsets_.end(), b);
    return it - offsets_.begin();
  }

  std::string_view slice(int64_t start, int64_t end) const {
    int64_t n = size();
    if (start < 0) start = 0;
    if (start >= n) return {};
    if (end < 0 || end > n) end = n;
    if (end <= start) return {};
    size_t b = byteAt(start);
    return s_.substr(b, byteAt(end) - b);
  }

 private:
  std::string_view s_;
  bool ascii_ = true;
  std::vector<size_t> offsets_;
};

}  // namespace

bool patternsOK() { return patterns().ok(); }

std::string_view trimText(std::string_view s) { return trimUnicodeSpace(s); }

std::vector<std::string_view> textFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool sp = unicodeSpaceAt(s, i, len);
    if (sp && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!sp && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string slice(std::string_view line, int64_t start, int64_t end) {
  return std::string(LineChars(line).slice(start, end));
}

// ---------------------------------------------------------------------------
// Rows

// Column names of one table. Each distinct name has a slot (numbered in the
// order the names first appear); a row stores its cells by slot.
struct Row::Schema {
  std::vector<std::string> names;  // by slot
  std::vector<size_t> sorted;      // slots in ascending name order

  explicit Schema(std::vector<std::string> n) : names(std::move(n)) {
    sorted.resize(names.size());
    for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
    std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  }

  std::optional<size_t> slotOf(std::string_view name) const {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [&](size_t slot, std::string_view n) { return names[slot] < n; });
    if (it == sorted.end() || names[*it] != name) return std::nullopt;
    return *it;
  }
};

struct RowAccess {
  static Row make(std::shared_ptr<const Row::Schema> schema, std::vector<std::string> cells) {
    Row r;
    r.schema_ = std::move(schema);
    r.cells_ = std::move(cells);
    return r;
  }
  static std::vector<std::string>& cells(Row& r) { return r.cells_; }
};

namespace {
const std::string emptyText;
}  // namespace

const std::string& Row::get(std::string_view name) const {
  if (!schema_) return emptyText;
  auto slot = schema_->slotOf(name);
  if (!slot || *slot >= cells_.size()) return emptyText;
  return cells_[*slot];
}

bool Row::contains(std::string_view name) const { return schema_ && schema_->slotOf(name).has_value(); }

size_t Row::size() const { return schema_ ? schema_->names.size() : 0; }

std::map<std::string, std::string> Row::toMap() const {
  std::map<std::string, std::string> out;
  if (!schema_) return out;
  for (size_t slot : schema_->sorted) {
    out.emplace(schema_->names[slot], slot < cells_.size() ? cells_[slot] : std::string());
  }
  return out;
}

Rows orEmpty(std::optional<Rows> rows) { return rows ? std::move(*rows) : Rows{}; }

ordered_json rowsJSON(const std::optional<Rows>& rows) {
  if (!rows) return nullptr;
  ordered_json out = ordered_json::array();
  for (auto& r : *rows) out.push_back(r);
  return out;
}

// ---------------------------------------------------------------------------
// Tables

namespace {

// The columns of one table and how their cells land in rows. Where two
// columns share a name the later one's cell is the one kept, as in a map
// filled column by column.
struct Layout {
  std::vector<Column> cols;
  std::vector<size_t> slotOf;   // per column
  std::vector<size_t> lastCol;  // per slot: the last column with that name
  std::shared_ptr<const Row::Schema> schema;

  explicit Layout(std::vector<Column> c) : cols(std::move(c)) {
    std::map<std::string, size_t> slots;
    std::vector<std::string> names;
    for (size_t i = 0; i < cols.size(); ++i) {
      auto [it, added] = slots.emplace(cols[i].name, names.size());
      if (added) {
        names.push_back(cols[i].name);
        lastCol.push_back(i);
      }
      slotOf.push_back(it->second);
      lastCol[it->second] = i;
    }
    schema = std::make_shared<const Row::Schema>(std::move(names));
  }

  // Cuts a line into cells. Only the columns that start within the line are
  // looked at (slot <= column index, so cells.size() bounds every slot they
  // use); the others are empty. Returns the number of such columns, and
  // whether any cell is not empty.
  size_t cut(std::string_view line, std::vector<std::string>& cells, bool& any) const {
    LineChars chars(line);
    int64_t n = chars.size();
    size_t k = 0;
    while (k < cols.size() && cols[k].start < n) ++k;
    cells.assign(k, std::string());
    any = false;
    for (size_t c = 0; c < k; ++c) {
      size_t slot = slotOf[c];
      if (lastCol[slot] != c) continue;
      auto cell = trimText(chars.slice(cols[c].start, cols[c].end));
      if (cell.empty()) continue;
      cells[slot] = std::string(cell);
      any = true;
    }
    return k;
  }
};

void closeColumns(std::vector<Column>& cols) {
  for (size_t i = 0; i + 1 < cols.size(); ++i) cols[i].end = cols[i + 1].start;
  if (!cols.empty()) cols.back().end = -1;
}

}  // namespace

std::vector<Column> columnsFromDashes(std::string_view header, std::string_view dashes) {
  std::vector<Column> cols;
  int64_t pos = 0;
  bool inRun = false;
  for (size_t i = 0; i < dashes.size(); ++pos) {
    size_t len = 1;
    if (static_cast<unsigned char>(dashes[i]) >= 0x80) decodeRune(dashes, i, len);
    bool dash = dashes[i] == '-';
    if (dash && !inRun) cols.push_back(Column{"", pos, -1});
    inRun = dash;
    i += len;
  }
  closeColumns(cols);
  LineChars head(header);
  for (size_t i = 0; i < cols.size(); ++i) {
    cols[i].name = std::string(trimText(head.slice(cols[i].start, cols[i].end)));
    if (cols[i].name.empty()) cols[i].name = "col" + std::to_string(i);
  }
  return cols;
}

std::optional<Rows> parseTable(std::string_view text) {
  std::string buf;
  auto lines = splitLines(normalizeNewlines(text, buf));
  const auto& p = patterns();
  std::vector<signed char> dashMemo(lines.size(), -1);
  auto isDash = [&](size_t i) {
    if (dashMemo[i] < 0)
      dashMemo[i] = RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), p.dashLine) ? 1 : 0;
    return dashMemo[i] == 1;
  };

  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!isDash(i + 1) || blankText(lines[i])) continue;
    auto cols = columnsFromDashes(lines[i], lines[i + 1]);
    if (cols.empty()) continue;
    Layout layout(std::move(cols));

    Rows rows;
    std::vector<std::string> cells;
    for (size_t j = i + 2; j < lines.size(); ++j) {
      if (blankText(lines[j]) || isDash(j)) continue;
      bool any;
      size_t k = layout.cut(lines[j], cells, any);
      if (!any) continue;
      bool firstEmpty = cells.empty() || cells[0].empty();
      if (!firstEmpty || rows.empty()) {
        rows.push_back(RowAccess::make(layout.schema, std::move(cells)));
        continue;
      }
      // A continuation line: its cells join the previous row's.
      auto& prev = RowAccess::cells(rows.back());
      if (prev.size() < cells.size()) prev.resize(cells.size());
      for (size_t c = 1; c < k; ++c) {
        const auto& cell = cells[layout.slotOf[c]];
        if (cell.empty()) continue;
        auto& into = prev[layout.slotOf[c]];
        if (into.empty()) {
          into = cell;
        } else {
          into += ", ";
          into += cell;
        }
      }
    }
    return rows;
  }
  return std::nullopt;
}

std::optional<Rows> parseAlignedTable(std::string_view text) {
  std::string buf;
  auto lines = splitLines(normalizeNewlines(text, buf));
  size_t h = 0;
  while (h < lines.size() && blankText(lines[h])) ++h;
  if (h == lines.size()) return std::nullopt;

  std::string_view header = lines[h];
  LineChars head(header);
  std::vector<Column> cols;
  forEachMatch(patterns().wordGroup, header, 1, [&](const std::vector<re2::StringPiece>& g) {
    size_t b = static_cast<size_t>(g[0].data() - header.data());
    cols.push_back(Column{std::string(trimText(view(g[0]))), head.charAt(b), -1});
  });
  closeColumns(cols);
  Layout layout(std::move(cols));

  Rows rows;
  std::vector<std::string> cells;
  for (size_t j = h + 1; j < lines.size(); ++j) {
    if (blankText(lines[j])) continue;
    bool any;
    layout.cut(lines[j], cells, any);
    if (any) rows.push_back(RowAccess::make(layout.schema, std::move(cells)));
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Key-value texts

std::map<std::string, std::string> parseKeyValueBlock(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto line : splitLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trimText(line.substr(0, colon));
    auto value = trimText(line.substr(colon + 1));
    if (key.empty() || value.empty()) continue;
    out.insert_or_assign(std::string(key), std::string(value));
  }
  return out;
}

std::map<std::string, std::string> parseUptime(std::string_view text) {
  static const std::pair<std::string_view, const char*> labels[] = {
      {"Uptime:", "uptime"},
      {"1  minute:", "load1"},
      {"5  minutes:", "load5"},
      {"15 minutes:", "load15"},
  };
  std::map<std::string, std::string> out;
  for (auto raw : splitLines(text)) {
    auto line = trimText(raw);
    for (auto& [label, key] : labels) {
      if (hasPrefix(line, label)) {
        out.insert_or_assign(key, std::string(trimText(line.substr(label.size()))));
        break;
      }
    }
  }
  return out;
}

std::vector<std::map<std::string, std::string>> parseCPUs(std::string_view text) {
  static constexpr std::string_view marker = "CPU socket:";
  std::vector<std::map<std::string, std::string>> out;
  size_t from = 0;
  while (true) {
    size_t at = text.find(marker, from);
    auto piece = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (!blankText(piece)) {
      size_t nl = piece.find('\n');
      auto first = trimText(piece.substr(0, nl));
      auto rest = nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
      auto m = parseKeyValueBlock(rest);
      m.insert_or_assign("Socket", std::string(first));
      out.push_back(std::move(m));
    }
    if (at == std::string_view::npos) break;
    from = at + marker.size();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Routes

namespace {

constexpr std::string_view protocolOf(char letter) {
  switch (letter) {
    case 'K': return "kernel";
    case 'C': return "connected";
    case 'L': return "local";
    case 'S': return "static";
    case 'R': return "rip";
    case 'O': return "ospf";
    case 'I': return "isis";
    case 'B': return "bgp";
    case 'E': return "eigrp";
    case 'N': return "nhrp";
    case 'T': return "table";
    case 'v': return "vnc";
    case 'V': return "vnc-direct";
    case 'A': return "babel";
    case 'F': return "pbr";
    case 'f': return "openfabric";
    case 't': return "table-direct";
    default: return {};
  }
}

// Classes of the bytes the route readers look at, one table lookup each.
enum RouteCharClass : uint8_t {
  kLayoutSpace = 1 << 0,  // white space of the layout: blank, \t, \n, \f, \r
  kTrimSpace = 1 << 1,    // ASCII white space as trimming sees it: blank, \t to \r
  kDigit = 1 << 2,
  kAddress = 1 << 3,      // hexadecimal digits, ":" and "."
  kUptimeTail = 1 << 4,   // digits, lower-case letters and ":"
  kCodeFlag = 1 << 5,     // a flag after the code letter, or a blank in its place
  kWordChar = 1 << 6,     // printable ASCII but the blank
  kRouteLetter = 1 << 7,  // the first letter of a route code
};

constexpr std::array<uint8_t, 256> kRouteChars = [] {
  std::array<uint8_t, 256> t{};
  auto add = [&](std::string_view chars, uint8_t cls) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= cls;
  };
  add(" \t\n\f\r", kLayoutSpace);
  add(" \t\n\v\f\r", kTrimSpace);
  add("0123456789", kDigit | kAddress | kUptimeTail);
  add("abcdefABCDEF:.", kAddress);
  add("abcdefghijklmnopqrstuvwxyz:", kUptimeTail);
  add(">*qrbto ", kCodeFlag);
  for (int c = '!'; c < 0x7f; ++c) t[static_cast<size_t>(c)] |= kWordChar;
  for (size_t c = 0; c < t.size(); ++c) {
    if (!protocolOf(static_cast<char>(c)).empty()) t[c] |= kRouteLetter;
  }
  return t;
}();

bool is(char c, uint8_t cls) { return (kRouteChars[static_cast<unsigned char>(c)] & cls) != 0; }

// The bytes of s from b up to e (b <= e <= s.size(), unchecked).
std::string_view cut(std::string_view s, size_t b, size_t e) { return {s.data() + b, e - b}; }

size_t skip(std::string_view s, size_t i, uint8_t cls) {
  while (i < s.size() && is(s[i], cls)) ++i;
  return i;
}

// The three parts of a route line.
struct RouteLineParts {
  std::string_view code;    // the letter and its flags
  std::string_view prefix;  // "address/length"
  std::string_view rest;    // after the blanks that follow the prefix
};

// Reads the line as a code of codeEnd bytes, blanks, the prefix (one word
// ending in "/" and digits, with something before the "/"), blanks and the
// rest.
bool matchAfterCode(std::string_view line, size_t codeEnd, RouteLineParts& out) {
  if (codeEnd >= line.size() || !is(line[codeEnd], kLayoutSpace)) return false;
  size_t start = skip(line, codeEnd, kLayoutSpace);
  size_t end = start;
  while (end < line.size() && !is(line[end], kLayoutSpace)) ++end;
  if (end == line.size()) return false;  // no word, or no blank after it
  size_t digits = end;
  while (digits > start && is(line[digits - 1], kDigit)) --digits;
  if (digits == end || digits < start + 2 || line[digits - 1] != '/') return false;
  out.code = cut(line, 0, codeEnd);
  out.prefix = cut(line, start, end);
  out.rest = cut(line, skip(line, end, kLayoutSpace), line.size());
  return true;
}

// Splits a line whose first character is a route letter (trailing blanks
// removed) into its parts. A code takes as many flags (at most two) as still
// leave a valid line.
bool matchRouteLine(std::string_view line, RouteLineParts& out) {
  size_t flags = 0;
  while (flags < 2 && 1 + flags < line.size() && is(line[1 + flags], kCodeFlag)) ++flags;
  for (size_t n = flags + 1; n-- > 0;) {
    if (matchAfterCode(line, 1 + n, out)) return true;
  }
  return false;
}

// The address after the first "via " that is followed by one.
std::string_view routeNextHop(std::string_view rest) {
  for (size_t at = rest.find("via "); at != std::string_view::npos; at = rest.find("via ", at + 1)) {
    size_t e = skip(rest, at + 4, kAddress);
    if (e > at + 4) return cut(rest, at + 4, e);
  }
  return {};
}

// The "distance/metric" within the first "[digits/digits]".
std::string_view routeDistance(std::string_view rest) {
  for (size_t at = rest.find('['); at != std::string_view::npos; at = rest.find('[', at + 1)) {
    size_t slash = skip(rest, at + 1, kDigit);
    if (slash == at + 1 || slash == rest.size() || rest[slash] != '/') continue;
    size_t close = skip(rest, slash + 1, kDigit);
    if (close == slash + 1 || close == rest.size() || rest[close] != ']') continue;
    return cut(rest, at + 1, close);
  }
  return {};
}

// The uptime after the last comma: digits, a unit letter (d, h, m, w, s) or
// ":", then digits, lower-case letters and ":", with only blanks around it.
std::string_view routeUptime(std::string_view rest) {
  size_t comma = rest.rfind(',');
  if (comma == std::string_view::npos) return {};
  size_t b = skip(rest, comma + 1, kLayoutSpace);
  size_t e = rest.size();
  while (e > b && is(rest[e - 1], kLayoutSpace)) --e;
  size_t i = skip(rest, b, kDigit);
  if (i == b || i == e) return {};
  switch (rest[i]) {
    case 'd':
    case 'h':
    case 'm':
    case 'w':
    case 's':
    case ':': break;
    default: return {};
  }
  for (++i; i < e; ++i) {
    if (!is(rest[i], kUptimeTail)) return {};
  }
  return cut(rest, b, e);
}

// trimText, with the common case (ASCII at both ends) decided without
// decoding.
std::string_view trimmed(std::string_view s) {
  size_t b = skip(s, 0, kTrimSpace), e = s.size();
  while (e > b && is(s[e - 1], kTrimSpace)) --e;
  s = cut(s, b, e);
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  return trimText(s);
}

// The next white-space separated word of s at or after byte i (i moves past
// it); "" when none is left.
std::string_view nextWord(std::string_view s, size_t& i) {
  size_t len;
  while (i < s.size() && unicodeSpaceAt(s, i, len)) i += len;
  size_t start = i;
  while (i < s.size() && !unicodeSpaceAt(s, i, len)) i += len;
  return cut(s, start, i);
}

// The word of a piece that is one word alone, or one word followed by
// "onlink" or "inactive"; "" for any other piece.
std::string_view loneWord(std::string_view piece) {
  // Most pieces are one ASCII word.
  if (skip(piece, 0, kWordChar) == piece.size()) return piece;
  size_t i = 0;
  auto first = nextWord(piece, i);
  auto second = nextWord(piece, i);
  if (second.empty()) return first;
  if (second != "onlink" && second != "inactive") return {};
  return nextWord(piece, i).empty() ? first : std::string_view();
}

// A (trimmed, non-empty) piece that tells something other than the
// interface: the next hop, the weight, a directly connected network, the
// distance or a recursive resolution.
bool isNotInterface(std::string_view piece) {
  switch (piece.front()) {
    case '[': return true;
    case 'v':
      if (piece.starts_with("via ")) return true;
      break;
    case 'w':
      if (piece.starts_with("weight ")) return true;
      break;
    case 'i':
      if (piece.starts_with("is directly connected")) return true;
      break;
    default: break;
  }
  return piece.find('(') != std::string_view::npos;
}

// The interface named by the rest of a route line: the first comma-separated
// piece that is a lone word (or a word followed by "onlink" or "inactive")
// and not the next hop, the weight, the uptime or a recursive resolution.
std::string_view routeInterface(std::string_view rest, std::string_view uptime) {
  size_t from = 0;
  while (from <= rest.size()) {
    size_t end = std::min(rest.find(',', from), rest.size());
    auto piece = trimmed(cut(rest, from, end));
    from = end + 1;
    if (piece.empty() || piece == uptime || isNotInterface(piece)) continue;
    if (auto word = loneWord(piece); !word.empty()) return word;
  }
  return {};
}

// Lines in the text: an upper bound of its routes. Counted in blocks small
// enough for a byte counter, which the compiler turns into vector compares.
size_t lineCount(std::string_view text) {
  constexpr size_t block = 240;
  size_t n = 1, i = 0;
  for (; i + block <= text.size(); i += block) {
    uint8_t inBlock = 0;
    for (size_t k = 0; k < block; ++k) inBlock += text[i + k] == '\n';
    n += inBlock;
  }
  for (; i < text.size(); ++i) n += text[i] == '\n';
  return n;
}

// Adds the record of one line (its first character a route letter) when it
// is a route.
void addRoute(std::vector<Route>& out, std::string_view raw) {
  size_t e = raw.size();
  while (e > 0 && raw[e - 1] == ' ') --e;
  RouteLineParts parts;
  if (!matchRouteLine(cut(raw, 0, e), parts)) return;
  auto rest = parts.rest;
  auto uptime = routeUptime(rest);
  auto flag = [&](char c) { return std::find(parts.code.begin(), parts.code.end(), c) != parts.code.end(); };
  out.emplace_back(trimmed(raw), parts.code[0], parts.prefix, flag('>'), flag('*'), routeNextHop(rest),
                   routeInterface(rest, uptime), routeDistance(rest), uptime);
}

}  // namespace

std::string_view routeProtocol(char letter) { return protocolOf(letter); }

Route::Span Route::spanIn(std::string_view raw, std::string_view part) {
  if (part.empty()) return {};
  if (part.data() < raw.data() || part.data() + part.size() > raw.data() + raw.size())
    throw std::invalid_argument("route field outside its line");
  return {static_cast<uint32_t>(part.data() - raw.data()), static_cast<uint32_t>(part.size())};
}

Route::Route(std::string_view raw, char code, std::string_view prefix, bool selected, bool fib, std::string_view via,
             std::string_view interface, std::string_view distance, std::string_view uptime)
    : line_(raw.data()),
      rawLength_(static_cast<uint32_t>(raw.size())),
      prefix_(spanIn(raw, prefix)),
      via_(spanIn(raw, via)),
      interface_(spanIn(raw, interface)),
      distance_(spanIn(raw, distance)),
      uptime_(spanIn(raw, uptime)),
      code_(code),
      selected_(selected),
      fib_(fib) {
  if (raw.size() > UINT32_MAX) throw std::invalid_argument("route line too long");
}

std::string_view Route::protocol() const { return protocolOf(code_); }

bool operator==(const Route& a, const Route& b) {
  return a.raw() == b.raw() && a.prefix() == b.prefix() && a.protocol() == b.protocol() &&
         a.selected() == b.selected() && a.fib() == b.fib() && a.via() == b.via() && a.interface() == b.interface() &&
         a.distance() == b.distance() && a.uptime() == b.uptime();
}

std::vector<Route> parseRoutes(std::string_view text) {
  std::vector<Route> out;
  out.reserve(lineCount(text));
  adviseHugePages(out.data(), out.capacity() * sizeof(Route));
  const char* at = text.data();
  const char* const end = at + text.size();
  while (true) {
    auto nl = static_cast<const char*>(at == end ? nullptr : std::memchr(at, '\n', static_cast<size_t>(end - at)));
    std::string_view raw(at, static_cast<size_t>((nl ? nl : end) - at));
    // The code letter is the line's first character: lines that cannot be
    // routes (the legend, indented next hops) end here.
    if (!raw.empty() && is(raw[0], kRouteLetter)) addRoute(out, raw);
    if (!nl) break;
    at = nl + 1;
  }
  return out;
}

void appendRouteJSON(std::string& out, const Route& r) {
  auto member = [&](std::string_view key, std::string_view value) {
    out += key;
    appendJSONString(out, value);
  };
  auto optionalMember = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) member(key, value);
  };
  member("{\"prefix\":", r.prefix());
  member(",\"protocol\":", r.protocol());
  out += r.selected() ? ",\"selected\":true" : ",\"selected\":false";
  out += r.fib() ? ",\"fib\":true" : ",\"fib\":false";
  optionalMember(",\"via\":", r.via());
  optionalMember(",\"interface\":", r.interface());
  optionalMember(",\"distance\":", r.distance());
  optionalMember(",\"uptime\":", r.uptime());
  member(",\"raw\":", r.raw());
  out += '}';
}

RouteListing::RouteListing(std::string text) : RouteListing(std::make_shared<const std::string>(std::move(text))) {}

namespace {

// Bytes that a JSON string holds as they are, and the line feed (written as
// "\n" wherever it stands): printable ASCII but the quote, the backslash and
// the three characters escaped for HTML.
constexpr std::array<bool, 256> kPlainForJSON = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("\"\\<>&")) t[static_cast<unsigned char>(c)] = false;
  t['\n'] = true;
  return t;
}();

}  // namespace

std::optional<std::vector<TextRun>> jsonEscapedRuns(std::string_view text) {
  if (text.size() > UINT32_MAX) return std::nullopt;
  const size_t most = text.size() / 32 + 16;
  std::vector<TextRun> runs;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (kPlainForJSON[bytes[i]]) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && !kPlainForJSON[bytes[i]]) ++i;
    if (runs.size() == most) return std::nullopt;
    runs.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(i - start)});
  }
  return runs;
}

RouteListing::RouteListing(std::shared_ptr<const std::string> text)
    : text_(std::move(text)),
      routes_(text_ ? std::make_shared<const std::vector<Route>>(parseRoutes(*text_)) : nullptr) {
  if (!text_) return;
  if (auto runs = jsonEscapedRuns(*text_)) escaped_ = std::make_shared<const std::vector<TextRun>>(std::move(*runs));
}

const std::string& RouteListing::text() const {
  static const std::string none;
  return text_ ? *text_ : none;
}

const std::vector<Route>& RouteListing::routes() const {
  static const std::vector<Route> none;
  return routes_ ? *routes_ : none;
}

// ---------------------------------------------------------------------------
// Interface detail

std::optional<InterfaceDetail> parseInterfaceDetail(std::string_view text) {
  const auto& p = patterns();
  InterfaceDetail d;
  std::map<std::string, uint64_t>* pendingMap = nullptr;
  std::vector<std::string_view> pendingWords;
  re2::StringPiece g[4];

  for (auto raw : splitLines(text)) {
    auto line = trimText(raw);
    if (pendingMap) {
      auto values = textFields(line);
      for (size_t k = 0; k < values.size() && k < pendingWords.size(); ++k) {
        pendingMap->insert_or_assign(std::string(pendingWords[k]), parseUnsigned(values[k]));
      }
      pendingMap = nullptr;
      pendingWords.clear();
      continue;
    }
    if (hasPrefix(line, "RX:") || hasPrefix(line, "TX:")) {
      bool rx = hasPrefix(line, "RX:");
      auto rest = line;
      if (hasPrefix(rest, "RX:")) rest.remove_prefix(3);
      if (hasPrefix(rest, "TX:")) rest.remove_prefix(3);
      pendingWords = textFields(rest);
      pendingMap = rx ? &d.rx : &d.tx;
      continue;
    }
    if (hasPrefix(line, "link/ether")) {
      auto f = textFields(line);
      if (f.size() >= 2) d.mac = std::string(f[1]);
      continue;
    }
    if (hasPrefix(line, "inet ") || hasPrefix(line, "inet6 ")) {
      auto f = textFields(line);
      if (f.size() >= 2) d.addresses.emplace_back(f[1]);
      continue;
    }
    if (hasPrefix(line, "Description:")) {
      d.description = std::string(trimText(line.substr(12)));
      continue;
    }
    if (!d.name.empty()) continue;
    if (!p.interfaceHeader.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, g, 4)) {
      continue;
    }
    auto name = view(g[1]);
    d.name = std::string(name.substr(0, name.find('@')));
    if (!g[2].empty()) {
      for (auto& f : split(view(g[2]), ",")) d.flags.push_back(std::move(f));
    }
    forEachMatch(p.interfaceAttribute, view(g[3]), 3, [&](const std::vector<re2::StringPiece>& a) {
      auto key = view(a[1]);
      auto value = view(a[2]);
      if (key == "mtu") d.mtu = parseInt64(value).value_or(0);
      else if (key == "qdisc") d.qdisc = std::string(value);
      else if (key == "state") d.state = std::string(value);
    });
  }
  if (d.name.empty()) return std::nullopt;
  return d;
}

// ---------------------------------------------------------------------------
// Commits, processes

std::vector<CommitRevision> parseCommits(std::string_view text) {
  const auto& p = patterns();
  std::vector<CommitRevision> out;
  re2::StringPiece g[5];
  for (auto line : splitLines(text)) {
    if (!p.commitLine.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH, g, 5)) {
      continue;
    }
    out.push_back(CommitRevision{parseInt64(view(g[1])).value_or(0), std::string(view(g[2])), std::string(view(g[3])),
                                 std::string(view(g[4]))});
  }
  return out;
}

Rows parseProcesses(std::string_view text) {
  static const auto schema = std::make_shared<const Row::Schema>(
      std::vector<std::string>{"pid", "tty", "stat", "time", "command"});
  Rows out;
  auto lines = splitLines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = textFields(lines[i]);
    if (f.size() < 5) continue;
    std::string command(f[4]);
    for (size_t k = 5; k < f.size(); ++k) {
      command += ' ';
      command += f[k];
    }
    out.push_back(RowAccess::make(schema, {std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
                                           std::move(command)}));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Sections

std::vector<Section> splitSections(std::string_view text) {
  std::string buf;
  auto t = normalizeNewlines(text, buf);
  std::vector<std::string_view> pieces;
  size_t from = 0;
  forEachMatch(patterns().sectionSeparator, t, 1, [&](const std::vector<re2::StringPiece>& g) {
    size_t b = static_cast<size_t>(g[0].data() - t.data());
    pieces.push_back(t.substr(from, b - from));
    from = b + g[0].size();
  });
  pieces.push_back(t.substr(from));

  std::vector<Section> out;
  for (auto piece : pieces) {
    while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
    if (blankText(piece)) continue;
    auto title = trimText(piece.substr(0, piece.find('\n')));
    if (hasPrefix(title, "Rulesets")) continue;
    auto rows = parseTable(piece);
    if (!rows) continue;
    out.push_back(Section{std::string(title), std::move(*rows)});
  }
  return out;
}

std::vector<Section> splitPKISections(std::string_view text) {
  auto lines = splitLines(text);
  std::vector<Section> out;
  // Lines are views into text, so the body of a section (the lines between
  // its title and the next, joined by "\n") is one stretch of the text.
  auto finish = [&](size_t first, size_t last) {
    std::string_view body;
    if (first < last) {
      size_t b = static_cast<size_t>(lines[first].data() - text.data());
      size_t e = static_cast<size_t>(lines[last - 1].data() - text.data()) + lines[last - 1].size();
      body = text.substr(b, e - b);
    }
    out.back().rows = orEmpty(parseTable(body));
  };
  size_t bodyStart = 0;
  bool open = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    auto trimmed = trimText(line);
    if (trimmed.empty() || !hasSuffix(trimmed, ":") || line.front() == ' ') continue;
    if (open) finish(bodyStart, i);
    trimmed.remove_suffix(1);
    out.push_back(Section{std::string(trimmed), {}});
    open = true;
    bodyStart = i + 1;
  }
  if (open) finish(bodyStart, lines.size());
  return out;
}

// ---------------------------------------------------------------------------
// VRRP and small readers

VRRPStatus parseVRRP(std::string_view text) {
  VRRPStatus st;
  if (contains(text, "not available") || blankText(text)) return st;
  st.running = true;
  auto rows = parseTable(text);
  if (!rows) return st;
  for (auto& r : *rows) {
    if (r.get("Name").empty()) continue;
    st.groups.push_back(VRRPGroupState{r.get("Name"), r.get("Interface"), r.get("VRID"), r.get("State"),
                                       r.get("Priority"), r.get("Last Transition")});
  }
  return st;
}

std::pair<std::string, std::string> splitHostPort(std::string_view text) {
  if (auto cut = cutAtLastColon(text)) return {std::string(cut->first), std::string(cut->second)};
  return {std::string(text), ""};
}

uint64_t atoiSafe(std::string_view text) { return parseUnsigned(trimText(text)); }

std::optional<int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (r.ec != std::errc()) return std::nullopt;
  constexpr auto maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (mag > maxPos + 1) return std::nullopt;
    return mag == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > maxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

}  // namespace qb::views
