/*
 * Loads the fleet file into a Fleet of per-router clients and serves the fleet endpoints.
 * parseFleetFile decodes the JSON through jsonread and rewrites reader faults so no file text is
 * quoted. The Fleet constructor then validates the entries and builds, per router, a probe client
 * and a main client, indexed by id. StatusAll runs statusOf over forEachBounded with one shared
 * deadline, each call filling its own slot. The handlers resolve the router through getFleetRouter
 * and turn the router's outcome into 404, 400 or 502 or the JSON answer.
 */
#include "config/fleet.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/handlers.hpp"
#include "core/vyos/cache.hpp"
#include "core/http/httputil.hpp"
#include "core/base/files.hpp"
#include "core/base/jsonread.hpp"
#include "core/base/log.hpp"
#include "core/state/store.hpp"
#include "core/vyos/router_writes.hpp"
#include "core/base/text.hpp"
#include "identity/authhttp.hpp"
#include "views/secrets.hpp"

namespace qb {

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kVersionPath{"version"};

// The JSON reader's description of a syntax fault, without the characters
// it last read: those may be the inside of an API key.
std::string syntaxFault(const std::exception& e) {
  std::string_view w = e.what();
  if (hasPrefix(w, "[json.exception.")) {
    // Drops the leading "[json.exception...] " tag, keeping what follows the "] ".
    if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  // Cuts at "; last read:", or keeps everything when it is absent.
  std::string out(w.substr(0, w.find("; last read:")));
  // Appends the "; expected ..." tail only when it lies past the cut, so "X; last read: 'ab';
  // expected Y" becomes "X; expected Y" and the read characters are skipped.
  if (auto expected = w.find("; expected "); expected != std::string_view::npos && expected > out.size()) {
    out += w.substr(expected);
  }
  return out;
}

std::string readFleetFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) throw std::runtime_error("read fleet config: " + text.error());
  return std::move(*text);
}

FleetRouter readEntry(const json& j, size_t index) {
  static constexpr std::array<std::string_view, 4> kKeys{"id", "label", "url", "key"};
  FleetRouter r;
  std::string where = fmt::format("routers[{}]", index);
  // The callback's k is the key's position in kKeys, so the cases below must follow that order.
  jsonread::eachField(j, where, kKeys, [&](size_t k, std::string_view name, const json& v) {
    std::string at = where + "." + std::string(name);
    switch (k) {
      case 0: jsonread::readString(v, at, r.id); break;
      case 1: jsonread::readString(v, at, r.label); break;
      case 2: jsonread::readString(v, at, r.url); break;
      case 3: jsonread::readString(v, at, r.key); break;
    }
  });
  return r;
}

// The text of a successful "show version" answer.
std::string versionText(const json& data) {
  // A string answer is taken as is and null becomes empty, which to_json then leaves out; any
  // other shape is serialized.
  if (data.is_string()) return data.get<std::string>();
  if (data.is_null()) return {};
  return toJSON(data);
}

}  // namespace

void to_json(ordered_json& j, const FleetStatus& s) {
  j = ordered_json::object();
  j["id"] = s.id;
  j["label"] = s.label;
  j["url"] = s.url;
  j["online"] = s.online;
  if (!s.version.empty()) j["version"] = s.version;
  if (!s.error.empty()) j["error"] = s.error;
}

FleetSettings FleetSettings::fromOptions(const Options& o) {
  FleetSettings s;
  s.client = routerClientSettings(o);
  return s;
}

std::string withoutUserinfo(std::string_view url) {
  size_t start = url.find("://");
  // Without a scheme the authority is taken to begin at the start of the text.
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

void forEachBounded(size_t n, size_t limit, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  // One worker at least and no more than there are items: n=3 with limit 16 gives 3 workers, the
  // caller plus 2 helpers.
  size_t workers = std::clamp<size_t>(limit, 1, n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one worker; a worker stops at the first index past n.
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (size_t k = 1; k < workers; ++k) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        // The caller's own work() still drains every remaining index, so fewer threads only means
        // less parallelism.
        break;  // no more threads: the ones running share the rest
      }
    }
    // The helpers are joined at the end of this scope, so fn and the captured counter outlive
    // every call.
    work();
  }  // the helpers are joined here
}

// ---- the fleet ----------------------------------------------------------------

Fleet::Fleet(std::vector<FleetRouter> routers, FleetSettings settings) : settings_(std::move(settings)) {
  VyOSClientSettings probeSettings = settings_.client;
  // The probe never waits longer than the main client would: the shorter of the two time-outs.
  probeSettings.readTimeout = std::min(settings_.probeTimeout, settings_.client.readTimeout);
  members_.reserve(routers.size());
  for (FleetRouter& r : routers) {
    if (blankText(r.id)) throw std::runtime_error("a fleet router entry has no id");
    if (byID_.contains(r.id)) {
      throw std::runtime_error(fmt::format("duplicate router id {} in fleet config", quote(r.id)));
    }
    while (!r.url.empty() && r.url.back() == '/') r.url.pop_back();
    Member m;
    m.id = r.id;
    m.label = r.label;
    m.shownURL = withoutUserinfo(r.url);
    m.probe = newVyosClient(r.url, r.key, probeSettings);
    m.client = newVyosClient(r.url, r.key, settings_.client);
    // The index is taken before push_back, so it is the new member's position.
    byID_.emplace(m.id, members_.size());
    members_.push_back(std::move(m));
  }
  // Checked after the loop, so a file with a null or empty router list fails here.
  if (members_.empty()) throw std::runtime_error("fleet config has no routers");
}

std::shared_ptr<VyOSClient> Fleet::Get(const std::string& id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : members_[it->second].client;
}

std::vector<std::string> Fleet::IDs() const {
  std::vector<std::string> ids;
  ids.reserve(members_.size());
  for (const Member& m : members_) ids.push_back(m.id);
  return ids;
}

FleetStatus Fleet::statusOf(const Member& m, Clock::time_point deadline) const {
  FleetStatus s;
  s.id = m.id;
  s.label = m.label;
  s.url = m.shownURL;
  // Checked only before asking: a probe already started runs to its own time-out, while later
  // routers are reported unprobed and offline.
  if (Clock::now() >= deadline) {
    s.error = kFleetNotProbed;
    return s;
  }
  // The same cache entry as the client's Show of ["version"], fetched with
  // the probe's shorter time-out.
  RouterReply<vyosResponse> res = m.client->cache().get(cacheKey(kKindShow, kVersionPath), kOpModeLifetime,
                                                        [probe = m.probe] {
                                                          return probe->ShowUncached(kVersionPath);
                                                        });
  // Any failure leaves online false and puts the client's failure text in error.
  if (!res.ok()) {
    s.error = res.failureText();
  } else {
    s.online = true;
    s.version = versionText(res->Data);
  }
  return s;
}

std::vector<FleetStatus> Fleet::StatusAll() const {
  // Each probe fills its own slot, so the list keeps file order.
  std::vector<FleetStatus> out(members_.size());
  // One deadline for the whole overview, so the budget bounds the starting of probes rather than
  // each router.
  const Clock::time_point deadline = Clock::now() + settings_.statusBudget;
  // Each index writes only out[i], so the workers need no lock.
  forEachBounded(members_.size(), settings_.maxProbes, [&](size_t i) { out[i] = statusOf(members_[i], deadline); });
  return out;
}

std::vector<FleetRouter> parseFleetFile(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // The reader's own message passes through syntaxFault, which drops the characters it last
    // read.
    throw std::runtime_error("parse fleet config: " + syntaxFault(e));
  }
  std::vector<FleetRouter> routers;
  try {
    static constexpr std::array<std::string_view, 1> kKeys{"routers"};
    jsonread::eachField(doc, "", kKeys, [&](size_t, std::string_view, const json& list) {
      routers.clear();
      // A null list gives no routers; the Fleet constructor then rejects the file.
      if (list.is_null()) return;
      if (!list.is_array()) jsonread::wrongKind("routers", "a list", list);
      for (size_t i = 0; i < list.size(); ++i) routers.push_back(readEntry(list[i], i));
    });
  } catch (const std::runtime_error& e) {
    // Entry faults, such as a wrong kind at routers[2].url, get the same "parse fleet config: "
    // prefix.
    throw std::runtime_error(std::string("parse fleet config: ") + e.what());
  }
  return routers;
}

std::shared_ptr<Fleet> LoadFleet(const std::string& path, FleetSettings settings) {
  // Read, parse, then validate: any of the three throws before anything is logged.
  auto fleet = std::make_shared<Fleet>(parseFleetFile(readFleetFile(path)), std::move(settings));
  log::info(fmt::format("loaded fleet: {} router(s)", fleet->IDs().size()));
  return fleet;
}

// ---- handlers -------------------------------------------------------------------

FleetRouterLookup getFleetRouter(const Fleet* fleet, const http::Request& r) {
  FleetRouterLookup out;
  if (!fleet) {
    out.error = kFleetNotEnabled;
    return out;
  }
  out.id = r.pathValue("id");
  out.client = fleet->Get(out.id);
  // The client stays null here, and each handler answers 404 with this text.
  if (!out.client) out.error = "unknown router: " + out.id;
  return out;
}

void handleFleet(const Fleet* fleet, http::ResponseWriter& w, http::Request&) {
  if (!fleet) {
    writeJSON(w, json{{"enabled", false}, {"note", std::string(kFleetNotEnabled) + " (use --fleet-config)"}});
    return;
  }
  ordered_json out = ordered_json::object();
  out["enabled"] = true;
  out["routers"] = fleet->StatusAll();
  writeJSON(w, out);
}

void handleFleetVersion(const Fleet* fleet, http::ResponseWriter& w, http::Request& r) {
  FleetRouterLookup found = getFleetRouter(fleet, r);
  if (!found.client) {
    writeError(w, 404, found.error);
    return;
  }
  RouterReply<vyosResponse> res = found.client->Show(kVersionPath);
  switch (res.outcome()) {
    // A router that did not answer and one that refused both give 502, with different prefixes.
    case VyOSOutcome::NoAnswer: writeError(w, 502, "vyos api: {}", res.failureText()); break;
    // An answer without success is a refusal too, never a version of null.
    case VyOSOutcome::Refused: writeError(w, 502, "vyos: {}", res.failureText()); break;
    case VyOSOutcome::Succeeded: writeJSON(w, res->Data); break;
  }
}

void handleFleetConfig(const Fleet* fleet, http::ResponseWriter& w, http::Request& r) {
  FleetRouterLookup found = getFleetRouter(fleet, r);
  if (!found.client) {
    writeError(w, 404, found.error);
    return;
  }
  auto param = pathParamOr400(w, r);
  // An empty result means the helper has written the 400 answer already.
  if (!param) return;
  std::vector<std::string> path = std::move(*param);
  RouterReply<vyosResponse> res = found.client->ShowConfig(path);
  switch (res.outcome()) {
    case VyOSOutcome::NoAnswer: writeError(w, 502, "vyos api: {}", res.failureText()); break;
    // The router's refusal (an unknown path, say) is the caller's fault to
    // see, as with the managed router's configuration view.
    case VyOSOutcome::Refused: writeError(w, 400, "vyos: {}", res.failureText()); break;
    case VyOSOutcome::Succeeded: writeJSON(w, views::configForCaller(r, std::move(res->Data), path)); break;
  }
}

void handleFleetConfigure(const Fleet* fleet, Store& store, RouterWrites* writes, http::ResponseWriter& w,
                          http::Request& r) {
  FleetRouterLookup found = getFleetRouter(fleet, r);
  if (!found.client) {
    writeError(w, 404, found.error);
    return;
  }
  std::optional<json> ops = operationListOr400(w, r);
  if (!ops) return;
  // The operations themselves may carry secrets: the entry names their number.
  std::vector<std::string> counted{fmt::format("{} operation{}", ops->size(), ops->size() == 1 ? "" : "s")};
  // The write is registered before the router is asked, so while Configure is pending the registry
  // holds the audit callback that finish later runs with the outcome.
  RouterWrites::Write write = RouterWrites::begin(writes, [&store, &r, &found, &counted](bool success,
                                                                                         const std::string& error) {
    recordAuditFull(store, r, "fleet-configure", {found.id}, counted, success, error);
  });
  RouterReply<vyosResponse> res = found.client->Configure(*ops);
  (void)write.finish(res.ok(), res.failureText());
  if (!res.ok()) {
    // A failed configure answers 502 with the client's failure text.
    writeError(w, 502, "vyos configure: {}", res.failureText());
  } else {
    writeJSON(w, json{{"success", true}});
  }
}

}  // namespace qb
