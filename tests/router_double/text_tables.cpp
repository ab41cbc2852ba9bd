/*
 * Parses and renders plain-text tables and compares two texts line by line. Both parsers split the
 * text into lines, find where each column starts, and cut the header and every later non-blank
 * line at those offsets into trimmed cells. parseTable takes the column starts from a dash
 * underline; parseAligned takes them from gaps of two or more blanks in the header. The renderers
 * size each column to its widest cell and put two blanks between columns. lineDiff reports a line
 * only when it is absent from the other text, so line order and repeat counts are ignored.
 */
#include "router_double/text_tables.hpp"

#include <algorithm>
#include <set>
#include <sstream>

namespace qbtest::text {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    // Dropping a trailing carriage return makes CRLF and LF text give the same lines, for parsing
    // and for lineDiff.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return rtrim(s.substr(b));
}

bool isDashLine(const std::string& line) {
  std::string t = trim(line);
  // The line must hold only dashes and blanks and at least one "--", so "- -" does not count as an
  // underline.
  return !t.empty() && t.find_first_not_of("- ") == std::string::npos && t.find("--") != std::string::npos;
}

// Cuts a line at the given column starts.
std::vector<std::string> cut(const std::string& line, const std::vector<size_t>& starts) {
  std::vector<std::string> cells;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t b = starts[i];
    // The last column has no end, so its cell takes the rest of the line.
    size_t e = i + 1 < starts.size() ? starts[i + 1] : std::string::npos;
    // A line too short to reach a column start gets "" for that cell, which keeps every row as
    // wide as the header.
    cells.push_back(b < line.size() ? trim(line.substr(b, e == std::string::npos ? e : e - b)) : "");
  }
  return cells;
}

std::vector<size_t> widths(const Table& t, size_t extra) {
  std::vector<size_t> w;
  for (const auto& h : t.header) w.push_back(h.size());
  for (const auto& r : t.rows) {
    // Cells past the header's count are ignored here, and row() never prints them either.
    for (size_t i = 0; i < r.size() && i < w.size(); ++i) w[i] = std::max(w[i], r[i].size());
  }
  for (auto& x : w) x += extra;
  return w;
}

std::string row(const std::vector<std::string>& cells, const std::vector<size_t>& w, size_t gap) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    std::string c = i < cells.size() ? cells[i] : "";
    out += c;
    // The padding fills the cell to its column width and adds the gap: a width of 5, cell "ab" and
    // gap 2 give 5 blanks.
    if (i + 1 < w.size()) out += std::string(w[i] - c.size() + gap, ' ');
  }
  return rtrim(out) + "\n";
}

}  // namespace

Table parseTable(const std::string& text) {
  Table t;
  auto ls = lines(text);
  for (size_t i = 0; i + 1 < ls.size(); ++i) {
    // The header is the first non-blank line directly followed by a dash line; the break below
    // means only the first such pair is used.
    if (trim(ls[i]).empty() || !isDashLine(ls[i + 1])) continue;
    std::vector<size_t> starts;
    const std::string& dash = ls[i + 1];
    for (size_t k = 0; k < dash.size(); ++k) {
      // A column starts at each dash that opens a run, so "----  ---" gives starts 0 and 6.
      if (dash[k] == '-' && (k == 0 || dash[k - 1] == ' ')) starts.push_back(k);
    }
    t.header = cut(ls[i], starts);
    for (size_t j = i + 2; j < ls.size(); ++j) {
      if (trim(ls[j]).empty()) continue;
      t.rows.push_back(cut(ls[j], starts));
    }
    break;
  }
  return t;
}

std::string renderDashTable(const Table& t) {
  auto w = widths(t, 0);
  std::string out = row(t.header, w, 2);
  std::vector<std::string> dashes;
  for (size_t x : w) dashes.push_back(std::string(x, '-'));
  out += row(dashes, w, 2);
  for (const auto& r : t.rows) out += row(r, w, 2);
  return out;
}

Table parseAligned(const std::string& text) {
  Table t;
  auto ls = lines(text);
  size_t h = 0;
  while (h < ls.size() && trim(ls[h]).empty()) ++h;
  // Text with no non-blank line yields an empty table.
  if (h >= ls.size()) return t;
  const std::string& head = ls[h];
  std::vector<size_t> starts;
  for (size_t k = 0; k < head.size(); ++k) {
    if (head[k] == ' ') continue;
    // In "Name  Tag Size" the starts are 0 and 6; "Size" follows a single blank, so "Tag Size"
    // stays one cell.
    bool begins = k == 0 || (k >= 2 && head[k - 1] == ' ' && head[k - 2] == ' ') || (k == 1 && head[0] == ' ');
    if (begins) starts.push_back(k);
  }
  t.header = cut(head, starts);
  for (size_t j = h + 1; j < ls.size(); ++j) {
    if (trim(ls[j]).empty()) continue;
    t.rows.push_back(cut(ls[j], starts));
  }
  return t;
}

std::string renderAligned(const Table& t) {
  auto w = widths(t, 0);
  std::string out = row(t.header, w, 2);
  // This is the same layout as renderDashTable, without the dash row.
  for (const auto& r : t.rows) out += row(r, w, 2);
  return out;
}

std::string lineDiff(const std::string& before, const std::string& after) {
  auto a = lines(before);
  auto b = lines(after);
  std::multiset<std::string> inA(a.begin(), a.end());
  std::multiset<std::string> inB(b.begin(), b.end());
  std::string out;
  for (const auto& l : a) {
    if (!inB.count(l)) out += "-" + l + "\n";
  }
  for (const auto& l : b) {
    if (!inA.count(l)) out += "+" + l + "\n";
  }
  return out;
}

}  // namespace qbtest::text
