// The daemon: the last start-up checks, the data directory, the background
// tasks, the HTTP server around the route table, and the orderly shutdown on
// SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <sys/types.h>

#include "core/base/duration.hpp"
#include "core/http/http.hpp"
#include "agent/routes.hpp"
#include "core/options.hpp"

namespace qb {

// The shortest interval between two passes of the reconcile loop.
inline constexpr Duration kReconcileFloor = std::chrono::seconds(10);

// How long open requests may still run after a stop signal.
inline constexpr Duration kShutdownGrace = std::chrono::seconds(15);

// How the reconcile loop runs, as the options ask for it.
struct ReconcileSettings {
  std::string path;            // --reconcile-file; the loop runs only when set
  Duration interval{};         // --reconcile-interval, at least kReconcileFloor
  Duration delay{};            // --reconcile-delay
  bool commit = false;         // mode "commit"
  int64_t confirmMinutes = 0;  // --reconcile-confirm
  std::string mode;            // "commit", else "stage" (also for an empty option)
};
ReconcileSettings reconcileSettings(const Options& o);

// Closed once at shutdown; background tasks watch it to end their loops,
// either through waitFor or through the stop token it hands out.
class StopChannel {
 public:
  void close();
  bool closed() const;
  // Waits up to d; true when the channel is (or becomes) closed.
  bool waitFor(Duration d) const;
  // Stop is requested on this token when the channel closes.
  std::stop_token token() const { return source_.get_token(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  std::stop_source source_;
};

// Creates a directory with every missing parent, each with mode perm
// (less the umask); an existing directory is left as it is. Returns the
// error text ("mkdir PATH: ...") on failure.
std::optional<std::string> mkdirAll(const std::string& path, mode_t perm);

// The request handler of the server: the route table inside the middleware.
http::Handler buildHandler();
// The same, with the route table's placer for the server.
RouteSet buildRoutes();

// ensureSelfSignedCert over opts().dataDir, then points opts().tlsCert and
// opts().tlsKey at the pair. Throws std::runtime_error.
void ensureSelfSignedCert();

// Runs the daemon until SIGINT or SIGTERM. Returns the exit status: 0 after
// an orderly shutdown, 1 or 2 when start-up fails.
int runDaemon();

}  // namespace qb
