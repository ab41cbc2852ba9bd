// The operator's actions on app containers: pull, prepare, update, restart,
// logs and image delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "apps/apps.hpp"
#include "core/vyos/response.hpp"
#include "core/vyos/cache.hpp"
#include "core/base/files.hpp"
#include "core/http/httputil.hpp"
#include "core/vyos/reads.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "core/vyos/router_writes.hpp"
#include "core/http/body.hpp"
#include "core/audit.hpp"

namespace qb::apps {

// Accepts 1 to 64 ASCII characters: the first a letter or digit, the rest letters, digits or
// hyphens. For example, "web-1" passes, "-web" fails because a hyphen is only allowed at i > 0,
// and a 65-character name fails before the loop runs. The empty name fails too, so callers need no
// separate emptiness check.
Status checkContainerName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64;
  for (size_t i = 0; ok && i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    ok = alnum || (i > 0 && c == '-');
  }
  if (ok) return Status::success();
  return Status::failure("container name " + quote(name) +
                         ": a letter or digit, then up to 63 letters, digits or hyphens");
}

namespace {

// Writes an entry only when the environment has a store. Without one the action goes unrecorded
// and the request still proceeds.
void audit(const AppsEnv& env, const http::Request& r, const std::string& op, const std::vector<std::string>& path,
           bool success, const std::string& error) {
  if (env.store) recordAuditFull(*env.store, r, op, path, {}, success, error);
}

// Returns the first exact name match. The pointer points into apps, so it is valid only while that
// vector lives.
const InstalledApp* findInstalled(const std::vector<InstalledApp>& apps, std::string_view name) {
  for (const auto& a : apps)
    if (a.name == name) return &a;
  return nullptr;
}

// The children of container name, read from the router past the cache, so
// that a container stopped on the router since the last read is seen as
// stopped. The router may wrap them in a member "name".
json containerNodesFresh(VyOSClient& client) {
  // Reads past the cache. A container just disabled on the router therefore shows its "disable"
  // node here.
  json tree = configOfUncached(client, {"container", "name"});
  // Anything but an object, such as no containers at all, comes back as JSON null. Callers then
  // answer 404.
  if (!tree.is_object()) return nullptr;
  // Unwraps the router's wrapper. For example, {"name":{"web":{...}}} becomes {"web":{...}}.
  if (tree.size() == 1 && tree.begin().key() == "name" && tree.begin()->is_object()) return tree["name"];
  return tree;
}

}  // namespace

// ---- pull -----------------------------------------------------------------------------

void handleAppPull(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  BodyReader body(r.body, true);  // an unreadable body leaves its fields empty
  // An explicit image wins. The catalog's app_id is consulted only when image is missing or empty.
  std::string ref = body.text("image").value_or("");
  if (ref.empty()) {
    const std::string id = body.text("app_id").value_or("");
    const App* app = env.catalog->findApp(id);
    if (!app) {
      writeError(w, 404, "no catalog entry {}", quote(id));
      return;
    }
    // A built-in catalog entry has no image, so pulling it is refused before any router call.
    if (app->IsBuiltin()) {
      writeError(w, 400, "{} is a built-in feature \u2014 there is no image to pull", quote(id));
      return;
    }
    ref = app->image;
  }
  if (!validImageRef(ref)) {
    writeError(w, 400, "{} is not a valid image reference", quote(ref));
    return;
  }
  // The write is opened before AddContainerImage. If the router never answers, the call stays
  // recorded as in flight, and finish then records the outcome in both the in-flight set and the
  // audit log.
  RouterWrites::Write write = auditedRouterWrite(env.writes, env.store, r, "app-pull", {ref});
  RouterReply<vyosResponse> res = env.client->AddContainerImage(ref);
  (void)write.finish(res.ok(), res.failureText());
  if (!res.ok()) {
    writeError(w, 502, "pull failed: {}", res.failureText());
    return;
  }
  json out = json::object();
  out["image"] = ref;
  // The pull's log is passed through only when the router returned it as a string; otherwise the
  // field is empty.
  out["log"] = res->Data.is_string() ? res->Data.get<std::string>() : "";
  out["success"] = true;
  writeJSON(w, out);
}

// ---- prepare -----------------------------------------------------------------------------

namespace {

// The boundary in HostFiles: paths strictly below it are created component by component without
// following links, and the path itself is created as the system resolves it.
constexpr std::string_view kAppsDir = "/config/apps";

// Creates directories and files of router paths below a local root. The
// system's directories up to /config/apps are taken as they are (/config is
// a link on some routers); below it, inside the app's own directory, no
// symbolic link is followed, and files are opened without blocking so that
// a FIFO cannot hang the request.
class HostFiles {
 public:
  // root_ is prefixed to every router path, so "/config/apps/x" is created at root_ +
  // "/config/apps/x".
  explicit HostFiles(std::string root) : root_(std::move(root)) {}

  // nullopt on success, else the system's error text.
  std::optional<std::string> makeDir(const std::string& path) {
    // walk leaves an open directory fd on success. Only the existence matters here, so it is
    // closed at once.
    int fd = -1;
    if (auto err = walk(path, fd)) return err;
    ::close(fd);
    return std::nullopt;
  }

  std::optional<std::string> touchFile(const std::string& path) {
    // Splits at the last slash. For example, "/config/apps/x/a.conf" gives parent "/config/apps/x"
    // and name "a.conf", and "/a.conf" gives parent "/".
    auto slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    int dir = -1;
    if (auto err = walk(parent, dir)) return err;
    // O_NOFOLLOW refuses a link as the file itself, and O_NONBLOCK keeps a FIFO from blocking the
    // open. Without O_TRUNC, an existing file keeps its contents.
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    // errno is saved before close(dir) can overwrite it.
    int e = errno;
    ::close(dir);
    if (fd < 0) return errnoText(e);
    struct stat st {};
    // A FIFO or device opened successfully still fails here, so only a regular file counts as
    // prepared.
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return std::string("not a regular file");
    return std::nullopt;
  }

 private:
  static bool inApps(const std::string& path) {
    // For example, "/config/apps/web" is true, while "/config/apps" and "/config/appsweb" are
    // false.
    return path.size() > kAppsDir.size() && hasPrefix(path, kAppsDir) && path[kAppsDir.size()] == '/';
  }

  // Opens the directory of path, creating what is missing; dir gets its fd.
  std::optional<std::string> walk(const std::string& path, int& dir) {
    // For "/config/apps/web/data", mkdirAll handles "/config/apps" and the loop handles "web" then
    // "data". For a path outside the apps directory, mkdirAll creates the whole path.
    std::string trusted = inApps(path) ? std::string(kAppsDir) : path;
    if (Status err = mkdirAll(root_ + trusted, 0755); !err.ok()) return trustedError(err.error());
    dir = ::open((root_ + trusted).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errnoText(errno);
    // The whole path was made by mkdirAll, so no component walk is needed.
    if (trusted == path) return std::nullopt;
    for (const auto& part : split(std::string_view(path).substr(trusted.size() + 1), "/")) {
      // Double slashes in the path produce empty parts, which are skipped.
      if (part.empty()) continue;
      // EEXIST is tolerated. An existing non-directory entry then fails at the openat with
      // O_DIRECTORY.
      if (::mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST) {
        int e = errno;
        ::close(dir);
        return errnoText(e);
      }
      // Each step opens relative to the held fd. A link swapped in above the current component
      // cannot redirect the parts that follow.
      int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int e = errno;
      ::close(dir);
      // ELOOP is what O_NOFOLLOW reports for a symbolic link, so it gets its own message.
      if (next < 0) return e == ELOOP ? std::string("a symbolic link is in the way") : errnoText(e);
      // Ownership of the fd moves to dir. On success the caller must close the last one.
      dir = next;
    }
    return std::nullopt;
  }

  // mkdirAll's text names the local path; the answer names the router's.
  std::string trustedError(const std::string& err) const {
    // Keeps only the text after the last ": ". For example, "...: Permission denied" becomes
    // "Permission denied", and text without a colon is returned whole.
    auto colon = err.rfind(": ");
    return colon == std::string::npos ? err : err.substr(colon + 2);
  }

  std::string root_;
};

// Keeps first-seen order, so the command and the creation order follow the catalog's volume order.
void addOnce(std::vector<std::string>& list, const std::string& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

}  // namespace

void handleAppPrepare(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  Result<InstallRequest> decoded = decodeInstallRequest(r.body);
  if (!decoded.ok()) {
    writeError(w, 400, "invalid JSON: {}", decoded.error());
    return;
  }
  InstallRequest req = std::move(decoded).value();
  const App* app = env.catalog->findApp(req.appID);
  if (!app) {
    writeError(w, 404, "no catalog entry {}", quote(req.appID));
    return;
  }
  // The address is checked as the plan checks it; only a given one needs
  // the router's network.
  const AppNetwork net = req.address.empty() ? appNetworkOf(json(), *env.catalog)
                                             : appNetwork(*env.client, *env.catalog);
  if (Status err = validateInstallRequest(req, *app, net, VolumeRule::Created); !err.ok()) {
    writeError(w, 400, err.error());
    return;
  }
  std::vector<std::string> dirs, files;
  for (const auto& v : app->volumes) {
    auto given = req.volumes.find(v.name);
    // A non-empty request value overrides the catalog's default source. An empty one falls back to
    // the default.
    const std::string source = given != req.volumes.end() && !given->second.empty() ? given->second : v.source;
    // Sockets are skipped: they are made by the app itself and not prepared here.
    if (source.empty() || hasSuffix(source, ".sock")) continue;
    if (v.file) {
      auto slash = source.rfind('/');
      // A file volume needs its parent directory and the file. For example,
      // "/config/apps/x/a.conf" adds dir "/config/apps/x" and file "/config/apps/x/a.conf".
      addOnce(dirs, slash == 0 ? "/" : source.substr(0, slash));
      addOnce(files, source);
    } else {
      addOnce(dirs, source);
    }
  }
  std::string command;
  if (!dirs.empty()) command = "mkdir -p " + join(dirs, " ");
  // With dirs ["/a","/b"] and files ["/a/f"] the command reads "mkdir -p /a /b && touch /a/f".
  // With neither, it is empty.
  if (!files.empty()) command += (command.empty() ? "" : " && ") + std::string("touch ") + join(files, " ");

  ordered_json out = ordered_json::object();
  // Off the router nothing is created and nothing is audited. The answer only hands back the
  // command to run by hand.
  if (!env.onRouter) {
    out["command"] = command;
    out["created"] = ordered_json::array();
    out["directories"] = dirs;
    out["note"] =
        "This agent runs off-router and cannot create directories on the router's filesystem. Run the command "
        "below over SSH first \u2014 VyOS refuses to commit a container whose volume source is missing.";
    out["on_router"] = false;
    writeJSON(w, out);
    return;
  }
  HostFiles host(env.hostRoot);
  std::vector<std::string> created;
  // On failure, the failing path is audited, a 500 is written and false is returned so the loops
  // stop. Paths created before it stay on disk and appear in no entry.
  auto step = [&](const std::string& path, std::optional<std::string> err) {
    if (!err) {
      created.push_back(path);
      return true;
    }
    audit(env, r, "app-prepare", {path}, false, *err);
    writeError(w, 500, "cannot create {}: {}", path, *err);
    return false;
  };
  // Directories go first, so each file's parent exists before it is touched.
  for (const auto& d : dirs)
    if (!step(d, host.makeDir(d))) return;
  for (const auto& f : files)
    if (!step(f, host.touchFile(f))) return;
  // One success entry lists every path created.
  audit(env, r, "app-prepare", created, true, "");
  out["command"] = command;
  out["created"] = created;
  out["directories"] = dirs;
  out["on_router"] = true;
  writeJSON(w, out);
}

// ---- update ------------------------------------------------------------------------------

void handleAppUpdate(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  BodyReader body(r.body, true);
  const std::string name = body.text("name").value_or("");
  if (Status err = checkContainerName(name); !err.ok()) {
    writeError(w, 400, err.error());
    return;
  }
  const auto installed = collectInstalled(env, false);
  const InstalledApp* app = findInstalled(installed, name);
  if (!app) {
    writeError(w, 404, "no installed app {}", quote(name));
    return;
  }
  const std::string ref = app->image;
  if (!validImageRef(ref)) {
    writeError(w, 400, "{} is not a valid image reference", quote(ref));
    return;
  }
  // The image ID is read before and after the pull. A changed ID means the pull fetched a new
  // image.
  const std::string oldID = imageID(*env.client, ref);
  RouterWrites::Write write = auditedRouterWrite(env.writes, env.store, r, "app-update", {name, ref});
  RouterReply<vyosResponse> res = env.client->AddContainerImage(ref);
  (void)write.finish(res.ok(), res.failureText());
  if (!res.ok()) {
    writeError(w, 502, "pull failed: {}", res.failureText());
    return;
  }
  const std::string newID = imageID(*env.client, ref);
  const bool updated = oldID != newID;
  json out = json::object();
  out["image"] = ref;
  out["name"] = name;
  out["new_id"] = newID;
  out["old_id"] = oldID;
  // A restart is needed only when the image changed and the container was running at the time of
  // the read.
  out["restart_required"] = updated && app->running;
  out["updated"] = updated;
  writeJSON(w, out);
}

// ---- restart -----------------------------------------------------------------------------

void handleAppRestart(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  BodyReader body(r.body, true);
  const std::string name = body.text("name").value_or("");
  // An empty name gets its own message before the pattern check would reject it anyway.
  if (name.empty()) {
    writeError(w, 400, "name is required");
    return;
  }
  if (Status err = checkContainerName(name); !err.ok()) {
    writeError(w, 400, err.error());
    return;
  }
  json nodes = containerNodesFresh(*env.client);
  if (!nodes.is_object() || !nodes.contains(name) || !nodes[name].is_object()) {
    writeError(w, 404, "no installed app {}", quote(name));
    return;
  }
  // The "disable" node marks a stopped container. Restarting it would leave it running, so that is
  // refused.
  if (nodes[name].contains("disable")) {
    writeError(w, 409, "{} is stopped \u2014 start it instead of restarting it", quote(name));
    return;
  }
  // The restart is done as two commits: setting this node stops the container, and deleting it
  // starts it again.
  const std::vector<std::string> path{"container", "name", name, "disable"};
  // The two commits are one action with one entry, owed from the first.
  RouterWrites::Write write = auditedRouterWrite(env.writes, env.store, r, "app-restart", {name});
  RouterReply<vyosResponse> stop = env.client->Configure(ordered_json::array({ordered_json(StagedOp{"set", path})}));
  // If the stop commit fails, the container is left as it was, and the entry records the failure
  // with a "stop:" prefix.
  if (!stop.ok()) {
    (void)write.finish(false, "stop: " + stop.failureText());
    writeError(w, 502, "restart (stop phase) failed: {}", stop.failureText());
    return;
  }
  RouterReply<vyosResponse> start = env.client->Configure(
      ordered_json::array({ordered_json(StagedOp{"delete", path})}));
  // Here the disable node is committed, so the container stays stopped until it is started again.
  if (!start.ok()) {
    (void)write.finish(false, "start: " + start.failureText());
    writeError(w, 502, "restart stopped the app but could not start it again \u2014 it is DOWN: {}",
               start.failureText());
    return;
  }
  (void)write.finish(true, "");
  json out = json::object();
  out["name"] = name;
  out["note"] = "restarted via two commits (disable, then enable)";
  out["success"] = true;
  writeJSON(w, out);
}

// ---- logs --------------------------------------------------------------------------------

namespace {

// Log texts stay in the client's read cache for the environment's most
// recent names only; a name pushed out takes its entry with it.
void rememberLogName(const AppsEnv& env, const std::string& name) {
  // Without a name list, nothing is tracked and no cache entry is dropped here.
  if (!env.logNames) return;
  // remember returns the name pushed out of the list, whose cached log is then invalidated.
  if (std::optional<std::string> dropped = env.logNames->remember(name))
    env.client->cache().invalidate(cacheKey(kKindShow, {"container", "log", *dropped}));
}

}  // namespace

void handleAppLogs(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.pathValue("name");
  if (Status err = checkContainerName(name); !err.ok()) {
    writeError(w, 400, err.error());
    return;
  }
  // The name is remembered before the read, so the entry the read may cache belongs to a tracked
  // name.
  rememberLogName(env, name);
  RouterReply<std::string> t = showText(*env.client, {"container", "log", name});
  if (!t.ok()) {
    writeError(w, 502, "container log: {}", t.failureText());
    return;
  }
  json lines = json::array();
  // Blank or whitespace-only lines are dropped, and the kept lines are not trimmed. For example,
  // "a\n\n b" gives ["a", " b"].
  for (const auto& line : split(t.value(), "\n"))
    if (!trimSpace(line).empty()) lines.push_back(line);
  json out = json::object();
  out["lines"] = std::move(lines);
  out["name"] = name;
  writeJSON(w, out);
}

// ---- image delete ---------------------------------------------------------------------------

void handleAppImageDelete(const AppsEnv& env, http::ResponseWriter& w, http::Request& r) {
  const std::string ref = r.queryValue("image");
  if (ref.empty()) {
    writeError(w, 400, "image is required");
    return;
  }
  if (!validImageRef(ref)) {
    writeError(w, 400, "{} is not a valid image reference", quote(ref));
    return;
  }
  // Deletion is blocked while any installed container's image has the same repositoryOf value, not
  // only the same full reference.
  for (const auto& a : collectInstalled(env, false)) {
    if (repositoryOf(a.image) == repositoryOf(ref)) {
      writeError(w, 409, "{} still uses this image \u2014 remove the container first", quote(a.name));
      return;
    }
  }
  // The in-flight record is opened before DeleteContainerImage, as for pulls.
  RouterWrites::Write write = auditedRouterWrite(env.writes, env.store, r, "app-image-delete", {ref});
  RouterReply<vyosResponse> res = env.client->DeleteContainerImage(ref);
  (void)write.finish(res.ok(), res.failureText());
  if (!res.ok()) {
    writeError(w, 502, "delete failed: {}", res.failureText());
    return;
  }
  json out = json::object();
  out["image"] = ref;
  out["success"] = true;
  writeJSON(w, out);
}

}  // namespace qb::apps
