#include "core/base/errors.hpp"

#include <cstring>

namespace qb {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Lower-case the first letter unless the word is an acronym.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace qb
