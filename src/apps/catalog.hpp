// The app catalog compiled into the agent, and the install planner.
//
// The catalog is one JSON document ("catalog.json", embedded at build time)
// of container apps and built-in router features. loadCatalog decodes it
// once during start-up, before the HTTP server runs; afterwards it is only
// read, by any number of request threads at once, without a lock. Tests
// build their own Catalog with parseCatalog and pass it in.
//
// A plan is only returned: planInstall turns an install request into "set"
// operations of the form POST /api/stage takes, with warnings, and touches
// neither the router nor the staging area. The validators keep no state.
//
// Also here: the question
// whether an image is already on the router (imagePresent, imageID) and
// whether the agent runs on the router it manages (onRouter).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "apps/env.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/vyos/reads.hpp"
#include "core/vyos/staging.hpp"

namespace qb {
class VyOSClient;
}

namespace qb::apps {

// ---- catalog records ---------------------------------------------------------
//
// Written back in the field order below; a field marked "omitted" is left out
// of written JSON when it is empty, zero, false or absent.

struct BuiltinFeature {
  std::string page;                     // "page": UI route of the feature, leading "/"
  std::vector<std::string> configPath;  // "config_path": present means configured
};

struct WebUI {
  int64_t port = 0;    // "port", always written
  std::string scheme;  // "scheme", omitted; "http" when empty
  std::string path;    // "path", omitted
};

struct Probe {
  int64_t port = 0;  // "port", always written
  std::string path;  // "path", omitted; without one the probe is a TCP connect only
};

struct HintOp {
  std::string op;                 // "op"
  std::vector<std::string> path;  // "path"; words may hold {{name}} placeholders
};

struct Hint {
  std::string page;         // "page"
  std::string title;        // "title"
  std::string body;         // "body"
  std::vector<HintOp> ops;  // "ops", omitted
};

struct Integration {
  std::optional<WebUI> webUI;   // "web_ui", omitted
  std::optional<Probe> health;  // "health", omitted
  std::string navLabel;         // "nav_label", omitted
  std::string navIcon;          // "nav_icon", omitted
  bool dashboard = false;       // "dashboard", omitted
  std::vector<Hint> hints;      // "hints", omitted
};

struct Port {
  std::string name;         // "name"
  int64_t container = 0;    // "container"
  int64_t host = 0;         // "host", omitted
  std::string protocol;     // "protocol", omitted
  std::string description;  // "description", omitted
};

struct Volume {
  std::string name;         // "name"
  std::string source;       // "source": path on the router
  std::string destination;  // "destination": path in the container
  std::string description;  // "description", omitted
  bool readOnly = false;    // "read_only", omitted
  bool file = false;        // "file", omitted: the source is a file
};

struct EnvVar {
  std::string name;         // "name"
  std::string value;        // "value", omitted: the default
  std::string description;  // "description", omitted
  bool required = false;    // "required", omitted
  bool secret = false;      // "secret", omitted
};

struct App {
  std::string id;                         // "id"; also the default container name
  std::string name;                       // "name"
  std::string category;                   // "category"
  std::string blurb;                      // "blurb"
  std::string description;                // "description"
  std::string kind;                       // "kind", omitted; "builtin" for a built-in feature
  std::optional<BuiltinFeature> builtin;  // "builtin", omitted
  std::string image;                      // "image", omitted
  std::string homepage;                   // "homepage", omitted
  std::vector<std::string> tags;          // "tags", omitted
  bool hostNetwork = false;               // "host_network", omitted
  std::vector<Port> ports;                // "ports", omitted
  std::vector<Volume> volumes;            // "volumes", omitted
  std::vector<EnvVar> environment;        // "environment", omitted
  std::vector<std::string> capability;    // "capability", omitted
  bool privileged = false;                // "privileged", omitted
  std::string memory;                     // "memory", omitted
  Integration integration;                // "integration", always written
  std::vector<std::string> notes;         // "notes", omitted
  std::string closes;                     // "closes", omitted

  bool IsBuiltin() const { return kind == "builtin"; }
};

struct Catalog {
  std::string version;                  // "version"
  std::string network;                  // "network": the container network apps join
  std::string prefix;                   // "prefix": that network's prefix
  std::vector<std::string> categories;  // "categories", display order
  std::vector<App> apps;                // "apps", in load order

  // The first entry whose id equals the text exactly; nullptr when none.
  const App* findApp(std::string_view id) const;
};

void to_json(ordered_json& j, const BuiltinFeature& v);
void to_json(ordered_json& j, const WebUI& v);
void to_json(ordered_json& j, const Probe& v);
void to_json(ordered_json& j, const HintOp& v);
void to_json(ordered_json& j, const Hint& v);
void to_json(ordered_json& j, const Integration& v);
void to_json(ordered_json& j, const Port& v);
void to_json(ordered_json& j, const Volume& v);
void to_json(ordered_json& j, const EnvVar& v);
void to_json(ordered_json& j, const App& v);
void to_json(ordered_json& j, const Catalog& v);

// ---- loading -----------------------------------------------------------------

// Decodes a catalog document and puts its entries in load order: by the
// position of their category in "categories" (an unknown category counts as
// 0), then by the lower-cased name, byte by byte; ties keep document order.
// Fails with "parse catalog.json: ..." or "duplicate catalog id \"x\"".
Result<Catalog> parseCatalog(std::string_view text);

// The document embedded in the program.
std::string_view embeddedCatalogText();

// Loads the embedded document into the process catalog. Called once by the
// daemon before the server starts.
Status loadCatalog();

// The process catalog (empty until loadCatalog succeeded).
const Catalog& catalog();

// ---- install requests and plans ----------------------------------------------

// Body of POST /api/apps/plan and POST /api/apps/prepare.
struct InstallRequest {
  std::string appID;                               // "app_id"
  std::string name;                                // "name": container name; empty means the app's id
  std::string address;                             // "address": in the catalog network
  std::map<std::string, std::string> environment;  // "environment"
  std::map<std::string, std::string> volumes;      // "volumes": source path by volume name
  bool hostNetwork = false;                        // "host_network"
};

// Decodes the body; the error is the reader's description for "invalid JSON: %v".
Result<InstallRequest> decodeInstallRequest(std::string_view body);

// The container network an app joins: the router's network of the catalog's
// name when it is configured (with its configured prefixes), else the one
// the plan creates with the catalog's prefix.
struct AppNetwork {
  bool exists = false;
  std::vector<std::string> prefixes;  // never empty
};
// Reads "container network" through the read cache; a failed read counts as
// no network.
AppNetwork appNetwork(VyOSClient& client, const Catalog& cat);
// The network as the configuration tree "container network" has it.
AppNetwork appNetworkOf(const json& networks, const Catalog& cat);

// Which rule the volume sources of a request follow: a plan mounts any safe
// absolute path (with a warning outside the app's own places); a
// preparation, which creates directories and files as root, only the app's
// own places.
enum class VolumeRule { Mounted, Created };

// Checks a request against its catalog entry: the container name, every
// volume source given (also under names the app does not declare), the
// address (unless the app runs on the host network) against the network it
// joins, and the environment. The error text is the whole 400 message.
Status validateInstallRequest(const InstallRequest& req, const App& app, const AppNetwork& net, VolumeRule rule);

// A container name that VyOS takes and that cannot be read as an option: a
// letter or digit first, then letters, digits and hyphens.
bool validContainerName(std::string_view name);

// A volume source a plan may mount: an absolute path of [A-Za-z0-9._/+-]
// without "." or ".." elements (so without blanks, shell or control
// characters).
Status validVolumePath(std::string_view source);
// True when the source lies under /config/apps/ or is a host path that the
// app's own entry names.
bool ownVolumeSource(std::string_view source, const App& app);
// A volume source a preparation may create: validVolumePath and
// ownVolumeSource.
Status validVolumeSource(std::string_view source, const App& app);

// An image reference the router may pull: lower-case repository path with an
// optional registry port, tag and sha256 digest, at most 255 bytes.
bool validImageRef(std::string_view reference);

// The repository part of an image reference: the text before its first ":".
std::string_view repositoryOf(std::string_view reference);

struct InstallPlan {
  std::vector<StagedOp> ops;          // every op a "set"; empty for a built-in
  std::vector<std::string> warnings;  // in the order the planner meets them
};

// The operations that install the app as the request asks; net is the
// network it joins (created by the plan when it does not exist yet). A
// volume source outside the app's own places adds a warning.
InstallPlan planInstall(const InstallRequest& req, const App& app, const Catalog& cat, const AppNetwork& net);

// ---- router reads shared by the app handlers -----------------------------------

// Whether an image of the reference's repository is on the router (one
// uncached read of "container image"; the tag is not compared). An empty
// reference is never present and asks nothing.
bool imagePresent(VyOSClient& client, std::string_view reference);

// The "IMAGE ID" of the first listed image of the reference's repository;
// empty when none matches or the read fails.
std::string imageID(VyOSClient& client, std::string_view reference);

// Whether the router API URL points at this host: its host is "localhost" or
// a loopback address.
bool onRouter(std::string_view apiURL);

// ---- handlers ------------------------------------------------------------------

// GET /api/apps/catalog: the whole catalog as loaded.
void handleAppCatalog(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);

// POST /api/apps/plan: {"commands", "image", "image_present", "ops", "warnings"}.
void handleAppPlan(const AppsEnv& env, http::ResponseWriter& w, http::Request& r);

}  // namespace qb::apps
