// The embedded catalog document, its loading rules, the catalog view, the
// install planner and its refusals, against the router double.
#include "apps/catalog.hpp"
#include "apps/apps.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/env.hpp"
#include "apps_support.hpp"
#include "core/base/json.hpp"
#include "core/options.hpp"
#include "core/vyos/client.hpp"

namespace qb::apps {
namespace {

using testing::Answer;
using testing::appOf;
using testing::embeddedCatalog;

// ---- the document ---------------------------------------------------------------------

TEST(CatalogDocument, EntriesComeInLoadOrderWithTheirCategories) {
  // Every test here reads this one loaded catalog. Its version, network and prefix are what the
  // planner falls back on when the router has no container network of that name, as
  // AddressesAgainstTheNetworkItJoins shows at its end.
  const Catalog& c = embeddedCatalog();
  EXPECT_EQ(c.version, "1");
  EXPECT_EQ(c.network, "apps");
  EXPECT_EQ(c.prefix, "10.99.0.0/24");
  // Each pair is a category title and the number of entries that carry it. The list order must
  // match the document's category order. The counts add up to 38 (5+6+9+4+5+9), the same total of
  // entries checked below.
  const std::vector<std::pair<std::string, size_t>> categories{{"DNS & filtering", 5},  {"VPN & remote access", 6},
                                                               {"Monitoring", 9},       {"Security", 4},
                                                               {"Network services", 5}, {"Management", 9}};
  ASSERT_EQ(c.categories.size(), categories.size());
  // Each category is checked for its position and also for its entry count. The category title is
  // streamed into the failure message, so a moved or renamed category shows which group broke.
  for (size_t i = 0; i < categories.size(); ++i) {
    EXPECT_EQ(c.categories[i], categories[i].first);
    EXPECT_EQ(std::count_if(c.apps.begin(), c.apps.end(),
                            [&](const App& a) { return a.category == categories[i].first; }),
              static_cast<long>(categories[i].second))
        << categories[i].first;
  }
  // Loaded order puts the groups in category position and sorts by lower-cased name inside each
  // group. So the two built-in entries, wireguard and suricata, sit inside their own groups here,
  // although the raw document lists them last.
  const std::vector<std::string> order{"adguard",
                                       "blocky",
                                       "dnsmasq",
                                       "pihole",
                                       "unbound",
                                       "cloudflared",
                                       "headscale",
                                       "netbird",
                                       "tailscale",
                                       "wg-easy",
                                       "wireguard",
                                       "grafana",
                                       "librespeed",
                                       "netdata",
                                       "node-exporter",
                                       "ntopng",
                                       "openspeedtest",
                                       "prometheus",
                                       "speedtest-tracker",
                                       "uptime-kuma",
                                       "crowdsec",
                                       "suricata",
                                       "vaultwarden",
                                       "zeek",
                                       "caddy",
                                       "mosquitto",
                                       "netbootxyz",
                                       "npm",
                                       "traefik",
                                       "dozzle",
                                       "gotify",
                                       "homepage",
                                       "homer",
                                       "it-tools",
                                       "ntfy",
                                       "portainer",
                                       "watchyourlan",
                                       "wikijs"};
  // Only ids are compared, so a change of name that reorders a group shows up as a different id
  // sequence.
  std::vector<std::string> ids;
  for (const auto& a : c.apps) ids.push_back(a.id);
  EXPECT_EQ(ids, order);

  // The document itself lists the two built-in entries last.
  json doc = json::parse(embeddedCatalogText());
  // Raw document order differs from the loaded order above. Positions 36 and 37 of the parsed text
  // are the built-ins, while loading sorted them into their categories.
  ASSERT_EQ(doc["apps"].size(), 38u);
  EXPECT_EQ(doc["apps"][36]["kind"], "builtin");
  EXPECT_EQ(doc["apps"][37]["kind"], "builtin");
}

// The embedded text must match the source file byte for byte. Binary mode keeps line endings
// untranslated. QB_SOURCE_DIR must expand to the source root for this path to open.
TEST(CatalogDocument, EmbeddedTextIsTheSourceFile) {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/src/apps/catalog.json", std::ios::binary);
  std::stringstream ss;
  // Streaming rdbuf copies the whole file into the string. If the file cannot be opened, the
  // string stays empty and the comparison fails instead of crashing.
  ss << in.rdbuf();
  EXPECT_EQ(embeddedCatalogText(), ss.str());
}

TEST(CatalogDocument, EveryEntryCarriesItsRequiredFields) {
  const Catalog& c = embeddedCatalog();
  // These counters sum over all entries and are compared with fixed totals after the loop. Adding
  // or removing a tag, variable, hint, note or closes entry anywhere in the document means
  // updating those totals.
  size_t tags = 0, builtins = 0, envVars = 0, envApps = 0, hints = 0, hintApps = 0, opHints = 0, notes = 0,
         noteApps = 0, closes = 0;
  std::set<std::string> ids, repositories;
  for (const auto& a : c.apps) {
    SCOPED_TRACE(a.id);
    // set::insert returns false in .second for an id seen before, so any duplicate id fails here.
    EXPECT_TRUE(ids.insert(a.id).second);
    // Ids hold only ASCII letters, digits and hyphens. Plans made without a name use the id as the
    // container name (tailscale stages "name tailscale"), and the name refusals below accept
    // exactly these characters.
    EXPECT_TRUE(RE2::FullMatch(a.id, "[-a-zA-Z0-9]+"));
    EXPECT_FALSE(a.name.empty());
    EXPECT_NE(std::find(c.categories.begin(), c.categories.end(), a.category), c.categories.end());
    EXPECT_FALSE(a.blurb.empty());
    EXPECT_FALSE(a.description.empty());
    EXPECT_TRUE(a.homepage.starts_with("https://"));
    // Each entry needs two to four tags. Each tag is lower-case ASCII letters only.
    EXPECT_GE(a.tags.size(), 2u);
    EXPECT_LE(a.tags.size(), 4u);
    for (const auto& t : a.tags) EXPECT_TRUE(RE2::FullMatch(t, "[a-z]+")) << t;
    tags += a.tags.size();
    // The document leaves memory empty on every entry.
    EXPECT_TRUE(a.memory.empty());
    // A web UI entry leaves scheme empty and must name a positive port.
    if (a.integration.webUI) {
      EXPECT_TRUE(a.integration.webUI->scheme.empty());
      EXPECT_GT(a.integration.webUI->port, 0);
    }
    // No entry publishes a port on the host: every declared port has a host side of zero.
    for (const auto& p : a.ports) EXPECT_EQ(p.host, 0);
    // A built-in points at a page of this UI and a router config path. It carries no image, ports
    // or volumes, which matches ABuiltInFeatureStagesNothingAndAsksNothing staging no commands.
    if (a.IsBuiltin()) {
      ++builtins;
      ASSERT_TRUE(a.builtin.has_value());
      EXPECT_TRUE(a.builtin->page.starts_with("/"));
      EXPECT_FALSE(a.builtin->configPath.empty());
      EXPECT_TRUE(a.image.empty());
      EXPECT_TRUE(a.ports.empty());
      EXPECT_TRUE(a.volumes.empty());
    } else {
      EXPECT_FALSE(a.builtin.has_value());
      // Container entries must pass the same image check as ImageRef.Table, use the latest tag,
      // and come from one of the two registries named here.
      EXPECT_TRUE(validImageRef(a.image)) << a.image;
      EXPECT_TRUE(a.image.ends_with(":latest")) << a.image;
      EXPECT_TRUE(a.image.starts_with("docker.io/") || a.image.starts_with("ghcr.io/")) << a.image;
      // repositoryOf cuts at the first colon, so for these references it drops ":latest". The set
      // refuses a second entry with the same repository, which gives 36 distinct repositories for
      // the 36 container entries.
      EXPECT_TRUE(repositories.insert(std::string(repositoryOf(a.image))).second) << a.image;
      // Each default volume source in the document must pass validVolumeSource for its own entry.
      // The catalog's defaults therefore face the same check as user-given sources.
      for (const auto& v : a.volumes) EXPECT_TRUE(validVolumeSource(v.source, a).ok()) << v.source;
    }
    for (const auto& e : a.environment) {
      // A variable marked secret ships with no default value in the document.
      if (e.secret) {
        EXPECT_TRUE(e.value.empty()) << e.name;
      }
    }
    envVars += a.environment.size();
    envApps += !a.environment.empty();
    hints += a.integration.hints.size();
    hintApps += !a.integration.hints.empty();
    for (const auto& h : a.integration.hints) {
      EXPECT_FALSE(h.title.empty());
      EXPECT_FALSE(h.body.empty());
      // opHints counts the hints that carry any operations. Every operation in every hint must be
      // "set".
      if (!h.ops.empty()) ++opHints;
      for (const auto& op : h.ops) EXPECT_EQ(op.op, "set");
    }
    notes += a.notes.size();
    noteApps += !a.notes.empty();
    closes += !a.closes.empty();
  }
  // With 38 entries in total, two are built-ins and 36 are containers.
  EXPECT_EQ(c.apps.size(), 38u);
  EXPECT_EQ(builtins, 2u);
  EXPECT_EQ(repositories.size(), 36u);
  EXPECT_EQ(tags, 105u);
  EXPECT_EQ(envVars, 20u);
  EXPECT_EQ(envApps, 11u);
  EXPECT_EQ(hints, 20u);
  EXPECT_EQ(hintApps, 18u);
  EXPECT_EQ(opHints, 6u);
  EXPECT_EQ(notes, 17u);
  EXPECT_EQ(noteApps, 13u);
  EXPECT_EQ(closes, 2u);

  // Each of the two built-ins maps to a UI page and to the router config path its feature lives
  // under.
  EXPECT_EQ(appOf("wireguard").builtin->page, "/wireguard");
  EXPECT_EQ(appOf("wireguard").builtin->configPath, (std::vector<std::string>{"interfaces", "wireguard"}));
  EXPECT_EQ(appOf("suricata").builtin->page, "/ids");
  EXPECT_EQ(appOf("suricata").builtin->configPath, (std::vector<std::string>{"service", "suricata"}));
}

// The settings the planner and the installed-app view are driven by.
TEST(CatalogDocument, ContainerSettingsProbesAndWebUIs) {
  // Each row holds the expected settings for one entry. A probe or web port of zero means the
  // entry must have no health probe or no web UI at all.
  struct Row {
    std::string id;
    bool host;
    bool privileged;
    std::vector<std::string> caps;
    int64_t probePort;  // 0: none
    std::string probePath;
    int64_t webPort;  // 0: none
    std::string webPath;
  };
  // The rows mix entries on the bridge network, on the host network and privileged ones.
  // cloudflared has neither probe nor web UI. node-exporter and mosquitto are probed but have no
  // web UI, and mosquitto's probe has no path.
  const std::vector<Row> rows{
      {"adguard", false, false, {}, 3000, "/", 3000, ""},
      {"dnsmasq", false, false, {"net-admin", "net-bind-service"}, 53, "", 8080, ""},
      {"pihole", false, false, {}, 80, "/admin/", 80, "/admin"},
      {"cloudflared", false, false, {}, 0, "", 0, ""},
      {"netbird", true, false, {"net-admin", "sys-admin"}, 0, "", 0, ""},
      {"tailscale", true, true, {"net-admin", "net-raw", "sys-module"}, 0, "", 0, ""},
      {"netdata", true, true, {"sys-admin"}, 19999, "/api/v1/info", 19999, ""},
      {"node-exporter", true, false, {}, 9100, "/metrics", 0, ""},
      {"mosquitto", false, false, {}, 1883, "", 0, ""},
      {"watchyourlan", true, false, {"net-admin", "net-raw"}, 8840, "/", 8840, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const App& a = appOf(row.id);
    EXPECT_EQ(a.hostNetwork, row.host);
    EXPECT_EQ(a.privileged, row.privileged);
    EXPECT_EQ(a.capability, row.caps);
    // Presence is compared with a nonzero port first. An entry that gains or loses a probe or web
    // UI then fails even before its fields are compared.
    EXPECT_EQ(a.integration.health.has_value(), row.probePort != 0);
    if (a.integration.health) {
      EXPECT_EQ(a.integration.health->port, row.probePort);
      EXPECT_EQ(a.integration.health->path, row.probePath);
    }
    EXPECT_EQ(a.integration.webUI.has_value(), row.webPort != 0);
    if (a.integration.webUI) {
      EXPECT_EQ(a.integration.webUI->port, row.webPort);
      EXPECT_EQ(a.integration.webUI->path, row.webPath);
    }
  }
}

// ---- loading --------------------------------------------------------------------------

TEST(CatalogLoad, SortsByCategoryPositionThenLowerCasedName) {
  // The categories are listed as "B" before "A", so sorting by position can be told apart from
  // sorting by title. x1 names a category that is not in the list.
  const std::string doc = R"({
    "version": "1", "network": "apps", "prefix": "10.99.0.0/24",
    "categories": ["B", "A"],
    "apps": [
      {"id": "a2", "name": "beta", "category": "A"},
      {"id": "a1", "name": "Alpha", "category": "A"},
      {"id": "b1", "name": "zulu", "category": "B"},
      {"id": "x1", "name": "Mike", "category": "unknown"},
      {"id": "a3", "name": "ALPHA", "category": "A"},
      {"id": "b0", "name": "Zulu", "category": "B"}
    ]})";
  // Expected order, traced: x1 first, because an unknown category sorts before every listed one.
  // Next comes B: "zulu" and "Zulu" compare equal once lower-cased, so b1 stays ahead of b0. Then
  // A: "Alpha" and "ALPHA" tie and keep document order (a1, a3), and "beta" (a2) comes last.
  Result<Catalog> c = parseCatalog(doc);
  ASSERT_TRUE(c.ok());
  std::vector<std::string> ids;
  for (const auto& a : c->apps) ids.push_back(a.id);
  // Unknown categories count as the first; "Alpha" and "ALPHA" keep their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"x1", "b1", "b0", "a1", "a3", "a2"}));
}

TEST(CatalogLoad, BrokenDocumentsFailWithAClearMessage) {
  // Each case pairs a broken document with the start of its expected error.
  struct Case {
    std::string doc;
    std::string want;  // a prefix of the error
  };
  // The cases cover text that is not JSON, a list given as an object, and a wrong type deep
  // inside, whose error names the path apps[0].integration.health.port. They also cover a
  // duplicate id, which is still reported while entry y has no category, so a missing category
  // alone does not fail loading.
  const std::vector<Case> cases{
      {"{", "parse catalog.json: "},
      {R"({"apps": {"id": "x"}})", "parse catalog.json: apps: expected a list, found an object"},
      {R"({"apps": [{"id": "x", "integration": {"health": {"port": "80"}}}]})",
       "parse catalog.json: apps[0].integration.health.port: expected an integer, found a string"},
      {R"({"categories": ["A"], "apps": [{"id": "x", "name": "b", "category": "A"},
                                         {"id": "y", "name": "c"}, {"id": "x", "name": "a", "category": "A"}]})",
       "duplicate catalog id \"x\""},
  };
  for (const auto& c : cases) {
    Result<Catalog> cat = parseCatalog(c.doc);
    ASSERT_FALSE(cat.ok()) << c.doc;
    // Only a prefix is checked, because the JSON parser's own detail follows "parse catalog.json:
    // " in the first case.
    EXPECT_TRUE(cat.error().starts_with(c.want)) << cat.error();
  }
}

TEST(CatalogLoad, TheProcessCatalogLoadsTheEmbeddedDocument) {
  // loadCatalog fills the process-wide catalog() from the embedded text. findApp matches ids
  // case-sensitively, so "Tailscale" finds nothing.
  ASSERT_TRUE(loadCatalog().ok());
  EXPECT_EQ(catalog().apps.size(), 38u);
  EXPECT_NE(catalog().findApp("tailscale"), nullptr);
  EXPECT_EQ(catalog().findApp("Tailscale"), nullptr);
}

// ---- the catalog view -------------------------------------------------------------------

class CatalogView : public testing::RouterFixture {};

TEST_F(CatalogView, AnswersTheCatalogAsLoadedWithoutAskingTheRouter) {
  // The viewer role is enough to read the catalog. call runs the handler against the router double
  // that the fixture provides.
  Answer a = call(handleAppCatalog, "GET", "/api/apps/catalog", "", RoleViewer);
  ASSERT_EQ(a.status, 200) << a.body;
  ordered_json view = ordered_json::parse(a.body);
  std::vector<std::string> keys;
  // ordered_json keeps keys in the order the handler wrote them, so this checks the response
  // layout and not just its content.
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "network", "prefix", "categories", "apps"}));
  ASSERT_EQ(view["apps"].size(), 38u);
  EXPECT_EQ(view["apps"][0]["id"], "adguard");

  // Each entry is written back as the document has it.
  ordered_json doc = ordered_json::parse(embeddedCatalogText());
  std::map<std::string, ordered_json> byID;
  // The raw document is indexed by id so that each view entry can be matched to its source despite
  // the view's sorted order.
  for (const auto& e : doc["apps"]) byID[e["id"].get<std::string>()] = e;
  // Each view entry must equal its document entry as a whole, so the view neither adds defaults
  // nor drops fields. byID[] on an unknown id would insert null and fail the comparison.
  for (const auto& e : view["apps"]) EXPECT_EQ(e, byID[e["id"].get<std::string>()]) << e["id"];

  // The view keeps each built-in's kind, builtin object and integration, and, like the document,
  // writes no container fields for it.
  for (const char* id : {"wireguard", "suricata"}) {
    auto it = std::find_if(view["apps"].begin(), view["apps"].end(), [&](const auto& e) { return e["id"] == id; });
    ASSERT_NE(it, view["apps"].end());
    EXPECT_EQ((*it)["kind"], "builtin");
    EXPECT_TRUE((*it)["builtin"].is_object());
    EXPECT_FALSE(it->contains("image"));
    EXPECT_FALSE(it->contains("ports"));
    EXPECT_FALSE(it->contains("volumes"));
    EXPECT_TRUE(it->contains("integration"));
  }
  // The catalog is answered from memory: no request of any kind reaches the router double.
  EXPECT_TRUE(router_->requests().empty());
}

// ---- planning -----------------------------------------------------------------------------

class AppPlan : public testing::RouterFixture {
 protected:
  // The body is serialised with dump() and posted with the fixture's default role. Bodies that
  // must stay unparseable go through call directly instead.
  Answer plan(const json& body) { return call(handleAppPlan, "POST", "/api/apps/plan", body.dump()); }

  // The rendered command strings are returned in order, because the tests compare whole sequences.
  static std::vector<std::string> commands(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& c : a.doc["commands"]) out.push_back(c.get<std::string>());
    return out;
  }

  // The fixture's container network is named "apps"; without it the catalog
  // network has to be created.
  void dropContainerNetwork() {
    // The double's config is copied, container.network is removed, and the copy is written back.
    // Plans after this see no "apps" network and use the catalog's own network and prefix.
    json cfg = router_->config();
    cfg["container"].erase("network");
    router_->setConfig(cfg);
  }
};

TEST_F(AppPlan, TailscaleRunsOnTheHostWithItsWarningsInOrder) {
  // The body asks for no host networking and gives an address. The plan still uses host networking
  // and stages no network or address command, so the entry's own hostNetwork setting wins over the
  // request.
  Answer a = plan({{"app_id", "tailscale"}, {"host_network", false}, {"address", "10.99.0.7"}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The sequence shows the order in which commands are staged: image, networking, each volume's
  // source before its destination, environment, then capabilities in catalog order.
  EXPECT_EQ(commands(a), (std::vector<std::string>{
                             "set container name tailscale image docker.io/tailscale/tailscale:latest",
                             "set container name tailscale allow-host-networks",
                             "set container name tailscale volume state source /config/apps/tailscale",
                             "set container name tailscale volume state destination /var/lib/tailscale",
                             "set container name tailscale environment TS_STATE_DIR value /var/lib/tailscale",
                             "set container name tailscale capability net-admin",
                             "set container name tailscale capability net-raw",
                             "set container name tailscale capability sys-module",
                         }));
  // Warnings come in a fixed order: host network, required variables that have no value, then
  // privileged. The missing TS_AUTHKEY is a warning, not a refusal.
  EXPECT_EQ(a.doc["warnings"],
            json({"Runs on the host network: it shares the router's interfaces and any port it binds is exposed on "
                  "the router itself.",
                  "Environment variable TS_AUTHKEY is required and has no value.",
                  "Runs privileged. It can reach the router's kernel interfaces directly — install it only if you "
                  "trust the image."}));
  // ops runs alongside commands, eight of each. The second op is the host-network set with its
  // config path as a list.
  ASSERT_EQ(a.doc["ops"].size(), 8u);
  EXPECT_EQ(a.doc["ops"][1],
            json({{"op", "set"}, {"path", {"container", "name", "tailscale", "allow-host-networks"}}}));
  EXPECT_EQ(a.doc["image"], "docker.io/tailscale/tailscale:latest");
  // false because the router double holds no image for this entry; the fixture holds only the
  // AdGuard image.
  EXPECT_EQ(a.doc["image_present"], false);
  // Keys ascending.
  EXPECT_EQ(a.body.find("\"commands\""), 1u);
  EXPECT_LT(a.body.find("\"image_present\""), a.body.find("\"ops\""));
}

TEST_F(AppPlan, ContainerOnTheAppNetworkWithVolumesAndEnvironment) {
  // The fixture configures the "apps" network already and holds the
  // AdGuard image; the plan starts with the image.
  Answer a = plan({{"app_id", "adguard"},
                   {"name", "AdGuard-2"},
                   {"address", "172.20.0.53"},
                   {"volumes", {{"work", "/config/apps/adguard2/work"}, {"conf", ""}, {"other", "/config/apps/x"}}},
                   {"environment", {{"UNDECLARED", "x"}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The given name is used verbatim, mixed case included. Volume "work" takes the given source.
  // "conf", given as an empty string, falls back to the catalog's default under
  // /config/apps/adguard. The undeclared volume "other" and the variable UNDECLARED are dropped
  // without a command.
  EXPECT_EQ(commands(a), (std::vector<std::string>{
                             "set container name AdGuard-2 image docker.io/adguard/adguardhome:latest",
                             "set container name AdGuard-2 network apps address 172.20.0.53",
                             "set container name AdGuard-2 volume work source /config/apps/adguard2/work",
                             "set container name AdGuard-2 volume work destination /opt/adguardhome/work",
                             "set container name AdGuard-2 volume conf source /config/apps/adguard/conf",
                             "set container name AdGuard-2 volume conf destination /opt/adguardhome/conf",
                         }));
  // Dropping undeclared keys raises no warning, and this entry has no required variable left
  // empty, so warnings is null rather than an empty list.
  EXPECT_TRUE(a.doc["warnings"].is_null());
  EXPECT_EQ(a.doc["image_present"], true);
  // image_present asks the router past the cache: once per plan.
  plan({{"app_id", "adguard"}, {"address", "172.20.0.53"}});
  size_t imageReads = 0;
  // Reads of container image are counted across both plans. Two plans make two reads, so the
  // client cache does not answer the image check between plans.
  for (const auto& q : requests("/show")) imageReads += q.payload["path"] == json({"container", "image"});
  EXPECT_EQ(imageReads, 2u);
}

TEST_F(AppPlan, WithoutTheNetworkOrAnAddress) {
  // With the router's network removed, netdata still plans, because an entry on the host network
  // needs no app network.
  dropContainerNetwork();
  Answer a = plan({{"app_id", "netdata"}});
  ASSERT_EQ(a.status, 200) << a.body;
  // Host networking needs no network of its own; the host volumes are read-only.
  EXPECT_EQ(commands(a)[0], "set container name netdata image docker.io/netdata/netdata:latest");
  auto cmds = commands(a);
  // Only selected commands are looked for: netdata's host volumes are staged with mode ro.
  for (const char* want :
       {"set container name netdata volume proc source /proc",
        "set container name netdata volume proc destination /host/proc",
        "set container name netdata volume proc mode ro", "set container name netdata volume sys mode ro"}) {
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), want), cmds.end()) << want;
  }

  // grafana joins the app network. With none on the router, the plan first creates it with the
  // catalog's name and prefix. With no address, it stages a quoted placeholder and warns instead
  // of refusing. The empty admin password leaves the variable out and raises the required-variable
  // warning.
  Answer g = plan({{"app_id", "grafana"}, {"environment", {{"GF_SECURITY_ADMIN_PASSWORD", ""}}}});
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(commands(g), (std::vector<std::string>{
                             "set container network apps prefix 10.99.0.0/24",
                             "set container name grafana image docker.io/grafana/grafana:latest",
                             "set container name grafana network apps address '(choose an address)'",
                             "set container name grafana volume data source /config/apps/grafana",
                             "set container name grafana volume data destination /var/lib/grafana",
                         }));
  // The address warning comes before the variable warning and names the catalog's prefix that the
  // new network will get.
  EXPECT_EQ(g.doc["warnings"], json({"No address chosen — pick one inside 10.99.0.0/24 before committing.",
                                     "Environment variable GF_SECURITY_ADMIN_PASSWORD is required and has no value."}));
  EXPECT_EQ(g.doc["image_present"], false);
}

TEST_F(AppPlan, AnEmptyValueSuppressesTheDefaultAndAGivenOneIsStaged) {
  // TZ is given as empty, which drops the entry's default TZ entirely. WEBPASSWORD is given a
  // value containing a single quote.
  Answer a = plan(
      {{"app_id", "pihole"}, {"address", "172.20.0.2"}, {"environment", {{"TZ", ""}, {"WEBPASSWORD", "it's secret"}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto cmds = commands(a);
  // The value is single-quoted for the shell, with the inner quote closed, escaped and reopened:
  // it's secret becomes 'it'\''s secret'.
  EXPECT_EQ(cmds.back(), "set container name pihole environment WEBPASSWORD value 'it'\\''s secret'");
  // No staged command mentions TZ, so an empty value removes the default rather than setting it to
  // empty.
  for (const auto& c : cmds) EXPECT_EQ(c.find("environment TZ"), std::string::npos) << c;
  // Once WEBPASSWORD has a value, nothing is left to warn about.
  EXPECT_TRUE(a.doc["warnings"].is_null());
}

TEST_F(AppPlan, ABuiltInFeatureStagesNothingAndAsksNothing) {
  // A built-in plan has null ops, an empty command list, an empty image, image_present false and
  // exactly one warning.
  Answer a = plan({{"app_id", "suricata"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.doc["ops"].is_null());
  EXPECT_EQ(a.doc["commands"], json::array());
  EXPECT_EQ(a.doc["image"], "");
  EXPECT_EQ(a.doc["image_present"], false);
  ASSERT_EQ(a.doc["warnings"].size(), 1u);
  EXPECT_NE(a.doc["warnings"][0].get<std::string>().find("nothing changes until you switch the feature on"),
            std::string::npos);
  // Not even the image list is read for a built-in entry.
  EXPECT_TRUE(requests("/show").empty());
}

TEST_F(AppPlan, Refusals) {
  struct Case {
    // A JSON string here is sent raw as the request body, so that unparseable text can be tested.
    json body;
    int status;
    // A wanted text ending in ": " counts as a prefix only.
    std::string error;  // a wanted text ending in ": " is a prefix
  };
  // A non-string variable value fails as invalid JSON, not as a field error. An empty app_id is a
  // lookup miss (404). Relative sources are refused even for undeclared volumes, so the checks run
  // before dropping. Shell characters report before the allowed-character check, and errors escape
  // newline and NUL (the explicit length keeps the NUL byte). .0 and .1 count as network or router
  // address, .255 as broadcast. An IPv6 address lies outside an IPv4-only network, and U+0085
  // counts as a control character.
  const std::vector<Case> cases{
      {"not json", 400, "invalid JSON: "},
      {json::array(), 400, "invalid JSON: "},
      {{{"app_id", "tailscale"}, {"environment", {{"TS_AUTHKEY", 5}}}}, 400, "invalid JSON: "},
      {{{"app_id", "nope"}}, 404, "no catalog entry \"nope\""},
      {{{"app_id", ""}}, 404, "no catalog entry \"\""},
      {{{"app_id", "grafana"}, {"name", "my app"}},
       400,
       "container name \"my app\": VyOS allows letters, digits and hyphens only"},
      {{{"app_id", "grafana"}, {"name", "my_app"}},
       400,
       "container name \"my_app\": VyOS allows letters, digits and hyphens only"},
      {{{"app_id", "grafana"}, {"name", "-x"}}, 400, "container name \"-x\": a name may not begin with a hyphen"},
      {{{"app_id", "grafana"}, {"volumes", {{"data", "config/apps/g"}}}},
       400,
       "volume data: source \"config/apps/g\" must be an absolute path on the router"},
      {{{"app_id", "grafana"}, {"volumes", {{"undeclared", "relative"}}}},
       400,
       "volume undeclared: source \"relative\" must be an absolute path on the router"},
      {{{"app_id", "grafana"}, {"volumes", {{"data", "/config/apps/g;reboot"}}}},
       400,
       "volume data: source \"/config/apps/g;reboot\" may not contain spaces or shell characters"},
      {{{"app_id", "grafana"}, {"volumes", {{"data", "/config/apps/g\nx"}}}},
       400,
       "volume data: source \"/config/apps/g\\nx\" may not contain spaces or shell characters"},
      {{{"app_id", "grafana"}, {"volumes", {{"data", std::string("/config/apps/g\0x", 16)}}}},
       400,
       "volume data: source \"/config/apps/g\\x00x\" may contain only letters, digits and . _ + - /"},
      {{{"app_id", "grafana"}, {"volumes", {{"data", "/config/apps/*"}}}},
       400,
       "volume data: source \"/config/apps/*\" may contain only letters, digits and . _ + - /"},
      {{{"app_id", "grafana"}, {"volumes", {{"data", "/config/apps/../auth"}}}},
       400,
       "volume data: source \"/config/apps/../auth\" may not contain . or .. elements"},
      {{{"app_id", "grafana"}, {"volumes", {{"data", "/config/apps/./g"}}}},
       400,
       "volume data: source \"/config/apps/./g\" may not contain . or .. elements"},
      // The fixture's router has the "apps" network with 172.20.0.0/24.
      {{{"app_id", "grafana"}, {"address", "10.99.0.5"}},
       400,
       "address \"10.99.0.5\" lies outside the app network 172.20.0.0/24"},
      {{{"app_id", "grafana"}, {"address", "172.20.0.0"}},
       400,
       "address \"172.20.0.0\" is the network or router address of 172.20.0.0/24 — pick another address inside it"},
      {{{"app_id", "grafana"}, {"address", "172.20.0.1"}},
       400,
       "address \"172.20.0.1\" is the network or router address of 172.20.0.0/24 — pick another address inside it"},
      {{{"app_id", "grafana"}, {"address", "172.20.0.255"}},
       400,
       "address \"172.20.0.255\" is the broadcast address of 172.20.0.0/24 — pick another address inside it"},
      {{{"app_id", "grafana"}, {"address", "172.20.0.5; reboot"}},
       400,
       "address \"172.20.0.5; reboot\" is not an IP address"},
      {{{"app_id", "grafana"}, {"address", "fd00::5"}},
       400,
       "address \"fd00::5\" lies outside the app network 172.20.0.0/24"},
      {{{"app_id", "grafana"}, {"environment", {{"1BAD", "x"}}}},
       400,
       "environment variable \"1BAD\": a name holds letters, digits and underscores and does not begin with a digit"},
      {{{"app_id", "grafana"}, {"environment", {{"A-B", "x"}}}},
       400,
       "environment variable \"A-B\": a name holds letters, digits and underscores and does not begin with a digit"},
      {{{"app_id", "grafana"}, {"environment", {{"GF_X", "a\nb"}}}},
       400,
       "environment variable GF_X: the value may not hold control characters"},
      {{{"app_id", "grafana"}, {"environment", {{"GF_X", "a\u0085b"}}}},
       400,
       "environment variable GF_X: the value may not hold control characters"},
  };
  for (const auto& c : cases) {
    // String bodies are posted verbatim; every other body goes through plan.
    Answer a = c.body.is_string() ? call(handleAppPlan, "POST", "/api/apps/plan", c.body.get<std::string>())
                                  : plan(c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " -> " << a.body;
    // For a prefix the actual error must also be longer than the prefix, so some detail must
    // follow it.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(a.error().starts_with(c.error) && a.error().size() > c.error.size()) << a.body;
    } else {
      EXPECT_EQ(a.error(), c.error) << c.body.dump();
    }
  }
  // Only a given address asks the router: for its network, no more.
  for (const auto& q : router_->requests()) {
    EXPECT_EQ(q.path, "/retrieve");
    EXPECT_EQ(q.payload["path"], json({"container", "network"}));
  }
}

// The address is checked against the network the container joins: the
// router's network of the catalog's name with its configured prefixes, else
// the catalog's prefix.
TEST_F(AppPlan, AddressesAgainstTheNetworkItJoins) {
  struct Case {
    const char* address;
    // An empty error means the case must plan.
    std::string error;  // empty: planned
  };
  auto run = [&](const char* what, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // The cache is cleared before each case, so the plan reads the network config just changed
      // on the double and not a copy cached by an earlier plan.
      client_->cache().invalidate("");
      Answer a = plan({{"app_id", "grafana"}, {"address", c.address}});
      if (c.error.empty()) {
        // A plan that succeeds must stage the given address verbatim on the "apps" network.
        ASSERT_EQ(a.status, 200) << what << " " << c.address << " " << a.body;
        auto cmds = commands(a);
        EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                            std::string("set container name grafana network apps address ") + c.address),
                  cmds.end())
            << what << " " << c.address;
      } else {
        EXPECT_EQ(a.status, 400) << what << " " << c.address;
        EXPECT_EQ(a.error(), c.error) << what << " " << c.address;
      }
    }
  };
  run("the router's network", {
                                  {"172.20.0.30", ""},
                                  {"172.20.0.2", ""},
                                  {"172.20.0.254", ""},
                                  {"10.99.0.30", "address \"10.99.0.30\" lies outside the app network 172.20.0.0/24"},
                              });

  json cfg = router_->config();
  cfg["container"]["network"]["apps"]["prefix"] = {"172.21.0.0/16", "fd00:21::/64"};
  router_->setConfig(cfg);
  run("two prefixes", {
                          {"172.21.3.4", ""},
                          {"fd00:21::5", ""},
                          {"172.21.255.255",
                           "address \"172.21.255.255\" is the broadcast address of 172.21.0.0/16 — "
                           "pick another address inside it"},
                          {"fd00:22::5", "address \"fd00:22::5\" lies outside the app network fd00:21::/64"},
                      });

  dropContainerNetwork();
  run("the catalog's network", {
                                   {"10.99.0.30", ""},
                                   {"10.99.0.255",
                                    "address \"10.99.0.255\" is the broadcast address of 10.99.0.0/24 — "
                                    "pick another address inside it"},
                                   {"10.99.0.1",
                                    "address \"10.99.0.1\" is the network or router address of "
                                    "10.99.0.0/24 — pick another address inside it"},
                                   {"172.20.0.30", "address \"172.20.0.30\" lies outside the app network 10.99.0.0/24"},
                               });
}

// Any safe absolute path is planned as a volume source; one outside the
// app's own places says that the container reaches it on the router. The
// preparation, which creates what it names as root, keeps the app's own
// places only.
TEST_F(AppPlan, VolumeSourcesOutsideTheAppsOwnPlacesAreWarnedAbout) {
  // The required variable has its value: the volume warning stands alone.
  const json kPassword = {"environment", {{"GF_SECURITY_ADMIN_PASSWORD", "s3cret-enough"}}};
  // Each source is absolute and free of shell characters, but none is named by grafana's entry or
  // lies in a subdirectory under /config/apps/. "/config/apps/" itself, with its trailing slash,
  // counts as outside. The plan stages each one with exactly one warning, while prepare refuses
  // it.
  for (const char* source : {"/data/etc", "/etc", "/config/apps/", "/proc", "/"}) {
    // kPassword is a two-element array, so inside the object literal it becomes one more key and
    // value.
    Answer a = plan({{"app_id", "grafana"}, {"address", "172.20.0.30"}, {"volumes", {{"data", source}}}, kPassword});
    ASSERT_EQ(a.status, 200) << source << " " << a.body;
    auto cmds = commands(a);
    EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                        std::string("set container name grafana volume data source ") + source),
              cmds.end())
        << source;
    EXPECT_EQ(a.doc["warnings"],
              json({std::string("The container gets access to ") + source + " on the router itself."}))
        << source;

    // prepare gets the same source and refuses it with 400, naming both places a source may come
    // from.
    Answer p = call(handleAppPrepare, "POST", "/api/apps/prepare",
                    json({{"app_id", "grafana"}, {"volumes", {{"data", source}}}}).dump());
    EXPECT_EQ(p.status, 400) << source << " " << p.body;
    EXPECT_EQ(p.error(), std::string("volume data: source \"") + source +
                             "\" must lie under /config/apps/ or be a host path that this app's catalog entry names");
  }
  // The app's own places give no warning.
  Answer own = plan(
      {{"app_id", "grafana"}, {"address", "172.20.0.30"}, {"volumes", {{"data", "/config/apps/g2"}}}, kPassword});
  // A subdirectory of /config/apps/ counts as the app's own place: the plan succeeds with no
  // warnings at all.
  ASSERT_EQ(own.status, 200);
  EXPECT_TRUE(own.doc["warnings"].is_null());
  // netdata still has its host-network and privileged warnings. Its /proc and /sys sources are
  // named by its own entry, so none of its warnings is the access warning.
  Answer netdata = plan({{"app_id", "netdata"}});
  ASSERT_EQ(netdata.status, 200);
  for (const auto& w : netdata.doc["warnings"])
    EXPECT_EQ(w.get<std::string>().find("The container gets access to"), std::string::npos) << w;
}

TEST_F(AppPlan, HostPathsThatTheEntryNamesAndAddressesInside) {
  struct Case {
    std::string app, volume, source;
  };
  // Every case must plan with 200. A host path may feed a different volume of the same entry (/sys
  // into lib), entry-named sockets and log directories are accepted, and "+" is allowed in a path
  // under /config/apps/.
  for (const auto& c : std::vector<Case>{{"netdata", "proc", "/proc"},
                                         {"netdata", "lib", "/sys"},  // any host path of the same entry
                                         {"dozzle", "socket", "/run/podman/podman.sock"},
                                         {"crowdsec", "logs", "/var/log"},
                                         {"grafana", "data", "/config/apps/grafana-2/data+x"}}) {
    Answer a = plan({{"app_id", c.app}, {"address", "172.20.0.254"}, {"volumes", {{c.volume, c.source}}}});
    EXPECT_EQ(a.status, 200) << c.app << " " << c.source << " -> " << a.body;
  }
}

// ---- the small validators ------------------------------------------------------------------

TEST(ImageRef, Table) {
  // 64 repeated characters give a digest of the right length for sha256; the 63-character case
  // below is one short.
  const std::string digest(64, 'a');
  struct Case {
    std::string ref;
    bool ok;
  };
  // The table shows that upper case is refused in the repository path but accepted in the tag.
  // Tags may not be empty or longer than 128 characters, and empty path elements and shell text
  // are refused.
  const std::vector<Case> cases{
      {"docker.io/library/alpine:latest", true},
      {"alpine", true},
      {"registry.example.com:5000/team/app:v1.2_rc-3", true},
      {"ghcr.io/owner/app@sha256:" + digest, true},
      {"ghcr.io/owner/app:1@sha256:" + digest, true},
      {"ghcr.io/owner/App:latest", false},
      {"ghcr.io/owner/app:Latest", true},
      {"ghcr.io/owner/app:", false},
      {"ghcr.io/owner/app:" + std::string(129, 'a'), false},
      {"ghcr.io/owner/app@sha256:" + std::string(63, 'a'), false},
      {"ghcr.io//app", false},
      {"app; reboot", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validImageRef(c.ref), c.ok) << c.ref;
  // "a/" plus 253 characters is exactly 255 long and is accepted; one more character is refused,
  // so 255 is the limit for a whole reference.
  std::string ref255 = "a/" + std::string(253, 'b');
  ASSERT_EQ(ref255.size(), 255u);
  EXPECT_TRUE(validImageRef(ref255));
  EXPECT_FALSE(validImageRef(ref255 + "b"));
}

TEST(OnRouter, Table) {
  struct Case {
    std::string url;
    bool on;
  };
  // Only loopback hosts count: localhost, 127.x addresses, [::1] and IPv4-mapped loopback. The
  // scheme must be lower case, an unbracketed ::1 fails, a longer name that starts with localhost
  // fails, and a URL with no scheme still passes.
  const std::vector<Case> cases{
      {"https://localhost", true},      {"https://localhost:8443", true},
      {"http://127.0.0.1", true},       {"https://127.1.2.3:443/api", true},
      {"https://[::1]:8443", true},     {"https://[::1]", true},
      {"https://::1", false},           {"https://router.lan", false},
      {"https://localhost.lan", false}, {"https://192.168.1.1", false},
      {"https://10.0.0.1:443", false},  {"HTTPS://127.0.0.1", false},
      {"127.0.0.1:8443", true},         {"https://[::ffff:127.0.0.1]", true},
      {"https://[fe80::1]", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(onRouter(c.url), c.on) << c.url;
}

// The route table's environment is made from the options it is handed and
// keeps its router client for as long as the routes hold it.
TEST(AppsEnvironment, ComesFromTheTablesClientStoreAndOptions) {
  for (const auto& [url, on] :
       std::vector<std::pair<std::string, bool>>{{"https://127.0.0.1", true}, {"https://192.0.2.1", false}}) {
    Options o;
    o.apiURL = url;
    // The client points at port 1 with a dummy key; only the environment's fields are checked, so
    // no connection is needed.
    auto client = newVyosClient("http://127.0.0.1:1", "offline-key", VyOSClientSettings{});
    // The weak_ptr watches the client's lifetime, and raw keeps its address, before the shared_ptr
    // is moved into the environment.
    std::weak_ptr<VyOSClient> held = client;
    VyOSClient* raw = client.get();
    // The client is moved in with a null store; the environment takes onRouter from o.apiURL and
    // points its catalog at the process-wide catalog().
    std::shared_ptr<const AppsEnv> env = routeAppsEnv(std::move(client), nullptr, o);
    EXPECT_EQ(env->onRouter, on) << url;
    EXPECT_EQ(env->client, raw);
    EXPECT_EQ(env->store, nullptr);
    EXPECT_EQ(env->catalog, &catalog());
    // The environment holds the client's last owning reference: the client lives until env is
    // reset and expires right after.
    EXPECT_FALSE(held.expired()) << "the environment holds the client";
    env.reset();
    EXPECT_TRUE(held.expired());
  }
}

TEST(Repository, IsTheTextBeforeTheFirstColon) {
  // The text before the first colon is the repository; with no colon the whole reference comes
  // back unchanged.
  EXPECT_EQ(repositoryOf("docker.io/a/b:1"), "docker.io/a/b");
  EXPECT_EQ(repositoryOf("docker.io/a/b"), "docker.io/a/b");
  // A registry port cuts the repository at the host.
  EXPECT_EQ(repositoryOf("reg.lan:5000/a/b:1"), "reg.lan");
}

}  // namespace
}  // namespace qb::apps
