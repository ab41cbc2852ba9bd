/*
 * Runs plan and apply from the command line: the desired-state file is loaded and diffed against
 * the router's live configuration, and the operations are printed, committed through the client
 * with a commit-confirm window, or POSTed to a running agent's /api/stage. Sending to an agent
 * checks the token and URL before any request. A commit, failed or not, and an accepted stage each
 * write an audit entry when the data directory's store can be opened.
 */
#include "config/planapply.hpp"

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "config/desired.hpp"
#include "core/base/curl_setup.hpp"
#include "config/drift.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/state/lock_unix.hpp"
#include "core/vyos/staging.hpp"
#include "core/state/store.hpp"
#include "core/base/text.hpp"
#include "core/base/net.hpp"
#include "core/vyos/client.hpp"

namespace qb {

namespace {

// Each write is flushed at once, so text sent to out and to err shows in the order of the calls
// even when both reach one terminal.
void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Trailing slashes go first because filesystem::path gives an empty filename for a path ending in
// one: "/data/agent.yaml/" gives "agent.yaml", while "/" has no filename and is returned whole.
std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string base = std::filesystem::path(p).filename().string();
  return base.empty() ? p : base;
}

// With --json everything goes to out as one object, an empty ops or warnings list written as null;
// otherwise the command lines go to out and the count of changes to err, so out holds only
// commands.
void printOps(const Options& o, const desiredSpec& document, const std::vector<reconcileOp>& ops,
              const std::vector<std::string>& warnings, std::FILE* out, std::FILE* err) {
  if (o.json) {
    ordered_json doc = ordered_json::object();
    doc["count"] = ops.size();
    doc["file"] = document.Path;
    doc["full"] = document.Full;
    doc["ops"] = ops.empty() ? ordered_json(nullptr) : ordered_json(ops);
    doc["warnings"] = warnings.empty() ? ordered_json(nullptr) : ordered_json(warnings);
    put(out, toJSON(doc) + "\n");
    return;
  }
  if (!ops.empty()) {
    std::string text;
    for (const auto& line : renderOps(ops)) text += line + "\n";
    put(out, text);
    put(err, fmt::format("\n{} change(s) needed in {}\n", ops.size(), document.Path));
    return;
  }
  put(out, fmt::format("no changes — the router already matches {}\n", lastElement(document.Path)));
}

// Where the agent URL may take the admin token: anywhere over https, over
// plain http only to a loopback address.
Status checkAgentURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Status::failure(fmt::format("the agent URL {} is not a URL", quote(url)));
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? toLower(scheme) : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return Status::success();
  if (s != "http")
    return Status::failure(
        fmt::format("the agent URL {} must start with https:// (or http:// to a loopback address)", quote(url)));
  if (!isLoopback(h + ":0"))
    return Status::failure(fmt::format(
        "refusing to send the admin token over plain http to {}: use an https:// agent URL, or a loopback address", h));
  return Status::success();
}

// Keeps at most 512 bytes yet returns the full chunk size, since libcurl stops a transfer whose
// write callback reports fewer bytes than it was given; after 500 bytes, a 100-byte chunk adds 12.
size_t appendBody(char* p, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  size_t len = size * n;
  // Only the first 512 bytes are ever shown.
  if (body->size() < 512) body->append(p, std::min(len, 512 - body->size()));
  return len;
}

}  // namespace

Status stageViaAgent(const std::string& agentURL, const std::string& token, const std::vector<reconcileOp>& ops) {
  // Token and URL are checked before anything is sent, so the bearer token never goes over plain
  // http to a host that is not loopback.
  if (token.empty())
    return Status::failure("staging through an agent needs a credential: set --admin-token or --admin-token-file");
  if (Status err = checkAgentURL(agentURL); !err.ok()) return err;
  std::string body = toJSON(ordered_json(ops));
  std::string base = agentURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/api/stage";

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Status::failure("cannot make an HTTP request");
  std::string auth = "Authorization: Bearer " + token;
  CurlHeaders headers{"Content-Type: application/json", auth};
  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  setupCurl(h.get(), CurlSettings{.timeout = std::chrono::milliseconds(15000)});
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  // POSTFIELDS keeps only a pointer, so body must live until curl_easy_perform returns; the
  // explicit size spares curl a strlen.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Status::failure(fmt::format("cannot reach the agent at {}: {}", agentURL, why));
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // Any status below 300 counts as staged; the answer body is not read.
  if (status < 300) return Status::success();
  if (status < 400) {
    char* location = nullptr;
    curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &location);
    return Status::failure(
        fmt::format("agent answered HTTP {} with a redirect to {}; apply does not follow redirects — pass the "
                    "agent's own URL",
                    status, location ? location : "nowhere"));
  }
  // The agent's own text, trimmed and at most 512 bytes, says why it refused, such as a 400 from
  // its checks of the ops.
  return Status::failure(fmt::format("agent refused the ops (HTTP {}): {}", status, trimSpace(answer)));
}

void recordCLIAudit(const std::string& dataDir, const std::string& operation, const std::vector<std::string>& lines,
                    bool success, const std::string& error, std::FILE* err) {
  // Every failure below ends in a note on err and a return, so the caller's exit status never
  // depends on the audit.
  if (Status e = mkdirAll(dataDir, 0700); !e.ok()) {
    put(err, fmt::format("note: audit entry not written: {}\n", e.error()));
    return;
  }
  std::shared_ptr<Store> st;
  try {
    // OpenStore reports failure by throwing; a lock held elsewhere is told apart so the note can
    // name the running agent.
    st = OpenStore(dataDir);
  } catch (const std::exception& e) {
    if (isLockBusy(e)) {
      put(err, "note: a running agent owns the state file, so this run is not in its audit log\n");
    } else {
      put(err, fmt::format("note: audit entry not written: {}\n", e.what()));
    }
    return;
  }
  recordReconcileAudit(*st, operation, lines, success, error);
}

int runPlanApply(const Options& o, VyOSClient& client, bool apply, std::FILE* out, std::FILE* err) {
  std::string file = o.file.empty() ? (std::filesystem::path(o.dataDir) / "agent.yaml").string() : o.file;
  Result<desiredSpec> loaded = loadDesiredFile(file);
  if (!loaded.ok()) {
    put(err, fmt::format("quillbrace: {}\n", loaded.error()));
    return 1;
  }
  desiredSpec document = std::move(loaded).value();
  // The command line's --full decides full mode, whatever the loaded document holds.
  document.Full = o.full;
  Result<ReconcileResult> planned = plan(document, client);
  if (!planned.ok()) {
    put(err, fmt::format("quillbrace: {}\n", planned.error()));
    return 1;
  }
  std::vector<reconcileOp> ops = std::move(planned->ops);
  std::vector<std::string> warnings = std::move(planned->warnings);
  for (const auto& w : warnings) put(err, fmt::format("warning: {}\n", w));

  if (!apply) {
    printOps(o, document, ops, warnings, out, err);
    // plan exits 2 when there are changes, so a script can tell drift from a match (0) and from a
    // failure (1).
    return ops.empty() ? 0 : 2;
  }
  // An apply with nothing to do returns before any router write, agent request or audit entry.
  if (ops.empty()) {
    put(out, fmt::format("no changes — the router already matches {}\n", lastElement(document.Path)));
    return 0;
  }
  // Rendered once: the same lines go into the audit entry whether the commit succeeds or fails.
  std::vector<std::string> lines = renderOps(ops);
  if (o.commit) {
    // Checked before the router is touched, so every commit this path makes has a window.
    if (o.confirmMinutes < 1) {
      put(err, "quillbrace: --commit refuses to run without --confirm-minutes N (a mistake should be revertible)\n");
      return 1;
    }
    if (Status e = applyCommit(client, ops, o.confirmMinutes); !e.ok()) {
      recordCLIAudit(o.dataDir, "reconcile-commit", lines, false, e.error(), err);
      put(err, fmt::format("quillbrace: commit failed: {}\n", e.error()));
      return 1;
    }
    recordCLIAudit(o.dataDir, "reconcile-commit", lines, true, "", err);
    put(out, fmt::format("committed and confirmed {} op(s) ({} minute window)\n", ops.size(), o.confirmMinutes));
    return 0;
  }
  if (!o.agentURL.empty()) {
    // A failed stage returns with no audit entry; only a stage the agent accepted is recorded.
    if (Status e = stageViaAgent(o.agentURL, o.adminToken, ops); !e.ok()) {
      put(err, fmt::format("quillbrace: {}\n", e.error()));
      return 1;
    }
    recordCLIAudit(o.dataDir, "reconcile-stage", lines, true, "", err);
    put(out, fmt::format("staged {} op(s) in the agent's commit queue\n", ops.size()));
    return 0;
  }
  put(err,
      "quillbrace: staging belongs to a running agent — pass --agent-url URL, or --commit with --confirm-minutes\n");
  return 1;
}

}  // namespace qb
