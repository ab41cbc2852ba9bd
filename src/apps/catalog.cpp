/*
 * Loads the app catalog, a JSON document compiled into the binary, into one process-wide Catalog,
 * and turns install requests from HTTP clients into checked lists of staged container
 * configuration commands. Reading runs from the text through decodeCatalog and its per-record
 * decoders to parseCatalog, which orders the apps and rejects duplicate ids. Writing goes back out
 * through the to_json overloads, which emit the same keys the decoders accept. An install request
 * is decoded, validated against the app's catalog entry and the router's container network
 * prefixes, and then expanded by planInstall into set operations plus warnings. catalog() stays
 * empty until loadCatalog has succeeded.
 */
#include "apps/catalog.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include <re2/re2.h>

#include "core/http/body.hpp"
#include "core/http/httputil.hpp"
#include "core/base/jsonread.hpp"
#include "core/base/text.hpp"
#include "core/base/net.hpp"
#include "core/vyos/client.hpp"
#include "views/parse.hpp"

// The document itself, compiled in by the build (see CMakeLists.txt).
namespace qb::apps::embedded {
// Raw bytes of the catalog text; the length comes from kCatalogJSONSize, so nothing relies on a
// terminating NUL.
extern const unsigned char kCatalogJSON[];
extern const std::size_t kCatalogJSONSize;
}  // namespace qb::apps::embedded

namespace qb::apps {

// ---- writing -------------------------------------------------------------------

void to_json(ordered_json& j, const BuiltinFeature& v) {
  // Every writer first resets j to an empty object so no member left in j survives; optional
  // members are written only when non-empty, true or present, which keeps the output short and
  // still readable by the matching decoder.
  j = ordered_json::object();
  j["page"] = v.page;
  j["config_path"] = v.configPath;
}

void to_json(ordered_json& j, const WebUI& v) {
  j = ordered_json::object();
  j["port"] = v.port;
  if (!v.scheme.empty()) j["scheme"] = v.scheme;
  if (!v.path.empty()) j["path"] = v.path;
}

void to_json(ordered_json& j, const Probe& v) {
  j = ordered_json::object();
  j["port"] = v.port;
  if (!v.path.empty()) j["path"] = v.path;
}

void to_json(ordered_json& j, const HintOp& v) {
  j = ordered_json::object();
  j["op"] = v.op;
  j["path"] = v.path;
}

void to_json(ordered_json& j, const Hint& v) {
  j = ordered_json::object();
  j["page"] = v.page;
  j["title"] = v.title;
  j["body"] = v.body;
  if (!v.ops.empty()) j["ops"] = v.ops;
}

void to_json(ordered_json& j, const Integration& v) {
  j = ordered_json::object();
  // The web UI and health probe appear only when the optionals hold a value; on reading, an absent
  // or null member leaves the optional empty, so the two forms round-trip the same way.
  if (v.webUI) j["web_ui"] = *v.webUI;
  if (v.health) j["health"] = *v.health;
  if (!v.navLabel.empty()) j["nav_label"] = v.navLabel;
  if (!v.navIcon.empty()) j["nav_icon"] = v.navIcon;
  if (v.dashboard) j["dashboard"] = true;
  if (!v.hints.empty()) j["hints"] = v.hints;
}

void to_json(ordered_json& j, const Port& v) {
  j = ordered_json::object();
  j["name"] = v.name;
  j["container"] = v.container;
  // A host port of 0 is left out of the output rather than written as 0.
  if (v.host != 0) j["host"] = v.host;
  if (!v.protocol.empty()) j["protocol"] = v.protocol;
  if (!v.description.empty()) j["description"] = v.description;
}

void to_json(ordered_json& j, const Volume& v) {
  j = ordered_json::object();
  j["name"] = v.name;
  j["source"] = v.source;
  j["destination"] = v.destination;
  if (!v.description.empty()) j["description"] = v.description;
  if (v.readOnly) j["read_only"] = true;
  if (v.file) j["file"] = true;
}

void to_json(ordered_json& j, const EnvVar& v) {
  j = ordered_json::object();
  j["name"] = v.name;
  if (!v.value.empty()) j["value"] = v.value;
  if (!v.description.empty()) j["description"] = v.description;
  if (v.required) j["required"] = true;
  if (v.secret) j["secret"] = true;
}

void to_json(ordered_json& j, const App& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["category"] = v.category;
  j["blurb"] = v.blurb;
  j["description"] = v.description;
  if (!v.kind.empty()) j["kind"] = v.kind;
  if (v.builtin) j["builtin"] = *v.builtin;
  if (!v.image.empty()) j["image"] = v.image;
  if (!v.homepage.empty()) j["homepage"] = v.homepage;
  if (!v.tags.empty()) j["tags"] = v.tags;
  if (v.hostNetwork) j["host_network"] = true;
  if (!v.ports.empty()) j["ports"] = v.ports;
  if (!v.volumes.empty()) j["volumes"] = v.volumes;
  if (!v.environment.empty()) j["environment"] = v.environment;
  if (!v.capability.empty()) j["capability"] = v.capability;
  if (v.privileged) j["privileged"] = true;
  if (!v.memory.empty()) j["memory"] = v.memory;
  // integration is written unconditionally, so an app without any integration data still gets an
  // empty object here.
  j["integration"] = v.integration;
  if (!v.notes.empty()) j["notes"] = v.notes;
  if (!v.closes.empty()) j["closes"] = v.closes;
}

void to_json(ordered_json& j, const Catalog& v) {
  j = ordered_json::object();
  j["version"] = v.version;
  j["network"] = v.network;
  j["prefix"] = v.prefix;
  j["categories"] = v.categories;
  j["apps"] = v.apps;
}

// Linear scan returning the first match; parseCatalog rejects duplicate ids, so for a parsed
// catalog the first match is the only one. The pointer stays valid only while the apps vector is
// not modified or replaced.
const App* Catalog::findApp(std::string_view id) const {
  for (const auto& a : apps)
    if (a.id == id) return &a;
  return nullptr;
}

// ---- reading -------------------------------------------------------------------
//
// The document is read the way the agent reads all of its JSON records: a
// member names a field exactly or else without regard to ASCII case, later
// members win, unknown members are ignored, null leaves a field as it was;
// a value of the wrong kind throws, naming where it stood.

namespace {

using jsonread::eachField;
using jsonread::readBool;
using jsonread::readInt;
using jsonread::readString;
using jsonread::wrongKind;

// A fixed list of member names; eachField reports a matched member by its index in this array, so
// each decoder's cases must follow the array's order.
template <size_t N>
using Keys = std::array<std::string_view, N>;

// Builds the dotted location used in error messages, e.g. where "apps[2]" and key "ports" give
// "apps[2].ports"; an empty where yields just the key, for top-level members.
std::string at(std::string_view where, std::string_view key) {
  std::string s(where);
  if (!s.empty()) s += '.';
  s += key;
  return s;
}

// Visits each element of a JSON list with its indexed location, e.g. "apps[0].tags[1]"; null
// visits nothing, and any other non-list throws through wrongKind.
template <class F>
void readList(const ordered_json& v, const std::string& where, F&& elem) {
  if (v.is_null()) return;
  if (!v.is_array()) wrongKind(where, "a list", v);
  for (size_t i = 0; i < v.size(); ++i) elem(v[i], where + "[" + std::to_string(i) + "]");
}

// The list is cleared only once a non-null value is seen, so null keeps the earlier list and a
// repeated member replaces it rather than appending to it.
void readStrings(const ordered_json& v, const std::string& where, std::vector<std::string>& out) {
  if (v.is_null()) return;
  out.clear();
  readList(v, where, [&](const ordered_json& e, const std::string& w) {
    std::string s;
    readString(e, w, s);
    out.push_back(std::move(s));
  });
}

// Same replace-not-append rule as readStrings, but each element is decoded into a fresh default T
// by the given decoder, so no field carries over from an earlier element.
template <class T, class F>
void readRecords(const ordered_json& v, const std::string& where, std::vector<T>& out, F&& decode) {
  if (v.is_null()) return;
  out.clear();
  readList(v, where, [&](const ordered_json& e, const std::string& w) {
    T item;
    decode(e, w, item);
    out.push_back(std::move(item));
  });
}

void decodeBuiltin(const ordered_json& j, const std::string& where, BuiltinFeature& b) {
  // Index 0 fills page and index 1 fills config_path, matching the positions in keys.
  static constexpr Keys<2> keys{"page", "config_path"};
  eachField(j, where, keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    if (i == 0) readString(v, at(where, k), b.page);
    if (i == 1) readStrings(v, at(where, k), b.configPath);
  });
}

void decodeWebUI(const ordered_json& j, const std::string& where, WebUI& u) {
  static constexpr Keys<3> keys{"port", "scheme", "path"};
  eachField(j, where, keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    if (i == 0) readInt(v, at(where, k), u.port);
    if (i == 1) readString(v, at(where, k), u.scheme);
    if (i == 2) readString(v, at(where, k), u.path);
  });
}

void decodeProbe(const ordered_json& j, const std::string& where, Probe& p) {
  static constexpr Keys<2> keys{"port", "path"};
  eachField(j, where, keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    if (i == 0) readInt(v, at(where, k), p.port);
    if (i == 1) readString(v, at(where, k), p.path);
  });
}

void decodeHintOp(const ordered_json& j, const std::string& where, HintOp& o) {
  static constexpr Keys<2> keys{"op", "path"};
  eachField(j, where, keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    if (i == 0) readString(v, at(where, k), o.op);
    if (i == 1) readStrings(v, at(where, k), o.path);
  });
}

void decodeHint(const ordered_json& j, const std::string& where, Hint& h) {
  static constexpr Keys<4> keys{"page", "title", "body", "ops"};
  eachField(j, where, keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    if (i == 0) readString(v, at(where, k), h.page);
    if (i == 1) readString(v, at(where, k), h.title);
    if (i == 2) readString(v, at(where, k), h.body);
    if (i == 3) readRecords(v, at(where, k), h.ops, decodeHintOp);
  });
}

void decodeIntegration(const ordered_json& j, const std::string& where, Integration& g) {
  static constexpr Keys<6> keys{"web_ui", "health", "nav_label", "nav_icon", "dashboard", "hints"};
  eachField(j, where, keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    // Location of this member for errors, e.g. "apps[3].integration.health".
    const std::string w = at(where, k);
    switch (i) {
      case 0:
        // emplace destroys any value already held and builds a default one, so a repeated web_ui
        // member replaces the earlier one instead of merging into it; null skips the call and
        // leaves the optional as it was.
        if (!v.is_null()) decodeWebUI(v, w, g.webUI.emplace());
        break;
      case 1:
        if (!v.is_null()) decodeProbe(v, w, g.health.emplace());
        break;
      case 2: readString(v, w, g.navLabel); break;
      case 3: readString(v, w, g.navIcon); break;
      case 4: readBool(v, w, g.dashboard); break;
      case 5: readRecords(v, w, g.hints, decodeHint); break;
    }
  });
}

void decodePort(const ordered_json& j, const std::string& where, Port& p) {
  static constexpr Keys<5> keys{"name", "container", "host", "protocol", "description"};
  eachField(j, where, keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    const std::string w = at(where, k);
    switch (i) {
      case 0: readString(v, w, p.name); break;
      case 1: readInt(v, w, p.container); break;
      case 2: readInt(v, w, p.host); break;
      case 3: readString(v, w, p.protocol); break;
      case 4: readString(v, w, p.description); break;
    }
  });
}

void decodeVolume(const ordered_json& j, const std::string& where, Volume& o) {
  static constexpr Keys<6> keys{"name", "source", "destination", "description", "read_only", "file"};
  eachField(j, where, keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    const std::string w = at(where, k);
    switch (i) {
      case 0: readString(v, w, o.name); break;
      case 1: readString(v, w, o.source); break;
      case 2: readString(v, w, o.destination); break;
      case 3: readString(v, w, o.description); break;
      case 4: readBool(v, w, o.readOnly); break;
      case 5: readBool(v, w, o.file); break;
    }
  });
}

void decodeEnvVar(const ordered_json& j, const std::string& where, EnvVar& e) {
  static constexpr Keys<5> keys{"name", "value", "description", "required", "secret"};
  eachField(j, where, keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    const std::string w = at(where, k);
    switch (i) {
      case 0: readString(v, w, e.name); break;
      case 1: readString(v, w, e.value); break;
      case 2: readString(v, w, e.description); break;
      case 3: readBool(v, w, e.required); break;
      case 4: readBool(v, w, e.secret); break;
    }
  });
}

void decodeApp(const ordered_json& j, const std::string& where, App& a) {
  static constexpr Keys<20> keys{"id",           "name",    "category",    "blurb",       "description",
                                 "kind",         "builtin", "image",       "homepage",    "tags",
                                 "host_network", "ports",   "volumes",     "environment", "capability",
                                 "privileged",   "memory",  "integration", "notes",       "closes"};
  eachField(j, where, keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    const std::string w = at(where, k);
    switch (i) {
      case 0: readString(v, w, a.id); break;
      case 1: readString(v, w, a.name); break;
      case 2: readString(v, w, a.category); break;
      case 3: readString(v, w, a.blurb); break;
      case 4: readString(v, w, a.description); break;
      case 5: readString(v, w, a.kind); break;
      case 6:
        // As with web_ui, emplace starts a fresh BuiltinFeature, so a second builtin member fully
        // replaces the first.
        if (!v.is_null()) decodeBuiltin(v, w, a.builtin.emplace());
        break;
      case 7: readString(v, w, a.image); break;
      case 8: readString(v, w, a.homepage); break;
      case 9: readStrings(v, w, a.tags); break;
      case 10: readBool(v, w, a.hostNetwork); break;
      case 11: readRecords(v, w, a.ports, decodePort); break;
      case 12: readRecords(v, w, a.volumes, decodeVolume); break;
      case 13: readRecords(v, w, a.environment, decodeEnvVar); break;
      case 14: readStrings(v, w, a.capability); break;
      case 15: readBool(v, w, a.privileged); break;
      case 16: readString(v, w, a.memory); break;
      // integration is decoded into the existing struct without a reset, so a repeated integration
      // member merges its fields over the earlier ones.
      case 17: decodeIntegration(v, w, a.integration); break;
      case 18: readStrings(v, w, a.notes); break;
      case 19: readString(v, w, a.closes); break;
    }
  });
}

void decodeCatalog(const ordered_json& j, Catalog& c) {
  static constexpr Keys<5> keys{"version", "network", "prefix", "categories", "apps"};
  // An empty location makes top-level errors name just the key, such as "apps[0].id".
  eachField(j, "", keys, [&](size_t i, std::string_view k, const ordered_json& v) {
    const std::string w(k);
    switch (i) {
      case 0: readString(v, w, c.version); break;
      case 1: readString(v, w, c.network); break;
      case 2: readString(v, w, c.prefix); break;
      case 3: readStrings(v, w, c.categories); break;
      case 4: readRecords(v, w, c.apps, decodeApp); break;
    }
  });
}

// The catalog of the process: empty until loadCatalog stores the embedded
// one, read through catalog().
Catalog& processCatalog() {
  // Function-local static, built on first call; loadCatalog assigns into this same object, so
  // references obtained from catalog() earlier see the new contents.
  static Catalog c;
  return c;
}

}  // namespace

// Decodes the text, orders the apps and checks ids; any JSON syntax or kind error comes back as a
// failure prefixed with the file name instead of an exception.
Result<Catalog> parseCatalog(std::string_view text) {
  Catalog c;
  try {
    decodeCatalog(ordered_json::parse(text), c);
  } catch (const std::exception& e) {
    return Result<Catalog>::failure("parse catalog.json: " + jsonFaultText(e));
  }
  // Maps each category name to its position in the categories list; emplace keeps the first
  // position if a name is listed twice.
  std::map<std::string, size_t, std::less<>> position;
  for (size_t i = 0; i < c.categories.size(); ++i) position.emplace(c.categories[i], i);
  auto key = [&](const App& a) {
    auto it = position.find(a.category);
    // Sort key is (category position, lower-cased name); an app whose category is not listed gets
    // position 0 and sorts among the first category's apps.
    return std::pair{it == position.end() ? size_t{0} : it->second, toLower(a.name)};
  };
  // Example: categories ["network","media"], apps "Zed" (media) and "alpha" (network) give keys
  // (1,"zed") and (0,"alpha"), so alpha comes first; stable_sort keeps document order for equal
  // keys.
  std::stable_sort(c.apps.begin(), c.apps.end(), [&](const App& a, const App& b) { return key(a) < key(b); });
  // The views point into c.apps, which is no longer modified, so they stay valid for the loop; the
  // check is quadratic in the number of apps.
  std::vector<std::string_view> seen;
  for (const auto& a : c.apps) {
    if (std::find(seen.begin(), seen.end(), a.id) != seen.end())
      return Result<Catalog>::failure("duplicate catalog id " + quote(a.id));
    seen.push_back(a.id);
  }
  return c;
}

// Views the build-embedded bytes as text without copying; the view is valid for the life of the
// program.
std::string_view embeddedCatalogText() {
  return {reinterpret_cast<const char*>(embedded::kCatalogJSON), embedded::kCatalogJSONSize};
}

// On a parse failure the process catalog is left exactly as it was and the error is returned to
// the caller.
Status loadCatalog() {
  Result<Catalog> parsed = parseCatalog(embeddedCatalogText());
  if (!parsed.ok()) return parsed.status();
  // Replaces the whole catalog at once, only after parsing and checking have both succeeded.
  processCatalog() = std::move(parsed).value();
  return Status::success();
}

const Catalog& catalog() { return processCatalog(); }

// ---- install requests --------------------------------------------------------------

Result<InstallRequest> decodeInstallRequest(std::string_view body) {
  // Fields not present in the body keep InstallRequest's default values.
  InstallRequest out;
  static constexpr Keys<6> keys{"app_id", "name", "address", "environment", "volumes", "host_network"};
  // Reads a JSON object of string values into a map, e.g. {"TZ":"UTC"} becomes TZ→UTC; null keeps
  // the map, a non-object throws, and a non-string value throws naming "environment.TZ".
  auto textMap = [](const json& v, const std::string& where, std::map<std::string, std::string>& m) {
    if (v.is_null()) return;
    if (!v.is_object()) wrongKind(where, "an object", v);
    m.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string s;
      readString(it.value(), where + "." + it.key(), s);
      m[it.key()] = std::move(s);
    }
  };
  try {
    // A body that is not valid JSON returns its status directly, before any field is read.
    auto doc = readJSONBody(body);
    if (!doc) return Result<InstallRequest>::failure(doc.status());
    // Field errors name just the member key as the location, e.g. "environment", not prefixed with
    // "body".
    eachField(*doc, "body", keys, [&](size_t i, std::string_view k, const json& v) {
      const std::string w(k);
      switch (i) {
        case 0: readString(v, w, out.appID); break;
        case 1: readString(v, w, out.name); break;
        case 2: readString(v, w, out.address); break;
        case 3: textMap(v, w, out.environment); break;
        case 4: textMap(v, w, out.volumes); break;
        case 5: readBool(v, w, out.hostNetwork); break;
      }
    });
  } catch (const std::exception& e) {
    // Kind errors thrown by wrongKind or the read helpers become a failure result, so callers see
    // no exceptions.
    return Result<InstallRequest>::failure(jsonFaultText(e));
  }
  return out;
}

// Accepts ASCII letters, digits and hyphens only, non-empty: "web-1" passes, "-web" and "web_1"
// fail.
bool validContainerName(std::string_view name) {
  // A leading "-" would read as an option to the container tools.
  return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
    return c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

namespace {

// Environment names: ASCII letters, digits and underscore, not empty and not starting with a
// digit, so "TZ_2" passes and "2TZ" fails.
bool validEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Walks the text one decoded character at a time and reports C0 controls (below 0x20, tab and
// newline included), DEL and C1 controls (0x80–0x9f).
bool holdsControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    // decodeRune sets n to the number of bytes consumed; n starts at 1 so the loop always
    // advances.
    char32_t r = decodeRune(s, i, n);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
    i += n;
  }
  return false;
}

// An IPv4 or IPv6 address as bytes; nullopt when the text is neither.
struct IPBytes {
  // family is AF_INET or AF_INET6 after a successful parse, len is 4 or 16; b is sized for IPv6 so
  // either form fits.
  int family = 0;
  std::array<unsigned char, 16> b{};
  size_t len = 0;
};

std::optional<IPBytes> parseIP(const std::string& s) {
  IPBytes ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.family = AF_INET;
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.family = AF_INET6;
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

// Checks a container address against a network prefix: inside it, and
// neither its network address, its first address (the router's own address
// in that network) nor, for IPv4, its broadcast address.
std::optional<std::string> checkAddress(const std::string& address, const std::string& prefix) {
  auto ip = parseIP(address);
  if (!ip) return "address " + quote(address) + " is not an IP address";
  auto slash = prefix.find('/');
  auto net = parseIP(prefix.substr(0, slash));
  // bits stays -1 when the prefix has no slash or a non-numeric length, which the check below
  // turns into "not usable".
  int bits = -1;
  if (slash != std::string::npos) {
    try {
      bits = std::stoi(prefix.substr(slash + 1));
    } catch (const std::exception&) {
      bits = -1;
    }
  }
  // The length must fit the prefix's family: 0–32 for IPv4, 0–128 for IPv6.
  if (!net || bits < 0 || bits > static_cast<int>(net->len * 8)) {
    return "address " + quote(address) + ": the app network prefix " + quote(prefix) + " is not usable";
  }
  // Compares the leading bits one at a time, most significant bit of each byte first; an address
  // of the other family is never inside.
  auto inPrefix = [&](const IPBytes& a) {
    if (a.family != net->family) return false;
    for (int i = 0; i < bits; ++i) {
      unsigned mask = 0x80u >> (i % 8);
      if ((a.b[i / 8] & mask) != (net->b[i / 8] & mask)) return false;
    }
    return true;
  };
  if (!inPrefix(*ip)) return "address " + quote(address) + " lies outside the app network " + prefix;
  // Host part 0 is the network, 1 the router's address in it.
  IPBytes host = *ip;
  for (int i = 0; i < bits; ++i) host.b[i / 8] &= static_cast<unsigned char>(~(0x80u >> (i % 8)));
  bool zero = true, one = true;
  // zero means every host byte is 0; one means the host part is exactly 1, i.e. all bytes 0 except
  // a final byte of 1.
  for (size_t i = 0; i < host.len; ++i) {
    if (host.b[i] != 0) zero = false;
    if (host.b[i] != (i + 1 == host.len ? 1 : 0)) one = false;
  }
  if (zero || one) {
    return "address " + quote(address) + " is the network or router address of " + prefix +
           " — pick another address inside it";
  }
  // Broadcast is checked only for IPv4: every host bit set, e.g. the last 8 bits of a /24.
  if (ip->family == AF_INET) {
    bool ones = true;
    for (int i = bits; i < 32; ++i)
      if (!(ip->b[i / 8] & (0x80u >> (i % 8)))) ones = false;
    if (ones)
      return "address " + quote(address) + " is the broadcast address of " + prefix +
             " — pick another address inside it";
  }
  return std::nullopt;
}

// Checks the address against the network's prefixes: it must suit one of
// them; the error is that of the first prefix of the address's family.
std::optional<std::string> checkAddressIn(const std::string& address, const std::vector<std::string>& prefixes) {
  // The address passes as soon as any prefix accepts it; appNetworkOf always supplies at least one
  // prefix.
  std::optional<std::string> first, sameFamily;
  auto ip = parseIP(address);
  for (const auto& p : prefixes) {
    auto err = checkAddress(address, p);
    if (!err) return std::nullopt;
    if (!first) first = err;
    // The prefix's family is found again here only to choose which error to report.
    auto net = parseIP(p.substr(0, p.find('/')));
    if (!sameFamily && ip && net && ip->family == net->family) sameFamily = err;
  }
  return sameFamily ? sameFamily : first;
}

}  // namespace

// Checks only the shape of a host path: absolute, no shell characters, a restricted character set
// and no . or .. elements.
Status validVolumePath(std::string_view source) {
  const std::string q = quote(source);
  if (!hasPrefix(source, "/")) return Status::failure("source " + q + " must be an absolute path on the router");
  // This earlier check gives a more specific message for spaces and shell characters than the
  // character-set check that follows.
  if (source.find_first_of(std::string_view(" \t\n'\"`$;&|<>()\\", 15)) != std::string_view::npos)
    return Status::failure("source " + q + " may not contain spaces or shell characters");
  for (char c : source) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '/' || c == '+' || c == '-';
    if (!ok) return Status::failure("source " + q + " may contain only letters, digits and . _ + - /");
  }
  // Rejecting . and .. segments keeps a path such as /config/apps/../x from escaping the prefix
  // that ownVolumeSource tests.
  for (const auto& part : split(source, "/"))
    if (part == "." || part == "..") return Status::failure("source " + q + " may not contain . or .. elements");
  return Status::success();
}

// A source counts as the app's own when it lies strictly below /config/apps/ (the bare directory
// does not count) or equals a source named in the app's catalog volumes.
bool ownVolumeSource(std::string_view source, const App& app) {
  constexpr std::string_view kAppsRoot = "/config/apps/";
  if (source.size() > kAppsRoot.size() && hasPrefix(source, kAppsRoot)) return true;
  for (const auto& v : app.volumes)
    if (v.source == source) return true;
  return false;
}

// Used for VolumeRule::Created: the shape check first, then the ownership rule.
Status validVolumeSource(std::string_view source, const App& app) {
  if (Status err = validVolumePath(source); !err.ok()) return err;
  if (ownVolumeSource(source, app)) return Status::success();
  return Status::failure("source " + quote(source) +
                         " must lie under /config/apps/ or be a host path that this app's catalog entry names");
}

// networks is the router's container network config keyed by network name; the entry counts as
// existing when present and not null, and its prefix may be one string or a list, with non-string
// elements skipped.
AppNetwork appNetworkOf(const json& networks, const Catalog& cat) {
  AppNetwork net;
  if (networks.is_object()) {
    auto it = networks.find(cat.network);
    if (it != networks.end() && !it->is_null()) {
      net.exists = true;
      if (it->is_object()) {
        auto p = it->find("prefix");
        if (p != it->end() && p->is_string()) net.prefixes.push_back(p->get<std::string>());
        if (p != it->end() && p->is_array())
          for (const auto& e : *p)
            if (e.is_string()) net.prefixes.push_back(e.get<std::string>());
      }
    }
  }
  // A network configured without a prefix is checked against the catalog's.
  if (net.prefixes.empty()) net.prefixes.push_back(cat.prefix);
  return net;
}

AppNetwork appNetwork(VyOSClient& client, const Catalog& cat) {
  return appNetworkOf(configTag(client, {"container", "network"}), cat);
}

// Checks run in order name, volumes, address, environment, and the first failure is returned; an
// empty name or empty volume source is allowed because planInstall then falls back to the app id
// or the catalog source.
Status validateInstallRequest(const InstallRequest& req, const App& app, const AppNetwork& net, VolumeRule rule) {
  if (!req.name.empty() && !validContainerName(req.name)) {
    if (req.name.front() == '-')
      return Status::failure("container name " + quote(req.name) + ": a name may not begin with a hyphen");
    return Status::failure("container name " + quote(req.name) + ": VyOS allows letters, digits and hyphens only");
  }
  for (const auto& [name, source] : req.volumes) {
    if (source.empty()) continue;
    // Created applies the ownership rule of validVolumeSource; Mounted checks only the path shape.
    Status err = rule == VolumeRule::Created ? validVolumeSource(source, app) : validVolumePath(source);
    if (!err.ok()) return Status::failure("volume " + name + ": " + err.error());
  }
  // A host-networked container joins no network: its address is not used.
  if (!req.address.empty() && !req.hostNetwork && !app.hostNetwork) {
    // The error comes from checkAddressIn, preferring the message for a prefix of the address's
    // own family.
    if (auto err = checkAddressIn(req.address, net.prefixes)) return Status::failure(*err);
  }
  // Only names in the request are checked; catalog defaults are not re-validated here.
  for (const auto& [name, value] : req.environment) {
    if (!validEnvName(name))
      return Status::failure("environment variable " + quote(name) +
                             ": a name holds letters, digits and underscores and does not begin with a digit");
    if (holdsControl(value))
      return Status::failure("environment variable " + name + ": the value may not hold control characters");
  }
  return Status::success();
}

// Matches lowercase path components separated by . _ or -, an optional registry port, an optional
// tag of up to 128 characters and an optional sha256 digest, e.g. "registry:5000/team/web:stable";
// uppercase in the repository fails.
bool validImageRef(std::string_view reference) {
  static const RE2 pattern(
      "^[a-z0-9]+(?:[._-][a-z0-9]+)*(?::[0-9]+)?(?:/[a-z0-9]+(?:[._-][a-z0-9]+)*)*"
      "(?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?(?:@sha256:[a-f0-9]{64})?$",
      RE2::Quiet);
  // The regex is compiled once; RE2::Quiet only suppresses RE2's own error logging. The length is
  // tested first.
  return reference.size() <= 255 && RE2::FullMatch(reference, pattern);
}

// Everything before the first colon, e.g. "nginx:latest" gives "nginx"; a reference without a
// colon is returned whole.
std::string_view repositoryOf(std::string_view reference) { return reference.substr(0, reference.find(':')); }

// Produces operations under container name <n> in a fixed order: network creation, image,
// networking, volumes, environment, capabilities, memory; it assumes the request has already
// passed validateInstallRequest.
InstallPlan planInstall(const InstallRequest& req, const App& app, const Catalog& cat, const AppNetwork& net) {
  InstallPlan plan;
  if (app.IsBuiltin()) {
    // The plan enables nothing: the feature switch does that, and only that
    // shows the feature's page.
    plan.warnings.push_back(
        "This is a built-in feature, not a container — the plan stages nothing, and nothing changes until you "
        "switch the feature on.");
    return plan;
  }
  // An empty requested name falls back to the catalog id, so every path below has a name.
  const std::string n = req.name.empty() ? app.id : req.name;
  // Prefixes each tail with container name <n> and appends it as a set operation, e.g. {"image",
  // "x"} becomes container name n image x.
  auto set = [&](std::vector<std::string> tail) {
    std::vector<std::string> path{"container", "name", n};
    path.insert(path.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    plan.ops.push_back(StagedOp{"set", std::move(path)});
  };
  const bool hostNet = req.hostNetwork || app.hostNetwork;
  // The network is created with the catalog prefix only when the router lacks it and the container
  // will actually join it.
  if (!net.exists && !hostNet)
    plan.ops.push_back(StagedOp{"set", {"container", "network", cat.network, "prefix", cat.prefix}});
  set({"image", app.image});
  if (hostNet) {
    set({"allow-host-networks"});
    plan.warnings.push_back(
        "Runs on the host network: it shares the router's interfaces and any port it binds is exposed on the router "
        "itself.");
  } else {
    std::string address = req.address;
    // The placeholder still yields a complete command, and the warning asks for a real address
    // before committing.
    if (address.empty()) {
      address = "(choose an address)";
      plan.warnings.push_back("No address chosen — pick one inside " + join(net.prefixes, " or ") +
                              " before committing.");
    }
    set({"network", cat.network, "address", address});
  }
  for (const auto& v : app.volumes) {
    auto given = req.volumes.find(v.name);
    // A non-empty request source overrides the catalog source; an empty or missing one keeps the
    // catalog's.
    std::string source = given != req.volumes.end() && !given->second.empty() ? given->second : v.source;
    if (!ownVolumeSource(source, app))
      plan.warnings.push_back("The container gets access to " + source + " on the router itself.");
    set({"volume", v.name, "source", source});
    set({"volume", v.name, "destination", v.destination});
    if (v.readOnly) set({"volume", v.name, "mode", "ro"});
  }
  for (const auto& e : app.environment) {
    auto given = req.environment.find(e.name);
    // A request entry takes precedence even when empty, so an empty value suppresses the catalog
    // default and, for a required variable, produces the warning.
    const std::string& value = given != req.environment.end() ? given->second : e.value;
    if (!value.empty()) {
      set({"environment", e.name, "value", value});
    } else if (e.required) {
      plan.warnings.push_back("Environment variable " + e.name + " is required and has no value.");
    }
  }
  for (const auto& c : app.capability) set({"capability", c});
  if (app.privileged)
    plan.warnings.push_back(
        "Runs privileged. It can reach the router's kernel interfaces directly — install it only if you trust the "
        "image.");
  if (!app.memory.empty()) set({"memory", app.memory});
  return plan;
}

// ---- router reads --------------------------------------------------------------------

std::string imageID(VyOSClient& client, std::string_view reference) {
  // Returns the IMAGE ID of the first row whose REPOSITORY equals the reference's repository part,
  // or an empty string when the reference is empty, the router read fails or no row matches.
  if (reference.empty()) return {};
  RouterReply<std::string> t = showTextUncached(client, {"container", "image"});
  if (!t.ok()) return {};
  const std::string_view repo = repositoryOf(reference);
  for (const auto& row : views::orEmpty(views::parseAlignedTable(t.value())))
    if (row.get("REPOSITORY") == repo) return row.get("IMAGE ID");
  return {};
}

// Same table and match as imageID, reporting only whether a matching row exists; the read is
// uncached so a freshly pulled image shows up.
bool imagePresent(VyOSClient& client, std::string_view reference) {
  if (reference.empty()) return false;
  RouterReply<std::string> t = showTextUncached(client, {"container", "image"});
  if (!t.ok()) return false;
  const std::string_view repo = repositoryOf(reference);
  for (const auto& row : views::orEmpty(views::parseAlignedTable(t.value())))
    if (row.get("REPOSITORY") == repo) return true;
  return false;
}

// Accepts a URL with or without an http or https scheme; true only for "localhost" or a literal
// loopback IP, while any other host name gives false.
bool onRouter(std::string_view apiURL) {
  std::string_view rest = apiURL;
  if (hasPrefix(rest, "https://")) rest.remove_prefix(8);
  if (hasPrefix(rest, "http://")) rest.remove_prefix(7);
  std::string_view host;
  if (hasPrefix(rest, "[")) {
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? std::string_view::npos : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
    host = host.substr(0, host.find('/'));
  }
  if (host == "localhost") return true;
  auto ip = parseIP(std::string(host));
  // isLoopback takes a listen address, so a dummy port 0 is appended, with brackets for IPv6.
  if (!ip) return false;
  // isLoopback judges listen addresses; give it the host with a port.
  return isLoopback(ip->family == AF_INET6 ? "[" + std::string(host) + "]:0" : std::string(host) + ":0");
}

// ---- handlers ----------------------------------------------------------------------------

void handleAppCatalog(const AppsEnv& env, http::ResponseWriter& w, http::Request&) {
  // Serializes the whole process catalog through the to_json overloads, keeping their member
  // order.
  writeJSON(w, ordered_json(*env.catalog));
}

// Answers with 400 for bad JSON or invalid fields, 404 for an unknown app id, and otherwise the
// planned commands, image state and warnings.
void handleAppPlan(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  const Catalog& cat = *env.catalog;
  Result<InstallRequest> decoded = decodeInstallRequest(r.body);
  if (!decoded.ok()) {
    writeError(w, 400, "invalid JSON: {}", decoded.error());
    return;
  }
  InstallRequest req = std::move(decoded).value();
  const App* app = cat.findApp(req.appID);
  if (!app) {
    writeError(w, 404, "no catalog entry {}", quote(req.appID));
    return;
  }
  // The name, the sources and the environment need no router read; the
  // address is checked against the network it joins.
  AppNetwork none = appNetworkOf(json(), cat);
  // The first pass checks everything except the address against a network built from the catalog
  // prefix alone, so those errors are reported before the router is read.
  InstallRequest withoutAddress = req;
  withoutAddress.address.clear();
  if (Status err = validateInstallRequest(withoutAddress, *app, none, VolumeRule::Mounted); !err.ok()) {
    writeError(w, 400, err.error());
    return;
  }
  // Built-in features join no container network, so their real network is never read.
  AppNetwork net = app->IsBuiltin() ? none : appNetwork(*env.client, cat);
  // The second pass repeats the other checks and now also checks the address against the prefixes
  // configured on the router.
  if (Status err = validateInstallRequest(req, *app, net, VolumeRule::Mounted); !err.ok()) {
    writeError(w, 400, err.error());
    return;
  }
  InstallPlan plan = planInstall(req, *app, cat, net);

  json out = json::object();
  json commands = json::array();
  for (const auto& op : plan.ops) commands.push_back(op.String());
  out["commands"] = std::move(commands);
  out["image"] = app->image;
  // This reads the router's image table on every plan request.
  out["image_present"] = imagePresent(*env.client, app->image);
  // json keeps object keys sorted, so placing ops now fixes its position in the ordered_json built
  // from out.
  out["ops"] = nullptr;  // its place among the keys; the operations are typed records
  out["warnings"] = plan.warnings.empty() ? json(nullptr) : json(plan.warnings);
  ordered_json answer(std::move(out));
  // Assigning to an existing key keeps its place; built-in features keep ops as null because their
  // plan stages nothing.
  if (!app->IsBuiltin()) answer["ops"] = ordered_json(plan.ops);
  writeJSON(w, answer);
}

}  // namespace qb::apps
