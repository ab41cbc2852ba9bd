#include "core/options.hpp"

namespace qb {

Options& opts() {
  static Options o;
  return o;
}

}  // namespace qb
