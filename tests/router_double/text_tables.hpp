// Op-mode text tables the router double keeps up to date itself (system
// images, container images), and a line difference for commit diffs.
#pragma once

#include <string>
#include <vector>

namespace qbtest::text {

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// A table whose header is underlined with dashes ("show system image").
Table parseTable(const std::string& text);
std::string renderDashTable(const Table& t);

// A table aligned with blanks only, columns parted by two or more blanks
// ("show container image").
Table parseAligned(const std::string& text);
std::string renderAligned(const Table& t);

// Lines only in `before` prefixed "-", lines only in `after` prefixed "+".
std::string lineDiff(const std::string& before, const std::string& after);

}  // namespace qbtest::text
