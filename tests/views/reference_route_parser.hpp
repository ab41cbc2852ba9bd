// The route parser as it was when regular expressions matched every line,
// kept for the tests and the benchmark as the reference that the parser's
// hand-written matchers must agree with. Its records view the text, as the
// parser's do.
#pragma once

#include <re2/re2.h>

#include <string_view>
#include <vector>

#include "core/base/text.hpp"
#include "views/parse.hpp"

namespace qbtest {

// Splits the text into lines, trims trailing blanks, and keeps a line only when its first
// character names a route protocol and line_ matches the whole line: a letter with up to two flag
// characters, a prefix with a length, then the rest. The rest is searched for the next hop, the
// bracketed distance and the uptime, and the interface is taken from its comma pieces. The
// matchers are compiled once per instance, and referenceRouteParser hands out one shared const
// instance.
class ReferenceRouteParser {
 public:
  std::vector<qb::views::Route> parse(std::string_view text) const {
    using qb::views::routeProtocol;
    std::vector<qb::views::Route> out;
    re2::StringPiece g[4];
    re2::StringPiece h[2];
    size_t from = 0;
    // Using <= lets a last line with no line feed be read. For "a\nb": "a" is read, from becomes
    // 2, then "b" is read, from becomes 3 and the loop ends.
    while (from <= text.size()) {
      size_t nl = text.find('\n', from);
      auto raw = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
      from = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

      auto line = raw;
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      // The cheap protocol check runs before the regular expression, so most non-route lines skip
      // the match.
      if (line.empty() || routeProtocol(line[0]).empty() ||
          !line_.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH, g, 4)) {
        continue;
      }
      auto code = view(g[1]);
      auto protocol = routeProtocol(code[0]);
      if (protocol.empty()) continue;

      std::string_view nextHop, distance, uptime;
      auto rest = view(g[3]);
      // Each search starts at its marker, so text before it cannot match. The uptime search starts
      // at the last comma and is anchored to the end: in ", weight 1, 2d03h15m" it yields
      // "2d03h15m".
      size_t via = rest.find("via "), bracket = rest.find('['), comma = rest.rfind(',');
      if (via != std::string_view::npos && search(nextHop_, rest, h, via)) nextHop = view(h[1]);
      if (bracket != std::string_view::npos && search(distance_, rest, h, bracket)) distance = view(h[1]);
      if (comma != std::string_view::npos && search(uptime_, rest, h, comma)) uptime = view(h[1]);
      out.emplace_back(qb::views::trimText(raw), code[0], view(g[2]), code.find('>') != std::string_view::npos,
                       code.find('*') != std::string_view::npos, nextHop, interfaceOf(rest, uptime), distance, uptime);
    }
    return out;
  }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    // Latin-1 matches every byte as one character, so text that is not valid UTF-8 still matches.
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }

  static std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

  static bool search(const RE2& re, std::string_view text, re2::StringPiece* groups, size_t from) {
    return re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, groups, 2);
  }

  static std::string_view interfaceOf(std::string_view rest, std::string_view uptime) {
    size_t from = 0;
    while (from <= rest.size()) {
      size_t comma = rest.find(',', from);
      size_t end = comma == std::string_view::npos ? rest.size() : comma;
      auto piece = qb::views::trimText(rest.substr(from, end - from));
      from = end + 1;
      if (piece.empty() || piece == uptime || piece.find('(') != std::string_view::npos ||
          qb::hasPrefix(piece, "via ") || qb::hasPrefix(piece, "weight ") ||
          qb::hasPrefix(piece, "is directly connected") || qb::hasPrefix(piece, "[")) {
        continue;
      }
      auto words = qb::views::textFields(piece);
      if (words.size() == 1 || (words.size() == 2 && (words[1] == "onlink" || words[1] == "inactive"))) {
        return words[0];
      }
    }
    return {};
  }

  RE2 line_{R"(^([A-Za-z][>*qrbto ]{0,2})\s+(\S+/\d+)\s+(.*)$)", options()};
  RE2 nextHop_{R"(via ([0-9a-fA-F:.]+))", options()};
  RE2 distance_{R"(\[(\d+/\d+)\])", options()};
  RE2 uptime_{R"(,\s*([0-9]+[dhmws:][0-9a-z:]*)\s*$)", options()};
};

inline const ReferenceRouteParser& referenceRouteParser() {
  // A function-local static is built once on first use, and C++ makes that first use thread-safe.
  static const ReferenceRouteParser p;
  return p;
}

}  // namespace qbtest
