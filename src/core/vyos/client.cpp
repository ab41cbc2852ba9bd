// The router client's API methods (client.hpp): the request bodies
// marshalled, every call counted, reads through the read cache, writes
// dropping what they change. The transport and the sending of a request are
// in transport.cpp, the decoding of answers in decode.cpp.
#include "core/vyos/client.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/blocking.hpp"
#include "core/base/text.hpp"
#include "core/metrics.hpp"
#include "core/options.hpp"
#include "core/vyos/decode.hpp"
#include "core/vyos/reads.hpp"
#include "core/vyos/transport.hpp"

namespace qb {

namespace {

// ---- encoding -----------------------------------------------------------

// The first number that JSON cannot carry, as its error names it.
template <class J>
std::optional<std::string> unsupportedValue(const J& v) {
  // Only floating-point values can fail: a NaN gives "NaN" and an infinity gives "+Inf" or "-Inf"
  // by its sign, while integers, strings, booleans and null always pass.
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return std::nullopt;
  }
  // Arrays and objects are searched recursively in iteration order, and the first bad value found
  // is the one reported, so [1, NaN, -Inf] reports "NaN".
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (auto bad = unsupportedValue(e)) return bad;
    }
  }
  return std::nullopt;
}

template <class J>
std::optional<std::string> marshal(const J& v, std::string& out) {
  // On failure out is left untouched and the message carries the same prefix JSON encoding would,
  // e.g. "json: unsupported value: +Inf"; callers add "marshal: " in front.
  if (auto bad = unsupportedValue(v)) return "json: unsupported value: " + *bad;
  out = toJSON(v);
  return std::nullopt;
}

// The object with its members in ascending key order; member values keep
// whatever order they were built with.
ordered_json sortedMembers(const ordered_json& object) {
  // Only the top level is sorted: pointers to the member values are collected, sorted by key and
  // copied back, so nested objects keep their built order; the pointers stay valid because object
  // is never modified here.
  std::vector<std::pair<std::string, const ordered_json*>> members;
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  // ordered_json keeps insertion order, so appending in sorted order yields {"key":…, "op":…,
  // "path":…} for an op/path body with the key added.
  for (const auto& [k, v] : members) out[k] = *v;
  return out;
}

json pathJSON(const std::vector<std::string>& path) {
  json p = json::array();
  for (const auto& w : path) p.push_back(w);
  return p;
}

// ---- call counting ------------------------------------------------------

// Every router call is counted, failed unless its outcome is Succeeded.
// Answers served from the read cache make no call and count nothing.
RouterReply<vyosResponse> counted(Metrics& m, RouterReply<vyosResponse> r) {
  // A marshal failure is counted as a failed call too, though nothing was sent.
  m.recordVyOS(!r.ok());
  return r;
}

}  // namespace

// ---- client -------------------------------------------------------------

VyOSClient::VyOSClient(std::string baseURL, std::string apiKey, VyOSClientSettings settings)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      settings_(std::move(settings)),
      cache_(settings_.now, settings_.cacheBytes) {
  // libcurl is set up before the transport is built.
  curlGlobalInit();
  // A default Metrics is supplied so counted() can always dereference settings_.metrics.
  if (!settings_.metrics) settings_.metrics = std::make_shared<Metrics>();
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  // Built last, from settings_ as completed above, so the transport sees the defaulted metrics.
  transport_ = std::make_unique<Transport>(settings_);
}

// Background refreshes run fetch lambdas that capture this and call post(); waiting here ends them
// before any member of the client is destroyed.
VyOSClient::~VyOSClient() { cache_.waitForRefreshes(); }

std::shared_ptr<VyOSClient> newVyosClient(std::string baseURL, std::string apiKey, VyOSClientSettings settings) {
  return std::make_shared<VyOSClient>(std::move(baseURL), std::move(apiKey), std::move(settings));
}

// Any endpoint not listed, such as "/retrieve" or "/show", is a Read.
VyOSClass VyOSClient::clientFor(std::string_view endpoint) {
  if (endpoint == "/image" || endpoint == "/reboot" || endpoint == "/poweroff" || endpoint == "/traceroute" ||
      endpoint == "/container-image")
    return VyOSClass::Slow;
  if (endpoint == "/configure" || endpoint == "/config-file") return VyOSClass::Write;
  return VyOSClass::Read;
}

// Each class maps to its own timeout from the settings; Read also covers every unlisted endpoint.
Duration VyOSClient::timeoutFor(std::string_view endpoint) const {
  switch (clientFor(endpoint)) {
    case VyOSClass::Slow: return settings_.slowTimeout;
    case VyOSClass::Write: return settings_.writeTimeout;
    case VyOSClass::Read: break;
  }
  return settings_.readTimeout;
}

RouterReply<vyosResponse> VyOSClient::post(std::string_view endpoint, const ordered_json& payload) {
  return postAny(endpoint, payload);
}
RouterReply<vyosResponse> VyOSClient::post(std::string_view endpoint, const json& payload) {
  return postAny(endpoint, payload);
}

template <class J>
RouterReply<vyosResponse> VyOSClient::postAny(std::string_view endpoint, const J& payload) {
  std::string data;
  if (auto err = marshal(payload, data)) {
    return counted(*settings_.metrics, RouterReply<vyosResponse>::failure(VyOSErrorKind::Marshal, "marshal: " + *err));
  }
  // The form body is "data=<escaped JSON>&key=<escaped API key>"; both parts are query-escaped so
  // '&' or '=' inside them cannot split the fields.
  std::string body = "data=" + queryEscape(data) + "&key=" + queryEscape(apiKey_);
  return counted(*settings_.metrics, send(endpoint, body, "application/x-www-form-urlencoded"));
}

RouterReply<vyosResponse> VyOSClient::postJSON(std::string_view endpoint, const ordered_json& object) {
  // Only an object or null is accepted; an array or scalar fails here with its JSON type name and
  // is never sent.
  if (!object.is_object() && !object.is_null()) {
    return counted(*settings_.metrics,
                   RouterReply<vyosResponse>::failure(VyOSErrorKind::Marshal,
                                                      fmt::format("marshal: json: cannot send {} as an object",
                                                                  jsonTypeName(json(object)))));
  }
  // Null becomes an empty object, so the body is then just the key.
  ordered_json withKey = object.is_null() ? ordered_json::object() : object;
  // The API key is a member of the JSON body and overwrites any "key" member already present.
  withKey["key"] = apiKey_;
  std::string body;
  if (auto err = marshal(sortedMembers(withKey), body)) {
    return counted(*settings_.metrics, RouterReply<vyosResponse>::failure(VyOSErrorKind::Marshal, "marshal: " + *err));
  }
  return counted(*settings_.metrics, send(endpoint, body, "application/json"));
}

// send, the one method that knows libcurl, is in transport.cpp.

// ---- operations ---------------------------------------------------------

RouterReply<vyosResponse> VyOSClient::ShowConfig(const Path& path) {
  // Checked first so that a confirm window that has rolled back drops the config entries before
  // this lookup can answer a stale one.
  expireConfirmWindow();
  // path is captured by value because the fetch may run later on a background refresh thread,
  // after this call has returned.
  return cache_.get(cacheKey(kKindConfig, path), kConfigLifetime, [this, path] {
    return post("/retrieve", json{{"op", "showConfig"}, {"path", pathJSON(path)}});
  });
}

RouterReply<vyosResponse> VyOSClient::ShowConfigRaw(const Path& path) {
  expireConfirmWindow();
  return cache_.get(cacheKey(kKindRaw, path), kConfigLifetime, [this, path] {
    return post("/retrieve", json{{"configFormat", "raw"}, {"op", "showConfig"}, {"path", pathJSON(path)}});
  });
}

// The whole configuration is fetched as commands and filtered locally by path; a router error or
// failure is returned unfiltered.
RouterReply<vyosResponse> VyOSClient::fetchCommands(const Path& path) {
  RouterReply<vyosResponse> r = post("/show",
                                     json{{"op", "show"}, {"path", json::array({"configuration", "commands"})}});
  if (!r.ok()) return r;
  // A non-string Data is treated as empty text, which filters to an empty result.
  std::string text = r->Data.is_string() ? r->Data.get<std::string>() : std::string();
  vyosResponse filtered;
  // The filtered answer carries only Success and Data; any other field of the router's answer is
  // not kept.
  filtered.Success = true;
  filtered.Data = filterSetCommands(text, path);
  return RouterReply<vyosResponse>::answer(std::move(filtered));
}

RouterReply<vyosResponse> VyOSClient::ShowConfigCommands(const Path& path) {
  expireConfirmWindow();
  // Each path gets its own key, so two paths cause two full fetches even though the request is the
  // same.
  return cache_.get(cacheKey(kKindCommands, path), kConfigLifetime, [this, path] { return fetchCommands(path); });
}

RouterReply<vyosResponse> VyOSClient::ShowConfigUncached(const Path& path) {
  expireConfirmWindow();
  // An answer read while a configuration write went through may predate the
  // write: it is stored only when no invalidation happened meanwhile.
  uint64_t gen = cache_.generation();
  RouterReply<vyosResponse> r = post("/retrieve", json{{"op", "showConfig"}, {"path", pathJSON(path)}});
  // Router error answers are stored like data; only a request that got no answer leaves the cache
  // alone.
  if (r.outcome() != VyOSOutcome::NoAnswer) cache_.putIfCurrent(cacheKey(kKindConfig, path), r.value(), gen);
  return r;
}

// A copy of the shared cached answer, for callers that need their own.
RouterReply<vyosResponse> VyOSClient::Show(const Path& path) { return copyOf(ShowShared(path)); }

RouterReply<SharedResponse> VyOSClient::ShowShared(const Path& path) {
  // Operational reads live only kOpModeLifetime (3 s), after which a read answers the stale entry
  // and refreshes it.
  return cache_.getShared(cacheKey(kKindShow, path), kOpModeLifetime, [this, path] { return ShowUncached(path); });
}

RouterReply<vyosResponse> VyOSClient::ShowUncached(const Path& path) {
  return post("/show", json{{"op", "show"}, {"path", pathJSON(path)}});
}

RouterReply<vyosResponse> VyOSClient::Traceroute(const std::string& host) {
  return post("/traceroute", json{{"host", host}, {"op", "traceroute"}});
}

RouterReply<vyosResponse> VyOSClient::Reboot() {
  return postJSON("/reboot", json{{"op", "reboot"}, {"path", json::array({"now"})}});
}

RouterReply<vyosResponse> VyOSClient::Poweroff() {
  return postJSON("/poweroff", json{{"op", "poweroff"}, {"path", json::array({"now"})}});
}

RouterReply<vyosResponse> VyOSClient::Image(const std::string& op, const std::string& url, const std::string& name) {
  json body{{"op", op}};
  if (!url.empty()) body["url"] = url;
  if (!name.empty()) body["name"] = name;
  RouterReply<vyosResponse> r = postJSON("/image", body);
  // Any image operation other than "show" drops the show entries unless the call itself failed; it
  // also raises the generation.
  if (op != "show" && !r.callError()) cache_.invalidate(kKindShow);
  return r;
}

RouterReply<vyosResponse> VyOSClient::AddContainerImage(const std::string& reference) {
  return postJSON("/container-image", json{{"name", reference}, {"op", "add"}});
}

RouterReply<vyosResponse> VyOSClient::DeleteContainerImage(const std::string& reference) {
  return postJSON("/container-image", json{{"name", reference}, {"op", "delete"}});
}

RouterReply<vyosResponse> VyOSClient::Configure(const ordered_json& ops) {
  RouterReply<vyosResponse> r = post("/configure", ops);
  // Invalidated whatever the outcome, so no cached read survives a write attempt.
  invalidateConfig();
  return r;
}

RouterReply<vyosResponse> VyOSClient::Configure(const json& ops) {
  RouterReply<vyosResponse> r = post("/configure", ops);
  invalidateConfig();
  return r;
}

RouterReply<vyosResponse> VyOSClient::ConfigureConfirm(const ordered_json& ops, int64_t minutes) {
  ordered_json body = ordered_json::object();
  body["commands"] = ops;
  body["confirm_time"] = minutes;
  // The commands are nested under "commands" with "confirm_time" in minutes.
  RouterReply<vyosResponse> r = postJSON("/configure", body);
  invalidateConfig();
  // The cache is dropped on any outcome, but the window opens only on an ok answer.
  if (r.ok()) window_.opened(minutes, now());
  return r;
}

RouterReply<vyosResponse> VyOSClient::Confirm() {
  // Confirming keeps the applied configuration, so the cache is left as it is.
  RouterReply<vyosResponse> r = postJSON("/configure", json{{"op", "confirm"}});
  if (r.ok()) window_.confirmed();
  return r;
}

readCache::Clock::time_point VyOSClient::now() const {
  // The same clock the cache uses, so window times and entry ages agree.
  return settings_.now ? settings_.now() : readCache::Clock::now();
}

void VyOSClient::expireConfirmWindow() {
  const auto t = now();
  // A read placed on an I/O thread found no roll-back due when it was
  // placed; one that falls due since drops the cache here (which never
  // blocks) and the read answers what its admission pinned.
  if (window_.rolledBack(t)) invalidateConfig();
}

RouterReply<vyosResponse> VyOSClient::LoadConfig(const std::string& file) {
  RouterReply<vyosResponse> r = postJSON("/config-file", json{{"file", file}, {"op", "load"}});
  invalidateConfig();
  return r;
}

RouterReply<vyosResponse> VyOSClient::SaveConfig(const std::string& file) {
  json body{{"op", "save"}};
  // An empty file name is omitted from the body; saving changes nothing, so no invalidation
  // follows.
  if (!file.empty()) body["file"] = file;
  return postJSON("/config-file", body);
}

void VyOSClient::invalidateConfig() {
  // The three config kinds are dropped one by one, since no kind is the beginning of another; show
  // entries are kept.
  cache_.invalidate(kKindConfig);
  cache_.invalidate(kKindCommands);
  cache_.invalidate(kKindRaw);
  // The wake signal is notified after the drops, so a primer woken by it reads past the
  // invalidation.
  configChanged_.notify();
}

// ---- the managed router's client settings ----------------------------------

VyOSClientSettings routerClientSettings(const Options& o) {
  // Only the CA file and the skip-verify flag come from the options; every other setting keeps its
  // default.
  VyOSClientSettings s;
  s.caFile = o.apiCAFile;
  s.insecureSkipVerify = o.apiInsecureSkipVerify;
  return s;
}

}  // namespace qb
