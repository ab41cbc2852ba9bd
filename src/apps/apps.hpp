// The read side of the apps, the feature switch and the container actions.
//
// collectInstalled joins the containers configured on the router with their
// run state and with the catalog entry each one runs, and probes the health
// of running catalog apps through the process's ProbeCache (a lock guards
// only its map; no lock is held while a probe runs). The cache primer calls
// it on every pass, the views and the actions on each request; all of these
// run concurrently and keep no state of their own besides the probe cache.
//
// The container actions (pull, update, restart, image delete) go to the
// router at once and are audited; preparing volumes touches the router's own
// filesystem and only happens when the agent runs on the router. Every
// container name from outside is checked before any router call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "apps/catalog.hpp"
#include "apps/env.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/vyos/staging.hpp"

namespace qb::apps {

// ---- health probes ------------------------------------------------------------------

struct ProbeResult {
  bool ok = false;
  std::string note;
  bool operator==(const ProbeResult&) const = default;
};

// A TCP connect (2 s) to address:port and, with a path, an HTTP GET (3 s, no
// redirects followed) of it. Verdicts, never errors: "no address", "no answer
// on T", "listening on T", "port open, HTTP did not answer", "HTTP <status>"
// (ok below 500).
ProbeResult probeApp(const std::string& address, int64_t port, const std::string& path);

// Health results by container name, all dropped together once they are 10 s
// old, so a result is served for at most 10 s.
class ProbeCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Prober = std::function<ProbeResult(const std::string& address, int64_t port, const std::string& path)>;

  // now and probe default to the steady clock and probeApp; tests inject theirs.
  explicit ProbeCache(Now now = {}, Prober probe = {});

  // The stored result of the container, else a new probe (run without the
  // lock, so two callers may probe at once; the last result stored wins).
  ProbeResult cachedProbe(const std::string& name, const std::string& address, int64_t port, const std::string& path);

 private:
  Clock::time_point now() const;

  Now now_;
  Prober probe_;
  Mutex mu_;
  Clock::time_point start_ QB_GUARDED_BY(mu_);
  std::map<std::string, ProbeResult> results_ QB_GUARDED_BY(mu_);
};

// The process's probe cache.
ProbeCache& processProbeCache();

// ---- installed apps ------------------------------------------------------------------

struct InstalledApp {
  std::string name;                                // "name"
  std::string appID;                               // "app_id", omitted when empty
  std::optional<App> catalog;                      // "catalog", omitted when absent
  std::string image;                               // "image"
  std::string address;                             // "address", omitted when empty
  bool hostNetwork = false;                        // "host_network"
  bool disabled = false;                           // "disabled"
  bool running = false;                            // "running"
  std::string status;                              // "status", omitted when empty
  std::string ports;                               // "ports", omitted when empty
  std::optional<bool> healthy;                     // "healthy", omitted when not judged
  std::string healthNote;                          // "health_note", omitted when empty
  std::string webURL;                              // "web_url", omitted when empty
  json config;                                     // "config", omitted when empty; environment values masked
  std::map<std::string, std::string> environment;  // "environment", omitted when empty; masked
  std::map<std::string, std::string> volumes;      // "volumes", omitted when empty
  bool drift = false;                              // "drift": not running and not disabled
};

void to_json(ordered_json& j, const InstalledApp& a);

// Every container configured on the router, sorted by name; with probe, the
// health of running catalog apps. Router failures give fewer facts, never an
// error.
std::vector<InstalledApp> collectInstalled(const AppsEnv& env, bool probe);

// The first catalog entry, in load order, whose image has the repository of
// the given one; an image without a repository matches nothing.
const App* matchCatalog(const Catalog& cat, std::string_view image);

// ":<port>", or nothing for 0 and 80.
std::string portSuffix(int64_t port);

// Eight bullets for a non-empty value whose upper-cased name holds PASS,
// TOKEN, KEY, SECRET or AUTH; the value otherwise.
std::string maskIfSecret(std::string_view name, const std::string& value);

// ---- built-in features -----------------------------------------------------------------

struct FeatureState {
  std::string id, name, page;
  bool enabledFlag = false;    // listed in the state file's "features"
  bool configPresent = false;  // its configuration path exists on the router
  bool installed = false;      // either
};
void to_json(ordered_json& j, const FeatureState& f);

std::vector<FeatureState> collectFeatures(const AppsEnv& env);

// ---- page hints -----------------------------------------------------------------------------

struct HintView {
  std::string appID, appName, address, title, body;
  std::optional<std::vector<StagedOp>> ops;  // null when a variable is missing
};
void to_json(ordered_json& j, const HintView& h);

// The placeholders {{name}} of each word replaced by non-empty variables;
// the names without a value, in first-seen order.
std::pair<std::vector<StagedOp>, std::vector<std::string>> expandOps(const std::vector<HintOp>& ops,
                                                                     const std::map<std::string, std::string>& vars);
// "(No commands offered: <reason>; <reason>.)"
std::string missingHintNote(const std::vector<std::string>& names);
// dhcp.network, dhcp.subnet and dns.domain from the router's configuration.
std::map<std::string, std::string> resolveHintVars(const AppsEnv& env);
std::vector<HintView> hintsForPage(const std::vector<InstalledApp>& installed, std::string_view page,
                                   const std::map<std::string, std::string>& vars);

// A container name that the actions accept: a letter or digit, then up to 63
// letters, digits or hyphens. The error text names it.
Status checkContainerName(std::string_view name);

// ---- handlers ----------------------------------------------------------------------------------

// GET /api/apps/installed
void handleAppsInstalled(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);
// POST /api/apps/feature {"id", "enable"}
void handleAppFeature(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);
// GET /api/apps/hints/{page}
void handleAppHints(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);
// GET /api/apps
void handleApps(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);

// POST /api/apps/pull {"app_id", "image"}
void handleAppPull(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);
// POST /api/apps/prepare (an install request)
void handleAppPrepare(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);
// POST /api/apps/update {"name"}
void handleAppUpdate(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);
// POST /api/apps/restart {"name"}
void handleAppRestart(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);
// GET /api/apps/logs/{name}
void handleAppLogs(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);
// DELETE /api/apps/image?image=...
void handleAppImageDelete(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);

}  // namespace qb::apps
