#include "core/options.hpp"

#include "core/http/httputil.hpp"

namespace qb {

Options& opts() {
  static Options o;
  return o;
}

namespace {

// The HTTP frame reads these two options per request through its own hooks.
[[maybe_unused]] const bool kFrameFactsInstalled = [] {
  setFrameFacts({[] { return opts().trustProxy; }, [] { return !opts().tlsCert.empty(); }});
  return true;
}();

}  // namespace

}  // namespace qb
