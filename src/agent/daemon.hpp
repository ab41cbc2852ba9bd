// The daemon: the last start-up checks, the data directory, the background
// tasks, the HTTP server around the route table, and the orderly shutdown on
// SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <sys/types.h>

#include "core/base/duration.hpp"
#include "core/base/stop.hpp"
#include "core/http/http.hpp"
#include "core/http/httputil.hpp"
#include "agent/routes.hpp"
#include "config/drift.hpp"
#include "core/options.hpp"

namespace qb {

// How long open requests may still run after a stop signal.
inline constexpr Duration kShutdownGrace = std::chrono::seconds(15);

// What the program's entry point fixes for the daemon beyond the options of
// the command line. The agent keeps the defaults; a test build of it gives a
// shorter grace so that waiting it out stays short.
struct DaemonSettings {
  Duration shutdownGrace = kShutdownGrace;
};

// ensureSelfSignedCert over o.dataDir, then points o.tlsCert and o.tlsKey at
// the pair (start-up passes its own option values). Throws
// std::runtime_error.
void ensureSelfSignedCert(Options& o);

// Runs the daemon with the option values of the command line against the
// managed router's client until SIGINT or SIGTERM; metrics is the registry
// that the client counts into, which the daemon hands on to the fleet's
// clients and the route table. Returns the exit status: 0 after an orderly
// shutdown, 1 or 2 when start-up fails.
int runDaemon(std::shared_ptr<VyOSClient> client, std::shared_ptr<Metrics> metrics, Options o,
              const DaemonSettings& settings = {});

}  // namespace qb
