// Parsers for the router's op-mode ("show") texts.
//
// Every parser is a pure function of one text: it never fails, never logs
// and keeps no state, so any number of requests may parse at once. A text
// that a parser does not recognise gives an empty result; the table parsers
// tell "no table at all" (std::nullopt, written as JSON null) from "a table
// without rows" (an empty list, written as []).
//
// Positions within a line count characters (code points, an invalid byte
// counting as one), not bytes. Trimming and field splitting treat every
// Unicode white-space character as white space.
//
// Lifetime: the records of parseRoutes (`Route`) do not copy the text; their
// members are views into it. The text must outlive the records and stay
// unchanged while they are used; a caller that keeps routes beyond the text
// it parsed holds both in a RouteListing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"

namespace qb::views {

// One row of a parsed table: a map from column name to cell text.
//
// Every row of a table answers for every column of that table (a cell the
// line did not reach reads as ""), yet stores only the cells its own line
// reached, so a header with very many columns over many short lines costs
// no more than the text itself.
class Row {
 public:
  Row() = default;

  // The cell under a column name; "" when the table has no such column.
  const std::string& get(std::string_view name) const;
  const std::string& operator[](std::string_view name) const { return get(name); }
  bool contains(std::string_view name) const;
  // Number of columns.
  size_t size() const;
  // Every column with its cell, names ascending.
  std::map<std::string, std::string> toMap() const;

  friend bool operator==(const Row& a, const Row& b) { return a.toMap() == b.toMap(); }

  struct Schema;  // column names of one table, shared by its rows

 private:
  friend struct RowAccess;
  std::shared_ptr<const Schema> schema_;
  std::vector<std::string> cells_;  // by column slot; missing trailing slots are ""
};

using Rows = std::vector<Row>;

// A row as a JSON object, keys ascending.
template <class J>
void to_json(J& j, const Row& r) {
  j = J::object();
  for (auto& [k, v] : r.toMap()) j[k] = v;
}

// None becomes an empty list.
Rows orEmpty(std::optional<Rows> rows);
// None as JSON null, else the rows as a list.
ordered_json rowsJSON(const std::optional<Rows>& rows);

// One column of a table: where it starts and ends, in characters (end -1
// means the end of the line).
struct Column {
  std::string name;
  int64_t start = 0;
  int64_t end = -1;
  friend bool operator==(const Column&, const Column&) = default;
};

// The characters of line from start up to, not including, end (-1 or an end
// beyond the line means the end of the line); "" when start lies at or
// beyond the end.
std::string slice(std::string_view line, int64_t start, int64_t end);

// A table whose header line is underlined by a dash line. None when no such
// header is found.
std::optional<Rows> parseTable(std::string_view text);
// The columns that the dash runs of a dash line cut from a header line.
std::vector<Column> columnsFromDashes(std::string_view header, std::string_view dashes);
// A table aligned with blanks only: the first non-blank line is the header,
// words joined by single blanks naming one column. None without a header.
std::optional<Rows> parseAlignedTable(std::string_view text);
// "key: value" lines; a later key replaces an earlier one.
std::map<std::string, std::string> parseKeyValueBlock(std::string_view text);
// The uptime text: at most "uptime", "load1", "load5" and "load15".
std::map<std::string, std::string> parseUptime(std::string_view text);
// The CPU text: one map per "CPU socket:" piece, its first line as "Socket".
std::vector<std::map<std::string, std::string>> parseCPUs(std::string_view text);

// One line of the routing daemon's route listing. A record is its line in
// the parsed text, the places of its fields in that line and its code
// letter, so it is small, cheap to copy and lives no longer than that text:
// a full table holds a million of them.
class Route {
 public:
  Route() = default;
  // code: the letter of the route code (protocol() names it). Every view
  // lies within raw; empty ones may lie anywhere.
  Route(std::string_view raw, char code, std::string_view prefix, bool selected, bool fib, std::string_view via,
        std::string_view interface, std::string_view distance, std::string_view uptime);

  std::string_view prefix() const { return field(prefix_); }
  std::string_view protocol() const;
  bool selected() const { return selected_; }
  bool fib() const { return fib_; }
  std::string_view via() const { return field(via_); }
  std::string_view interface() const { return field(interface_); }
  std::string_view distance() const { return field(distance_); }
  std::string_view uptime() const { return field(uptime_); }
  std::string_view raw() const { return {line_, rawLength_}; }

  friend bool operator==(const Route& a, const Route& b);

 private:
  struct Span {
    uint32_t at = 0;
    uint32_t length = 0;
  };
  static Span spanIn(std::string_view raw, std::string_view part);
  std::string_view field(Span s) const { return {line_ + s.at, s.length}; }

  const char* line_ = nullptr;
  uint32_t rawLength_ = 0;
  Span prefix_, via_, interface_, distance_, uptime_;
  char code_ = 0;
  bool selected_ = false;
  bool fib_ = false;
};

template <class J>
void to_json(J& j, const Route& r) {
  j = J::object();
  j["prefix"] = r.prefix();
  j["protocol"] = r.protocol();
  j["selected"] = r.selected();
  j["fib"] = r.fib();
  if (!r.via().empty()) j["via"] = r.via();
  if (!r.interface().empty()) j["interface"] = r.interface();
  if (!r.distance().empty()) j["distance"] = r.distance();
  if (!r.uptime().empty()) j["uptime"] = r.uptime();
  j["raw"] = r.raw();
}

// Appends the record as JSON, byte for byte what to_json and toJSON give,
// without building a tree.
void appendRouteJSON(std::string& out, const Route& r);

// The route listing of "show ip route" (and its IPv6 form), in text order.
// The records view text (see the top of this header).
std::vector<Route> parseRoutes(std::string_view text);
// The protocol name for the first letter of a route code; "" when the letter
// is not a route code.
std::string_view routeProtocol(char letter);

// A stretch of a text: its first byte and its length.
struct TextRun {
  uint32_t at = 0;
  uint32_t length = 0;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

// The stretches of text that a JSON string does not carry byte for byte: each
// run of bytes that are neither printable ASCII (but the quote, the backslash,
// "<", ">" and "&") nor the line feed, in text order. Outside them the text is
// printable ASCII and line feeds, which a JSON string holds as they are but
// for "\n". A run ends at a printable byte or a line feed, where no character
// of several bytes can continue, so each run may be escaped apart from the
// rest. None (std::nullopt) when the text is longer than a run can address,
// or when the runs would take more than a thirty-second of the text: then
// nothing is known to be plain.
std::optional<std::vector<TextRun>> jsonEscapedRuns(std::string_view text);

// A route listing that owns its text: the routes view a copy that no copy or
// move of the listing relocates, so the listing can be stored and handed on
// like any value. Copies share the (unchanging) text and records, made once
// at construction; any number of threads may read one listing at once.
class RouteListing {
 public:
  RouteListing() = default;
  explicit RouteListing(std::string text);
  // Parses a text shared with others (such as the read cache's).
  explicit RouteListing(std::shared_ptr<const std::string> text);

  const std::string& text() const;
  // The text itself, for readers that keep it; null for the empty listing.
  const std::shared_ptr<const std::string>& sharedText() const { return text_; }
  const std::vector<Route>& routes() const;
  // jsonEscapedRuns of the text, so that a writer of its JSON copies the
  // plain rest as it is; null when they are not known.
  const std::vector<TextRun>* escapedRuns() const { return escaped_.get(); }

 private:
  std::shared_ptr<const std::string> text_;  // null for the empty listing
  std::shared_ptr<const std::vector<Route>> routes_;
  std::shared_ptr<const std::vector<TextRun>> escaped_;  // null when not known
};

// One interface as the per-interface op-mode text shows it.
struct InterfaceDetail {
  std::string name;
  std::vector<std::string> flags;
  int64_t mtu = 0;
  std::string qdisc;
  std::string state;
  std::string mac;
  std::vector<std::string> addresses;
  std::string description;
  std::map<std::string, uint64_t> rx;
  std::map<std::string, uint64_t> tx;
  friend bool operator==(const InterfaceDetail&, const InterfaceDetail&) = default;
};

template <class J>
void to_json(J& j, const InterfaceDetail& d) {
  j = J::object();
  j["name"] = d.name;
  j["flags"] = J::array();
  for (auto& f : d.flags) j["flags"].push_back(f);
  j["mtu"] = d.mtu;
  j["qdisc"] = d.qdisc;
  j["state"] = d.state;
  j["mac"] = d.mac;
  j["addresses"] = J::array();
  for (auto& a : d.addresses) j["addresses"].push_back(a);
  if (!d.description.empty()) j["description"] = d.description;
  j["rx"] = J::object();
  for (auto& [k, v] : d.rx) j["rx"][k] = v;
  j["tx"] = J::object();
  for (auto& [k, v] : d.tx) j["tx"][k] = v;
}

// None when the text holds no interface header line.
std::optional<InterfaceDetail> parseInterfaceDetail(std::string_view text);

// One line of the commit list.
struct CommitRevision {
  int64_t revision = 0;
  std::string time;
  std::string by;
  std::string via;
  friend bool operator==(const CommitRevision&, const CommitRevision&) = default;
};

template <class J>
void to_json(J& j, const CommitRevision& c) {
  j = J::object();
  j["revision"] = c.revision;
  j["time"] = c.time;
  j["by"] = c.by;
  j["via"] = c.via;
}

std::vector<CommitRevision> parseCommits(std::string_view text);

// The process listing: rows with "pid", "tty", "stat", "time" and "command".
Rows parseProcesses(std::string_view text);

// One titled table of a text made of several.
struct Section {
  std::string title;
  Rows rows;
};

template <class J>
void to_json(J& j, const Section& s) {
  j = J::object();
  j["title"] = s.title;
  j["rows"] = J::array();
  for (auto& r : s.rows) j["rows"].push_back(r);
}

// The firewall statistics: tables cut apart by lines of 33 dashes.
std::vector<Section> splitSections(std::string_view text);
// The certificate listing: tables under unindented "Title:" lines.
std::vector<Section> splitPKISections(std::string_view text);

// One VRRP group.
struct VRRPGroupState {
  std::string name;
  std::string interface;
  std::string vrid;
  std::string state;
  std::string priority;
  std::string lastTransition;
  friend bool operator==(const VRRPGroupState&, const VRRPGroupState&) = default;
};

template <class J>
void to_json(J& j, const VRRPGroupState& g) {
  j = J::object();
  j["name"] = g.name;
  j["interface"] = g.interface;
  j["vrid"] = g.vrid;
  j["state"] = g.state;
  j["priority"] = g.priority;
  j["last_transition"] = g.lastTransition;
}

struct VRRPStatus {
  std::vector<VRRPGroupState> groups;
  bool running = false;
};

VRRPStatus parseVRRP(std::string_view text);

// The lenient split of a table cell (cutAtLastColon of core/base/net): cut
// at the last ":"; without one the whole text is the host and the port "".
// Not for addresses to connect to: those take the strict qb::splitHostPort.
std::pair<std::string, std::string> splitHostPort(std::string_view text);
// The trimmed text as an unsigned decimal; 0 when it is not one, the largest
// value when it is a number beyond the range.
uint64_t atoiSafe(std::string_view text);
// The whole text as an optionally signed decimal within the signed 64-bit
// range (leading zeros allowed; no blanks, no base prefix).
std::optional<int64_t> parseInt64(std::string_view text);

// Unicode-aware trimming and field splitting, as the parsers use them.
std::string_view trimText(std::string_view s);
std::vector<std::string_view> textFields(std::string_view s);

// True when every pattern the parsers use compiled.
bool patternsOK();

}  // namespace qb::views
