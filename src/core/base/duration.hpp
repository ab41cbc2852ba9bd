// Durations written as the agent's options and log lines show them:
// "60s", "1m30s", "500ms", "1h0m0s".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

using Duration = std::chrono::nanoseconds;

// Parses a duration text such as "300ms", "-1.5h" or "2h45m"; nullopt when the
// text is not one. Units: ns, us (or µs), ms, s, m, h. A bare "0" is zero.
std::optional<Duration> parseDuration(std::string_view s);

// Formats a duration the way it is parsed: "1h2m3.5s", "500ms", "0s".
std::string formatDuration(Duration d);

}  // namespace qb
