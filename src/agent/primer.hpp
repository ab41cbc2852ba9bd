// The cache primer: a background task that reads a fixed set of
// configuration and op-mode paths of the managed router at start, every
// interval (10 s) and whenever a configuration write signals the wake
// channel, so that the views usually find warm entries in the read cache. It
// only reads; every result and error is thrown away, and nothing is logged.
//
// Passes run one at a time on the primer's own thread. A wake signal that
// arrives during a pass waits in the channel's one slot; ticks that fall due
// during a long pass are dropped but for one. A stop request ends the task
// after the pass under way. Not started with --demo.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/vyos/cache.hpp"
#include "core/base/duration.hpp"

namespace qb {

class VyOSClient;

inline constexpr Duration kPrimerInterval = std::chrono::seconds(10);

struct PrimerDeps {
  VyOSClient& client;  // the managed router's
  WakeSignal& wake;    // the client's configChanged()
  // The interface details through the read cache (the interfaces view's reads).
  std::function<void()> interfaces;
  // The installed apps with their health probes.
  std::function<void()> installed;
  Duration interval = kPrimerInterval;
};

// The configuration subtrees of a pass, in order (the empty path first).
const std::vector<std::vector<std::string>>& primedConfigPaths();
// The op-mode paths of a pass, in order ("interfaces wireguard" last).
const std::vector<std::vector<std::string>>& primedShowPaths();

// One priming pass.
void primeOnce(const PrimerDeps& d);

// The primer task: a pass at once, then one per tick or wake signal until
// stop is requested.
void runPrimer(const PrimerDeps& d, std::stop_token stop);

}  // namespace qb
