#include "agent/daemon.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "apps/apps.hpp"
#include "apps/catalog.hpp"
#include "config/drift.hpp"
#include "config/handlers.hpp"
#include "agent/flags.hpp"
#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "agent/routes.hpp"
#include "core/http/httputil.hpp"
#include "core/http/server.hpp"
#include "core/state/store.hpp"
#include "core/vyos/staging.hpp"
#include "core/state/selfsigned.hpp"
#include "identity/admin.hpp"
#include "identity/authhttp.hpp"
#include "identity/limiter.hpp"
#include "identity/oidc.hpp"
#include "identity/passwords.hpp"
#include "agent/primer.hpp"
#include "core/vyos/client.hpp"
#include "core/vyos/router_writes.hpp"
#include "views/history.hpp"
#include "config/fleet.hpp"

namespace qb {

namespace {

// SIGINT and SIGTERM are turned into a byte on this pipe once the daemon is
// ready to wait for them; until then they keep their default action.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  // Non-blocking: a signal after the first finds the pipe full or unread
  // and is dropped.
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &b, 1);
  errno = saved;
}

// Routes SIGINT and SIGTERM to the pipe; false when that cannot be set up.
bool catchStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

// Blocks until the first stop signal has arrived.
void waitForStopSignal() {
  while (true) {
    struct pollfd p {
      stopPipe[0], POLLIN, 0
    };
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno != EINTR) return;
    char b;
    if (r > 0 && ::read(stopPipe[0], &b, 1) == 1) return;
  }
}

// Logs the address the agent serves on, whether with TLS, the router it
// drives and the version.
void logListening(const Options& o) {
  log::info("listening", {{"addr", o.addr}, {"tls", !o.tlsCert.empty()}, {"vyos", o.apiURL}, {"version", kVersion}});
}

// The listener task: serves until shutdown; any other end of serving ends
// the process.
void runListener(const std::shared_ptr<http::Server>& server, const Options& o) {
  logListening(o);
  try {
    server->serve();
  } catch (const std::exception& e) {
    log::error("listener stopped", {{"err", e.what()}});
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// Every request waiting on a hung router holds a socket: the soft limit of
// open files (1024 under systemd) runs out long before the hard one.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) log::warn("cannot raise the open-file limit", {{"err", errnoText(errno)}});
}

// Loads the fleet file of --fleet-config into fleet; false (logged) when it
// cannot be loaded. The fleet's router calls count with the managed
// router's.
bool loadFleet(const Options& o, const std::shared_ptr<Metrics>& metrics, std::shared_ptr<const Fleet>& fleet) {
  try {
    FleetSettings fleetSettings = FleetSettings::fromOptions(o);
    fleetSettings.client.metrics = metrics;
    auto loaded = LoadFleet(o.fleetConfig, fleetSettings);
    log::info("fleet config loaded", {{"routers", loaded->IDs().size()}});
    fleet = std::move(loaded);
    return true;
  } catch (const std::exception& e) {
    log::error("cannot load fleet config", {{"err", e.what()}});
    return false;
  }
}

// Starts the background tasks on threads of their own, each ending when
// stop closes (or with the process): the history sampler, the cache primer
// unless --demo, and the reconcile loop when it has a file. Returns the
// sampler, which the route table reads.
std::shared_ptr<views::History> startTasks(const std::shared_ptr<VyOSClient>& client, const std::shared_ptr<Store>& st,
                                           const std::shared_ptr<const Options>& options,
                                           const std::shared_ptr<Reconciler>& loop,
                                           const std::shared_ptr<StopChannel>& stop) {
  auto history = std::make_shared<views::History>([client] { return views::collectInterfaces(*client, false); });
  std::thread([history, token = stop->token()] { history->Run(token); }).detach();
  if (!options->demo) {
    // The thread holds the store that its apps' environment points at.
    std::thread([client, st, env = apps::appsEnvOf(*client, st.get(), *options), token = stop->token()] {
      PrimerDeps deps{*client, client->configChanged(), [client] { views::collectInterfaces(*client, true); },
                      [env] { apps::collectInstalled(env, true); }};
      runPrimer(deps, token);
    }).detach();
  }
  if (loop->enabled()) std::thread([loop, stop] { loop->Run(*stop); }).detach();
  return history;
}

// The HTTP server's settings: the address and certificate of the options,
// the frame's fixed time-outs.
http::ServerConfig serverConfig(const Options& o) {
  http::ServerConfig cfg;
  cfg.addr = o.addr;
  cfg.certFile = o.tlsCert;
  cfg.keyFile = o.tlsKey;
  cfg.trustProxy = o.trustProxy;
  cfg.readHeaderTimeout = std::chrono::seconds(10);
  cfg.readTimeout = std::chrono::seconds(60);
  cfg.idleTimeout = std::chrono::seconds(120);
  cfg.recordLeft = true;  // the route table answers a request whose client left
  return cfg;
}

// The stop after the first stop signal, within grace; the exit status (1
// when the store lost a change).
int shutDown(http::Server& server, Reconciler& loop, StopChannel& stop, RouterWrites& writes, Store& st,
             Duration grace) {
  // The background tasks end with the process. A reconcile pass in
  // progress may still be waiting for the router; once halted it writes
  // nothing more, except the outcome of a commit it had sent, which is
  // waited for within the same grace as the open requests.
  log::info("shutting down");
  auto deadline = std::chrono::steady_clock::now() + grace;
  stop.close();
  loop.halt(deadline);
  std::string failure;
  try {
    if (!server.shutdown(deadline)) failure = "context deadline exceeded";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::warn("graceful shutdown timed out", {{"err", failure}});
  (void)loop.settle(deadline);
  // A router write still unanswered now may have been applied: each gets
  // its audit entry before the process ends.
  if (size_t n = writes.settle(deadline); n > 0)
    log::error("router writes unanswered at the stop were recorded as possibly applied", {{"writes", n}});
  // The store's last try, after the last audit entry of the stop: changes
  // that a failing disk kept from the state file are written now or lost,
  // and a loss ends the process with status 1.
  const bool lost = !st.FinalFlush().ok();
  log::info("stopped");
  return lost ? 1 : 0;
}

}  // namespace

void ensureSelfSignedCert(Options& o) {
  auto paths = ensureSelfSignedCert(o.dataDir);
  o.tlsCert = paths.cert;
  o.tlsKey = paths.key;
}

int runDaemon(std::shared_ptr<VyOSClient> client, std::shared_ptr<Metrics> metrics, Options o,
              const DaemonSettings& settings) {
  raiseOpenFileLimit();
  // Two malloc arenas at most: with one per busy thread, memory freed after
  // a burst stays spread over arenas that never shrink back.
  ::mallopt(M_ARENA_MAX, 2);

  // 1. Reconcile mode.
  if (!o.reconcileMode.empty() && o.reconcileMode != "stage" && o.reconcileMode != "commit") {
    log::error("--reconcile-mode must be stage or commit", {{"got", o.reconcileMode}});
    return 2;
  }

  // 2. The reconcile loop's settings; the loop itself is built from them
  // over the opened store and started with the other tasks.
  const ReconcileSettings reconcile = reconcileSettings(o);
  if (!o.reconcileFile.empty() && o.reconcileInterval < kReconcileFloor) {
    log::warn("clamping --reconcile-interval to the 10s floor", {{"requested", o.reconcileInterval}});
  }

  // 3. Certificate and key come together.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    log::error("--tls-cert and --tls-key must be given together");
    return 2;
  }

  // 4. The data directory.
  if (Status err = mkdirAll(o.dataDir, 0700); !err.ok()) {
    log::error("cannot create data dir", {{"dir", o.dataDir}, {"err", err.error()}});
    return 1;
  }

  // 5. The state store, held for the life of the process; it locks the data
  // directory until the process ends.
  std::shared_ptr<Store> st;
  try {
    st = OpenStore(o.dataDir);
  } catch (const std::exception& e) {
    if (isLockBusy(e)) {
      log::error("another agent is running against this data dir", {{"dir", o.dataDir}});
    } else {
      log::error("cannot open state", {{"err", e.what()}});
    }
    return 1;
  }

  // 6. The app catalog compiled into the program.
  if (Status err = apps::loadCatalog(); !err.ok()) {
    log::error("app catalog is invalid", {{"err", err.error()}});
    return 1;
  }

  // 7. The first administrator, when there are no accounts. Every password
  // of the agent's life is hashed at the one fixed cost of this hasher.
  auto hasher = std::make_shared<const PasswordHasher>();
  if (Status err = bootstrapAdmin(*st, o, *hasher); !err.ok()) {
    log::error("bootstrap failed", {{"err", err.error()}});
    return 1;
  }

  // 8. The self-signed certificate of the data directory, with
  // --tls-self-signed and no certificate given; it sets --tls-cert/--tls-key.
  if (o.tlsSelfSigned && o.tlsCert.empty()) {
    try {
      ensureSelfSignedCert(o);
    } catch (const std::exception& e) {
      log::error("cannot create self-signed certificate", {{"err", e.what()}});
      return 1;
    }
  }

  // 9. Plain HTTP beyond loopback.
  if (o.tlsCert.empty() && !isLoopback(o.addr)) {
    log::warn("serving management UI over plain HTTP on a non-loopback address",
              {{"addr", o.addr},
               {"fix", "pass --tls-cert/--tls-key, or --tls-self-signed, or front it with a TLS proxy"}});
  }

  // 10. The fleet, when a fleet file is given.
  std::shared_ptr<const Fleet> fleet;
  if (!o.fleetConfig.empty() && !loadFleet(o, metrics, fleet)) return 1;

  // Every option is written by now: the route table and the tasks below get
  // their own copy of the values.
  auto options = std::make_shared<const Options>(o);

  // A commit-confirm window begun before the start runs out as one begun
  // now; every window is kept in the state file from here on.
  keepConfirmWindow(*client, st);

  // The staged operations, shared by the route table and the loop, and the
  // loop over them, auditing to the store.
  auto staging = std::make_shared<StagingArea>();
  ReconcilerDeps loopDeps;
  loopDeps.client = client.get();  // the client lives as long as the process
  loopDeps.area = staging.get();   // and so do the staging area
  loopDeps.store = st.get();       // and the store
  auto loop = std::make_shared<Reconciler>(reconcile, loopDeps);

  // 11. The stop channel and the background tasks that end with it.
  auto stop = std::make_shared<StopChannel>();
  auto history = startTasks(client, st, options, loop, stop);

  // 12. The route table inside its middleware, with the registry of its
  // router writes in flight that the shutdown reads.
  auto writes = std::make_shared<RouterWrites>();
  // Every protected route gets the role gate of its level.
  RouteSet table = routeTable(RouteDeps{
      .gate = roleGate(st, options->adminToken, metrics),
      .client = client,
      .history = history,
      .fleet = fleet,
      .store = st,
      .staging = staging,
      .options = options,
      .reconcile = loop,
      .writes = writes,
      .logins = newLoginLimiter(),
      .metrics = metrics,
      .hasher = hasher,
  });

  // 13. The HTTP server.
  std::shared_ptr<http::Server> server;
  try {
    server = std::make_shared<http::Server>(serverConfig(o), std::move(table.handler), std::move(table.placer));
  } catch (const std::exception& e) {
    logListening(o);
    log::error("listener stopped", {{"err", e.what()}});
    return 1;
  }

  // 14. SIGINT and SIGTERM are routed to the pipe before the listener
  // starts, so that a signal sent after the "listening" line is always
  // waited for.
  if (!catchStopSignals()) {
    log::error("cannot catch stop signals", {{"err", errnoText(errno)}});
    return 1;
  }
  std::thread(runListener, server, *options).detach();
  waitForStopSignal();

  // 15. Shutdown.
  const int status = shutDown(*server, *loop, *stop, *writes, *st, settings.shutdownGrace);
  // The process ends right after this return (agentMain): the server is not
  // torn down, since its teardown would wait for the workers of requests
  // that outlived the grace period.
  static std::shared_ptr<http::Server> keptToTheEnd;
  keptToTheEnd = std::move(server);
  return status;
}

}  // namespace qb
