/*
 * Warms the router client's read cache. Each pass walks two fixed path lists and then the two
 * optional callbacks. primeOnce is a single pass, and runPrimer runs one at once and then one per
 * tick or wake signal on the calling thread until stop is requested.
 */
#include "agent/primer.hpp"

#include "core/base/ticker.hpp"
#include "core/vyos/client.hpp"

namespace qb {

const std::vector<std::vector<std::string>>& primedConfigPaths() {
  static const std::vector<std::vector<std::string>> paths = {
      {},
      {"interfaces"},
      {"interfaces", "wireguard"},
      {"nat"},
      {"firewall"},
      {"firewall", "ipv4"},
      {"firewall", "group"},
      {"service"},
      {"service", "dns"},
      {"service", "dns", "dynamic"},
      {"service", "dhcp-server"},
      {"service", "suricata"},
      {"service", "ntp"},
      {"service", "upnp"},
      {"qos"},
      {"protocols"},
      {"protocols", "bgp"},
      {"protocols", "ospf"},
      {"protocols", "static"},
      {"container"},
      {"container", "name"},
      {"container", "network"},
      {"system"},
      {"pki"},
  };
  return paths;
}

const std::vector<std::vector<std::string>>& primedShowPaths() {
  static const std::vector<std::vector<std::string>> paths = {
      {"version"},
      {"system", "uptime"},
      {"system", "memory"},
      {"system", "storage"},
      {"hardware", "cpu"},
      {"system", "image"},
      {"system", "processes"},
      {"ip", "route"},
      {"arp"},
      {"conntrack", "table", "ipv4"},
      {"conntrack", "statistics"},
      {"firewall", "statistics"},
      {"nat", "destination", "statistics"},
      {"nat", "source", "statistics"},
      {"dhcp", "server", "leases"},
      {"dns", "forwarding", "statistics"},
      {"dns", "dynamic", "status"},
      {"ntp"},
      {"pki"},
      {"container"},
      {"container", "image"},
      {"system", "commit"},
      {"system", "logging"},
      {"interfaces", "wireguard"},
  };
  return paths;
}

void primeOnce(const PrimerDeps& d) {
  // Errors are dropped per read, so a path the router rejects or lacks does not cut the pass
  // short.
  for (const auto& p : primedConfigPaths()) d.client.ShowConfig(p).IgnoreError();
  // The whole configuration, read once more in command form.
  d.client.ShowConfigCommands({}).IgnoreError();
  for (const auto& p : primedShowPaths()) d.client.ShowShared(p).IgnoreError();  // no copy of long texts
  // Either callback may be empty, and then it is skipped.
  if (d.interfaces) d.interfaces();
  if (d.installed) d.installed();
}

void runPrimer(const PrimerDeps& d, std::stop_token stop) {
  primeOnce(d);
  TickSchedule ticks(d.interval);  // started after the first pass
  while (!stop.stop_requested()) {
    auto now = TickSchedule::Clock::now();
    // When the tick is already due the wait is zero and the next pass starts at once.
    auto wait = ticks.due() > now ? ticks.due() - now : Duration::zero();
    bool woken = d.wake.waitFor(wait, stop);
    // A stop that arrives during the wait ends the task before another pass.
    if (stop.stop_requested()) return;
    // Only a wait that ran out without a wake signal takes a tick from the schedule. A pass
    // started by a wake signal leaves it untouched.
    if (!woken) ticks.take(TickSchedule::Clock::now());
    primeOnce(d);
  }
}

}  // namespace qb
