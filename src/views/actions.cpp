/*
 * Implements the router action handlers over the VyOS client and the audit registry. Each handler
 * reads its input through BodyTexts or the query string and checks it with anchored RE2 patterns
 * or parseImageURL before any router call. Power and image changes then open an audited write,
 * call the router, finish the write with the outcome and answer JSON, or 502 with the failure
 * text. An image URL goes through libcurl's URL parser; when it carries credentials, the spellings
 * holding them are collected so withoutCredentials can clean audit entries, errors and output.
 * Host lookups trim the client's read cache after each call.
 */
#include "views/actions.hpp"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/vyos/cache.hpp"
#include "core/http/body.hpp"
#include "core/http/httputil.hpp"
#include "core/base/json.hpp"
#include "core/vyos/reads.hpp"
#include "core/vyos/staging.hpp"
#include "core/state/store.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "core/vyos/router_writes.hpp"
#include "core/audit.hpp"
#include "views/parse.hpp"

namespace qb::views {

namespace {

RE2::Options quietPatterns() {
  RE2::Options o;
  // Keeps RE2 from printing compile errors of these patterns.
  o.set_log_errors(false);
  return o;
}

const RE2& hostPattern() {
  static const RE2 re(R"(^[A-Za-z0-9.:_-]{1,253}$)", quietPatterns());
  return re;
}

const RE2& imageNamePattern() {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$)", quietPatterns());
  return re;
}

// The text members of a request body, read by BodyReader with its faults
// ignored: a body that is not a JSON object counts as an empty one, and a
// member that is not a text reads as "".
class BodyTexts {
 public:
  explicit BodyTexts(std::string_view body) : reader_(body) {}

  std::string text(std::string_view name) { return reader_.text(name).value_or(""); }

 private:
  BodyReader reader_;
};

// The answer's data as text; empty when it is not text.
std::string outputOf(const RouterReply<vyosResponse>& res) {
  if (!res->Data.is_string()) return "";
  return res->Data.get<std::string>();
}

struct CurlURL {
  // curl_url can return null; parseImageURL checks h before any use.
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
  CurlURL() = default;
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;

  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    // curl allocates the part text; it is copied and handed back with curl_free, and a part that
    // is absent gives nullopt.
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

bool validDiagnosticHost(std::string_view host) {
  // The leading "-" is refused apart because the pattern itself admits "-" in first place.
  return !hasPrefix(host, "-") && RE2::FullMatch(re2::StringPiece(host.data(), host.size()), hostPattern());
}

std::optional<ImageURL> parseImageURL(std::string_view text) {
  const std::string given(trimUnicodeSpace(text));
  // Control characters make no URL (curl would escape them).
  if (std::any_of(given.begin(), given.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  // The host follows "scheme://" directly (curl would read "http:///x" as the
  // host x).
  const size_t slashes = given.find("://");
  if (slashes == std::string::npos || slashes + 3 >= given.size() ||
      std::string_view("/?#").find(given[slashes + 3]) != std::string_view::npos) {
    return std::nullopt;
  }
  CurlURL u;
  if (!u.h) return std::nullopt;
  // NON_SUPPORT_SCHEME lets curl parse any scheme so that the check below decides; URLENCODE
  // percent-encodes characters such as the spaces that ALLOW_SPACE admits.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (curl_url_set(u.h, CURLUPART_URL, given.c_str(), flags) != CURLUE_OK) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme || (toLower(*scheme) != "http" && toLower(*scheme) != "https")) return std::nullopt;
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  // sent is curl's re-serialised URL, which can be spelled differently from given; that is why
  // both go into secretForms.
  auto sent = u.get(CURLUPART_URL);
  if (!sent) return std::nullopt;

  ImageURL out;
  out.sent = *sent;
  // Login options in the user information count as credentials too.
  const bool credentials = u.get(CURLUPART_USER).has_value() || u.get(CURLUPART_PASSWORD).has_value() ||
                           u.get(CURLUPART_OPTIONS).has_value();
  if (!credentials) {
    out.shown = out.sent;
    return out;
  }
  // Clearing user, password and options and reading the URL again gives the credential-free form.
  curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
  curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.h, CURLUPART_OPTIONS, nullptr, 0);
  auto shown = u.get(CURLUPART_URL);
  if (!shown) return std::nullopt;
  out.shown = *shown;
  // Order matters: withoutCredentials replaces the first two entries with shown and removes any
  // later one.
  out.secretForms = {out.sent, given};
  // The user information as written ("user:password@"), for texts that
  // quote it without the rest of the URL.
  const size_t authority = slashes + 3;
  const size_t authorityEnd = given.find_first_of("/?#", authority);
  const size_t at = given.rfind('@', authorityEnd);
  // An "@" before the authority is ignored.
  if (at != std::string::npos && at >= authority)
    out.secretForms.push_back(given.substr(authority, at - authority + 1));
  return out;
}

std::string withoutCredentials(std::string text, const ImageURL& url) {
  for (size_t i = 0; i < url.secretForms.size(); ++i) {
    const std::string& form = url.secretForms[i];
    if (form.empty()) continue;
    // URLs become the URL without credentials; the bare "user:password@" goes.
    const std::string by = i < 2 ? url.shown : std::string();
    // The search resumes after the inserted text, so a replacement is never searched again and the
    // loop ends.
    for (size_t pos = text.find(form); pos != std::string::npos; pos = text.find(form, pos + by.size())) {
      text.replace(pos, form.size(), by);
    }
  }
  return text;
}

std::vector<std::string> lookupAddresses(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : split(text, "\n")) {
    std::vector<std::string_view> f = textFields(line);
    // Takes lines like "NAME has address A": the second field must be "has" and the address is the
    // last field; the IPv6 form needs five fields.
    if (f.size() < 4 || f[1] != "has") continue;
    if (f[2] == "address" || (f.size() >= 5 && f[2] == "IPv6" && f[3] == "address")) out.emplace_back(f.back());
  }
  return out;
}

void handlePower(VyOSClient& client, Store& store, RouterWrites* writes, http::ResponseWriter& w, http::Request& r) {
  const std::string action = BodyTexts(r.body).text("action");
  if (action != "reboot" && action != "poweroff") {
    writeError(w, 400, "action must be reboot or poweroff");
    return;
  }
  // The write is opened before the router call, so the registry knows of the change while it runs;
  // power actions name no path words.
  RouterWrites::Write write = auditedRouterWrite(writes, &store, r, "power-" + action, {});
  RouterReply<vyosResponse> res = action == "reboot" ? client.Reboot() : client.Poweroff();
  (void)write.finish(res.ok(), res.failureText());
  if (!res.ok()) {
    writeError(w, 502, "{}: {}", action, res.failureText());
    return;
  }
  ordered_json out = ordered_json::object();
  out["action"] = action;
  out["output"] = outputOf(res);
  out["success"] = true;
  writeJSON(w, out);
}

void handleImage(VyOSClient& client, Store& store, RouterWrites* writes, http::ResponseWriter& w, http::Request& r) {
  BodyTexts body(r.body);
  const std::string op = body.text("op");
  // Only the field that the op uses reaches the router; the audit path is
  // the name when one is given, else the URL.
  std::optional<ImageURL> url;
  std::string name;
  std::string auditName;
  if (op == "add") {
    url = parseImageURL(body.text("url"));
    if (!url) {
      writeError(w, 400, "url must be an http(s) URL of a VyOS image");
      return;
    }
    // For add the name is only the audit label; it is not sent to the router.
    auditName = body.text("name");
  } else if (op == "delete" || op == "set_default") {
    name = body.text("name");
    if (!RE2::FullMatch(name, imageNamePattern())) {
      writeError(w, 400, "name must be an installed image name");
      return;
    }
  } else if (op != "show") {
    writeError(w, 400, "op must be add, delete, set_default or show");
    return;
  }
  // Router texts may quote the URL; none of them shows its credentials.
  auto clean = [&](std::string text) { return url ? withoutCredentials(std::move(text), *url) : text; };

  RouterWrites::Write write;
  if (op != "show") {
    // The audit label is the given name or the credential-free URL, cleaned since a name could
    // quote a secret form; delete and set_default use the checked name.
    const std::string shown = url ? clean(auditName.empty() ? url->shown : auditName) : name;
    write = auditedRouterWrite(writes, &store, r, "image-" + op, {shown});
  }
  // Add sends an empty name, the other ops an empty URL.
  RouterReply<vyosResponse> res = client.Image(op, url ? url->sent : std::string(), name);
  // Cleaned once, then used for both the audit entry and the 502 text.
  const std::string failure = clean(res.failureText());
  (void)write.finish(res.ok(), failure);
  if (!res.ok()) {
    writeError(w, 502, "image {}: {}", op, failure);
    return;
  }
  // A failed re-read of the image list shows null instead of failing a change that already
  // succeeded.
  RouterReply<std::string> images = showText(client, {"system", "image"});
  ordered_json out = ordered_json::object();
  out["images"] = images.ok() ? rowsJSON(parseTable(images.value())) : ordered_json(nullptr);
  out["op"] = op;
  out["output"] = clean(outputOf(res));
  out["success"] = true;
  writeJSON(w, out);
}

void handleTraceroute(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  // Trimmed before the check, so spaces around the host do not fail the pattern.
  const std::string host(trimUnicodeSpace(BodyTexts(r.body).text("host")));
  if (!validDiagnosticHost(host)) {
    writeError(w, 400, "host must be a hostname or an address");
    return;
  }
  RouterReply<vyosResponse> res = client.Traceroute(host);
  if (!res.ok()) {
    writeError(w, 502, "traceroute: {}", res.failureText());
    return;
  }
  ordered_json out = ordered_json::object();
  out["host"] = host;
  out["output"] = outputOf(res);
  writeJSON(w, out);
}

void handleHostLookup(VyOSClient& client, http::ResponseWriter& w, http::Request& r) {
  const std::string host(trimUnicodeSpace(r.queryValue("host")));
  if (!validDiagnosticHost(host)) {
    writeError(w, 400, "host must be a hostname or an address");
    return;
  }
  const std::vector<std::string> path{"host", "lookup", host};
  RouterReply<std::string> t = showText(client, path);
  // Every looked-up name is a cache key of its own: keep only the newest.
  client.cache().limitKeys(cacheKey(kKindShow, {"host", "lookup"}) + '\x1f', kLookupCacheEntries);
  if (!t.ok()) {
    writeError(w, 502, "lookup: {}", t.failureText());
    return;
  }
  ordered_json out = ordered_json::object();
  out["addresses"] = lookupAddresses(t.value());
  out["host"] = host;
  out["output"] = t.value();
  writeJSON(w, out);
}

void handleCaptureStart(http::ResponseWriter& w, http::Request& r) {
  BodyTexts body(r.body);
  std::string iface = body.text("interface");
  // An empty interface becomes "eth0"; the filter falls back to "ip" when blankText finds it
  // blank.
  if (iface.empty()) iface = "eth0";
  std::string filter = body.text("filter");
  if (blankText(filter)) filter = "ip";
  ordered_json out = ordered_json::object();
  out["command"] = fmt::format("monitor traffic interface {} filter {} save /tmp/capture.pcap", cliWord(iface),
                               cliWord(filter));
  out["error"] = "packet capture is not implemented in this agent yet";
  // Always 501, with the command text and the error.
  writeStatus(w, 501, out);
}

}  // namespace qb::views
