/*
 * Builds the apps views from the router's container configuration and its "show container" table,
 * and applies the built-in feature switch. collectInstalled joins each configured container with
 * its table row by name, matches it to a catalog entry by image repository, builds its web URL
 * and, on request, probes its health through a ProbeCache or probeApp directly. The feature switch
 * rewrites the store's feature list and puts the old list back when persisting fails. Page hints
 * reuse collectInstalled without probes and fill command placeholders from router configuration
 * read by resolveHintVars.
 */
#include "apps/apps.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <curl/curl.h>
#include <re2/re2.h>

#include "core/base/blocking.hpp"
#include "core/base/curl_setup.hpp"
#include "core/http/httputil.hpp"
#include "core/vyos/reads.hpp"
#include "core/state/store.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "core/http/body.hpp"
#include "core/audit.hpp"
#include "views/parse.hpp"
#include "views/secrets.hpp"

namespace qb::apps {

// ---- probes ----------------------------------------------------------------------------

namespace {

// Passed to tcpConnects as milliseconds, so poll waits at most 2000 ms for the connect to finish.
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr long kHTTPTimeoutMs = 3000;
// The age of the whole cache window, not of each entry: all results are cleared together once it
// passes.
constexpr auto kProbeLifetime = std::chrono::seconds(10);

// A TCP connection to host:port within the time-out; false when none opens.
bool tcpConnects(const std::string& host, int64_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric host and service only, so no DNS lookup happens; a host name fails getaddrinfo and the
  // probe reports no answer.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
  bool ok = false;
  // Only the first resolved address is tried. Non-blocking, so connect returns at once with
  // EINPROGRESS and poll can bound the wait.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int r = ::connect(fd, res->ai_addr, res->ai_addrlen);
    if (r == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // poll returns 0 on time-out and -1 on error, and both leave ok false.
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also becomes writable when the connect fails, so the real outcome is read from
        // SO_ERROR.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

// Returning the full byte count lets curl go on while the body is thrown away; any smaller count
// would abort the transfer.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// The status of a GET that follows no redirects; 0 when none came back.
long httpStatus(const std::string& url) {
  mayBlock();
  curlGlobalInit();
  CURL* c = curl_easy_init();
  if (!c) return 0;
  setupCurl(c, CurlSettings{.timeout = std::chrono::milliseconds(kHTTPTimeoutMs)});
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  long status = 0;
  // When perform fails, for example on refusal or time-out, status stays 0 and callers read that
  // as "no answer".
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

}  // namespace

ProbeResult probeApp(const std::string& address, int64_t port, const std::string& path) {
  // Port 0 counts as having no address, so nothing is dialled.
  if (address.empty() || port == 0) return {false, "no address"};
  // IPv6 literals are bracketed for the URL: "fd00::5" with 8080 gives "[fd00::5]:8080".
  // tcpConnects still gets the bare address.
  const std::string target = address.find(':') != std::string::npos ? "[" + address + "]:" + std::to_string(port)
                                                                    : address + ":" + std::to_string(port);
  if (!tcpConnects(address, port, kConnectTimeout)) return {false, "no answer on " + target};
  if (path.empty()) return {true, "listening on " + target};
  long status = httpStatus("http://" + target + path);
  // ok stays true because the TCP port did accept a connection.
  if (status == 0) return {true, "port open, HTTP did not answer"};
  // Only server errors count as unhealthy: 404 gives {true, "HTTP 404"}, while 503 gives {false,
  // "HTTP 503"}.
  return {status < 500, "HTTP " + std::to_string(status)};
}

ProbeCache::ProbeCache(Now now, Prober probe) : now_(std::move(now)), probe_(std::move(probe)) {
  // An empty Prober falls back to the real network probe.
  if (!probe_) probe_ = probeApp;
  // The first window starts at construction, read through the injected clock when one was given.
  start_ = this->now();
}

ProbeCache::Clock::time_point ProbeCache::now() const { return now_ ? now_() : Clock::now(); }

ProbeResult ProbeCache::cachedProbe(const std::string& name, const std::string& address, int64_t port,
                                    const std::string& path) {
  {
    MutexLock lock(mu_);
    auto t = now();
    // The whole map is cleared at once. A result stored 9 s into a window is served for only 1 s,
    // and one stored at 0 s for the full 10 s.
    if (t - start_ >= kProbeLifetime) {
      results_.clear();
      start_ = t;
    } else if (auto it = results_.find(name); it != results_.end()) {
      // The lookup key is the container name alone. A changed address, port or path within the
      // window still gets the old result.
      return it->second;
    }
  }
  // The lock is released here, so a slow probe never blocks readers. Two callers that both miss
  // will both probe.
  ProbeResult res = probe_(address, port, path);
  MutexLock lock(mu_);
  // The last writer wins. A result can land in a window another caller started meanwhile, and then
  // it lives for that window.
  results_[name] = res;
  return res;
}

ProbeCache& processProbeCache() {
  // A function-local static, constructed once and thread-safely on first call, and shared by every
  // caller in the process.
  static ProbeCache cache;
  return cache;
}

// ---- installed apps ---------------------------------------------------------------------

void to_json(ordered_json& j, const InstalledApp& a) {
  // ordered_json keeps insertion order, so the keys appear in this order. Optional fields are left
  // out rather than written as null.
  j = ordered_json::object();
  j["name"] = a.name;
  if (!a.appID.empty()) j["app_id"] = a.appID;
  if (a.catalog) j["catalog"] = *a.catalog;
  j["image"] = a.image;
  if (!a.address.empty()) j["address"] = a.address;
  j["host_network"] = a.hostNetwork;
  j["disabled"] = a.disabled;
  j["running"] = a.running;
  if (!a.status.empty()) j["status"] = a.status;
  if (!a.ports.empty()) j["ports"] = a.ports;
  if (a.healthy) j["healthy"] = *a.healthy;
  if (!a.healthNote.empty()) j["health_note"] = a.healthNote;
  if (!a.webURL.empty()) j["web_url"] = a.webURL;
  if (a.config.is_object() && !a.config.empty()) j["config"] = a.config;
  if (!a.environment.empty()) j["environment"] = a.environment;
  if (!a.volumes.empty()) j["volumes"] = a.volumes;
  j["drift"] = a.drift;
}

std::string maskIfSecret(std::string_view name, const std::string& value) {
  // An empty value is returned as is, so an unset secret shows as empty rather than as bullets.
  if (value.empty()) return value;
  // The match is a case-insensitive substring test: "db_password" and "api_key" are masked, and so
  // is "MONKEY", because it holds KEY.
  const std::string up = toUpper(name);
  for (const char* word : {"PASS", "TOKEN", "KEY", "SECRET", "AUTH"})
    if (up.find(word) != std::string::npos) return "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  return value;
}

namespace {

// Every environment "value" of one container node through the mask rule.
void maskEnvironment(json& node) {
  // Only object-shaped environment blocks are touched. Entries whose "value" is not a string are
  // left as they are.
  if (!node.is_object() || !node.contains("environment") || !node["environment"].is_object()) return;
  for (auto it = node["environment"].begin(); it != node["environment"].end(); ++it) {
    json& var = it.value();
    if (var.is_object() && var.contains("value") && var["value"].is_string())
      var["value"] = maskIfSecret(it.key(), var["value"].get<std::string>());
  }
}

// The pointer points into node, so it is valid only while node lives and is not modified.
const std::string* textAt(const json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

const App* matchCatalog(const Catalog& cat, std::string_view image) {
  const std::string_view repo = repositoryOf(image);
  // Entries with an empty image are skipped, and the first entry in catalog order whose repository
  // matches wins.
  if (repo.empty()) return nullptr;  // a container without an image runs no catalog app
  for (const auto& a : cat.apps)
    if (!a.image.empty() && repositoryOf(a.image) == repo) return &a;
  return nullptr;
}

std::string portSuffix(int64_t port) {
  // 0 (unset) and 80 (the http default) both leave the port out of the URL.
  if (port == 0 || port == 80) return "";
  return ":" + std::to_string(port);
}

std::vector<InstalledApp> collectInstalled(const AppsEnv& env, bool probe) {
  std::vector<InstalledApp> out;
  json container = configOf(*env.client, {"container"});
  // With no containers configured, or when the read fails, the result is an empty list and not an
  // error.
  if (!container.is_object() || !container.contains("name") || !container["name"].is_object()) return out;

  std::map<std::string, views::Row> rows;
  // When the show command fails, rows stays empty, so every container reads as not running and
  // shows as drift unless disabled.
  if (RouterReply<std::string> t = showText(*env.client, {"container"}); t.ok()) {
    // Rows are keyed by the NAMES column. If two rows share a name, the later one wins.
    for (auto& row : views::orEmpty(views::parseAlignedTable(t.value()))) rows[row.get("NAMES")] = row;
  }

  for (auto it = container["name"].begin(); it != container["name"].end(); ++it) {
    InstalledApp a;
    a.name = it.key();
    // A non-object node is treated as empty, so the container keeps its default fields.
    json node = it.value().is_object() ? it.value() : json::object();
    if (const auto* img = textAt(node, "image")) a.image = *img;
    // Only the presence of these keys matters; their values are ignored.
    a.disabled = node.contains("disable");
    a.hostNetwork = node.contains("allow-host-networks");
    if (node.contains("network") && node["network"].is_object()) {
      // If a container has several networks, the address seen last in iteration order is kept.
      for (const auto& net : node["network"])
        if (const auto* addr = textAt(net, "address")) a.address = *addr;
    }
    if (node.contains("environment") && node["environment"].is_object()) {
      for (auto e = node["environment"].begin(); e != node["environment"].end(); ++e)
        if (const auto* v = textAt(e.value(), "value")) a.environment[e.key()] = maskIfSecret(e.key(), *v);
    }
    if (node.contains("volume") && node["volume"].is_object()) {
      for (auto v = node["volume"].begin(); v != node["volume"].end(); ++v) {
        if (!v.value().is_object()) continue;
        const auto* src = textAt(v.value(), "source");
        const auto* dst = textAt(v.value(), "destination");
        // A volume missing its source or destination still gets listed, with that side left blank.
        a.volumes[v.key()] = (src ? *src : "") + " \u2192 " + (dst ? *dst : "");
      }
    }
    // A full copy of the node. Its environment values are masked on their own, apart from the
    // environment map built above.
    a.config = node;
    maskEnvironment(a.config);
    if (auto row = rows.find(a.name); row != rows.end()) {
      a.status = row->second.get("STATUS");
      a.ports = row->second.get("PORTS");
      // A container counts as running only when its STATUS starts with "Up". No table row means
      // status and ports stay empty.
      a.running = hasPrefix(a.status, "Up");
    }
    // Drift means enabled but not running, which also covers a container with no table row.
    a.drift = !a.running && !a.disabled;

    if (const App* entry = matchCatalog(*env.catalog, a.image)) {
      a.appID = entry->id;
      a.catalog = *entry;
      if (entry->integration.webUI && !a.address.empty()) {
        const WebUI& ui = *entry->integration.webUI;
        const std::string host = a.address.find(':') != std::string::npos ? "[" + a.address + "]" : a.address;
        a.webURL = (ui.scheme.empty() ? "http" : ui.scheme) + "://" + host + portSuffix(ui.port) + ui.path;
      }
      // Health is judged only for running containers whose catalog entry defines a probe, and only
      // when the caller asked for probes.
      if (probe && entry->integration.health && a.running) {
        const Probe& p = *entry->integration.health;
        if (a.address.empty()) {
          a.healthNote = "not probed \u2014 host networking gives this app no address of its own";
        } else {
          ProbeResult res = env.probes ? env.probes->cachedProbe(a.name, a.address, p.port, p.path)
                                       : probeApp(a.address, p.port, p.path);
          // Off the router, a failed probe says nothing about the app, so healthy stays unset. A
          // success is reported everywhere.
          if (res.ok || env.onRouter) {
            a.healthy = res.ok;
            a.healthNote = res.note;
          } else {
            a.healthNote = "not probed \u2014 this agent runs off-router and has no route to " + env.catalog->network;
          }
        }
      }
    }
    out.push_back(std::move(a));
  }
  // The returned list is ordered by container name, as the header promises, whatever order the
  // containers were read in.
  std::sort(out.begin(), out.end(), [](const InstalledApp& x, const InstalledApp& y) { return x.name < y.name; });
  return out;
}

// ---- features ---------------------------------------------------------------------------------

void to_json(ordered_json& j, const FeatureState& f) {
  j = ordered_json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["page"] = f.page;
  j["enabled_flag"] = f.enabledFlag;
  j["config_present"] = f.configPresent;
  j["installed"] = f.installed;
}

namespace {

std::vector<std::string> storedFeatures(const AppsEnv& env) {
  // Without a store, no feature is flagged as enabled.
  if (!env.store) return {};
  return env.store->Read([](const State& s) { return s.features; });
}

}  // namespace

std::vector<FeatureState> collectFeatures(const AppsEnv& env) {
  const std::vector<std::string> on = storedFeatures(env);
  std::vector<FeatureState> out;
  for (const auto& a : env.catalog->apps) {
    // Both checks are needed before a->builtin is dereferenced below.
    if (!a.IsBuiltin() || !a.builtin) continue;
    FeatureState f;
    f.id = a.id;
    f.name = a.name;
    f.page = a.builtin->page;
    // One router read per built-in feature. A null result means the configuration path is absent.
    f.configPresent = !configOf(*env.client, a.builtin->configPath).is_null();
    f.enabledFlag = std::find(on.begin(), on.end(), a.id) != on.end();
    f.installed = f.configPresent || f.enabledFlag;
    out.push_back(std::move(f));
  }
  return out;
}

void handleAppFeature(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  BodyReader body(r.body);
  const std::string id = body.text("id").value_or("");
  // A body without "enable" disables the feature.
  const bool enable = body.boolean("enable").value_or(false);
  // The error is checked once, after both reads, so a bad field in either one ends up as a 400.
  if (!body.ok()) {
    writeError(w, 400, "invalid JSON: {}", body.error());
    return;
  }
  const App* app = env.catalog->findApp(id);
  if (!app || !app->IsBuiltin() || !app->builtin) {
    writeError(w, 404, "no built-in feature {}", quote(id));
    return;
  }
  std::vector<std::string> before, after;
  Status err = env.store->Write([&](State& s) {
    before = s.features;
    // Erasing first keeps the id listed at most once. Re-enabling moves it to the end, and
    // disabling an absent id leaves the list unchanged.
    std::erase(s.features, id);
    if (enable) s.features.push_back(id);
    after = s.features;
  });
  if (!err.ok()) {
    // The store keeps a change whose rewrite failed; this one is taken back
    // so that memory says what the file says (unless someone changed the
    // list again meanwhile).
    (void)env.store->Write([&](State& s) {
      // The old list is restored only if nobody changed it after this write, so a later change is
      // not lost.
      if (s.features == after) s.features = before;
    });
    writeError(w, 500, "persist: {}", err.error());
    return;
  }
  // The change is audited only once it has been persisted.
  recordAuditFull(*env.store, r, enable ? "feature-enable" : "feature-disable", {id}, {}, true, "");
  json out = json::object();
  out["enabled"] = enable;
  out["id"] = id;
  // Disabling removes nothing on the router. It only returns a delete op that the client may
  // stage.
  if (!enable && !configOf(*env.client, app->builtin->configPath).is_null()) {
    out["config_present"] = true;
    out["note"] =
        "Configuration for this feature still exists, so its page stays visible. Stage the operations below to "
        "remove it.";
    out["ops"] = json::array({json(StagedOp{"delete", app->builtin->configPath})});
  }
  writeJSON(w, out);
}

// ---- hints --------------------------------------------------------------------------------------

void to_json(ordered_json& j, const HintView& h) {
  j = ordered_json::object();
  j["app_id"] = h.appID;
  j["app_name"] = h.appName;
  j["address"] = h.address;
  j["title"] = h.title;
  j["body"] = h.body;
  j["ops"] = h.ops ? ordered_json(*h.ops) : ordered_json(nullptr);
}

std::pair<std::vector<StagedOp>, std::vector<std::string>> expandOps(const std::vector<HintOp>& ops,
                                                                     const std::map<std::string, std::string>& vars) {
  // The pattern matches names of lowercase letters and dots, such as {{dhcp.subnet}}.
  static const RE2 placeholder("\\{\\{([a-z.]+)\\}\\}");
  std::vector<StagedOp> out;
  std::vector<std::string> missing;
  for (const auto& op : ops) {
    StagedOp s{op.op, {}};
    for (const auto& word : op.path) {
      std::string result = word;
      re2::StringPiece in(word);
      std::string name;
      // Placeholders are found in the original word, while replacements go into a copy, so
      // inserted values are never scanned again.
      while (RE2::FindAndConsume(&in, placeholder, &name)) {
        auto v = vars.find(name);
        // An empty value counts as missing.
        if (v != vars.end() && !v->second.empty()) {
          const std::string ph = "{{" + name + "}}";
          // The search resumes after the inserted value, so a value that contains its own
          // placeholder cannot loop.
          for (size_t at = result.find(ph); at != std::string::npos; at = result.find(ph, at + v->second.size()))
            result.replace(at, ph.size(), v->second);
        } else if (std::find(missing.begin(), missing.end(), name) == missing.end()) {
          missing.push_back(name);
        }
      }
      s.path.push_back(std::move(result));
    }
    out.push_back(std::move(s));
  }
  return {std::move(out), std::move(missing)};
}

std::string missingHintNote(const std::vector<std::string>& names) {
  static const std::map<std::string, std::string, std::less<>> reasons{
      {"address", "the container has no address yet"},
      {"dhcp.network", "the router has no DHCP scope yet"},
      {"dhcp.subnet", "the router has no DHCP subnet yet"},
      {"dns.domain", "the router has no domain (set system domain-name, or an authoritative zone)"},
  };
  std::vector<std::string> parts;
  for (const auto& n : names) {
    auto it = reasons.find(n);
    // For {"address", "foo"} the result is "(No commands offered: the container has no address
    // yet; foo is unknown.)".
    parts.push_back(it != reasons.end() ? it->second : n + " is unknown");
  }
  return "(No commands offered: " + join(parts, "; ") + ".)";
}

std::map<std::string, std::string> resolveHintVars(const AppsEnv& env) {
  std::map<std::string, std::string> vars;
  json dhcp = configOf(*env.client, {"service", "dhcp-server"});
  if (dhcp.is_object() && dhcp.contains("shared-network-name") && dhcp["shared-network-name"].is_object()) {
    for (auto it = dhcp["shared-network-name"].begin(); it != dhcp["shared-network-name"].end(); ++it) {
      const json& net = it.value();
      // The first shared network in key order that has a non-empty subnet supplies both variables,
      // using its first subnet key.
      if (net.is_object() && net.contains("subnet") && net["subnet"].is_object() && !net["subnet"].empty()) {
        vars["dhcp.network"] = it.key();
        vars["dhcp.subnet"] = net["subnet"].begin().key();
        break;
      }
    }
  }
  json system = configOf(*env.client, {"system"});
  // The system domain name comes first; only when it is absent or empty is the first authoritative
  // forwarding domain used.
  if (const auto* d = textAt(system, "domain-name"); d && !d->empty()) {
    vars["dns.domain"] = *d;
  } else {
    json fwd = configOf(*env.client, {"service", "dns", "forwarding"});
    if (fwd.is_object() && fwd.contains("authoritative-domain") && fwd["authoritative-domain"].is_object() &&
        !fwd["authoritative-domain"].empty())
      vars["dns.domain"] = fwd["authoritative-domain"].begin().key();
  }
  return vars;
}

std::vector<HintView> hintsForPage(const std::vector<InstalledApp>& installed, std::string_view page,
                                   const std::map<std::string, std::string>& vars) {
  std::vector<HintView> out;
  for (const auto& a : installed) {
    // Disabled and non-catalog containers give no hints. Stopped but enabled ones still do.
    if (!a.catalog || a.disabled) continue;
    for (const auto& h : a.catalog->integration.hints) {
      if (h.page != page) continue;
      std::map<std::string, std::string> v{{"address", a.address}};
      // Router variables overwrite a per-app entry of the same name.
      for (const auto& [k, val] : vars) v[k] = val;
      auto [ops, missing] = expandOps(h.ops, v);
      HintView hv{a.appID, a.catalog->name, a.address, h.title, h.body, std::nullopt};
      if (!missing.empty()) {
        // The note replaces the commands, so ops stays null whenever any variable is missing.
        hv.body += " " + missingHintNote(missing);
      } else {
        hv.ops = std::move(ops);
      }
      out.push_back(std::move(hv));
    }
  }
  return out;
}

void handleAppHints(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  // Hints need no health, so no probes run here.
  auto hints = hintsForPage(collectInstalled(env, false), r.pathValue("page"), resolveHintVars(env));
  writeJSON(w, ordered_json(hints));
}

// ---- the views ------------------------------------------------------------------------------------

void handleAppsInstalled(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  // Probing is on unless the query says probe=0 exactly.
  const bool probe = r.queryValue("probe") != "0";
  std::vector<InstalledApp> installed = collectInstalled(env, probe);
  // Beyond the environment rule, callers below admin never see the secret
  // leaves of a container's node (a registry password, say).
  for (auto& a : installed) a.config = views::configForCaller(r, std::move(a.config), {"container", "name", a.name});

  // A free-form answer (keys ascending) around typed records (declared order).
  ordered_json out = ordered_json::object();
  out["catalog_network"] = env.catalog->network;
  out["catalog_prefix"] = env.catalog->prefix;
  out["features"] = collectFeatures(env);
  json images = json::array();
  // A failed image listing gives an empty array and not an error.
  if (RouterReply<std::string> t = showText(*env.client, {"container", "image"}); t.ok())
    images = json(views::orEmpty(views::parseAlignedTable(t.value())));
  out["images"] = std::move(images);
  out["installed"] = installed;
  json networks = configTag(*env.client, {"container", "network"});
  // Ready only when the catalog's network is configured with a non-null value.
  out["network_ready"] = networks.is_object() && networks.contains(env.catalog->network) &&
                         !networks[env.catalog->network].is_null();
  out["networks"] = std::move(networks);
  writeJSON(w, out);
}

void handleApps(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  RouterReply<std::string> t = showText(*env.client, {"container"});
  json out = json::object();
  // When the container table cannot be read, the reply carries the failure text and skips the
  // configuration read.
  if (!t.ok()) {
    out["available"] = false;
    out["containers"] = json::array();
    out["error"] = t.failureText();
    writeJSON(w, out);
    return;
  }
  json config = configOf(*env.client, {"container"});
  if (config.is_object() && config.contains("name") && config["name"].is_object()) {
    // Environment values are masked before the caller-based filtering of the configuration.
    for (auto& node : config["name"]) maskEnvironment(node);
  }
  views::Rows rows = views::orEmpty(views::parseAlignedTable(t.value()));
  out["available"] = true;
  out["config"] = views::configForCaller(r, std::move(config), {"container"});
  out["containers"] = json(rows);
  out["count"] = rows.size();
  // The unparsed show output is sent as well, next to the parsed rows.
  out["raw"] = t.value();
  writeJSON(w, out);
}

}  // namespace qb::apps
