// A stand-in for a VyOS router's HTTP API, for tests and for trying the agent
// by hand. It keeps a configuration tree and op-mode texts in memory, answers
// /retrieve, /show, /configure, /config-file, /image, /container-image,
// /traceroute, /reboot and /poweroff the way a router does (form and JSON
// bodies, the key check, the {"success","data","error"} envelope), records
// every request, and can be told to misbehave.
//
// Plain POSIX sockets with a thread per connection; TLS through OpenSSL when a
// certificate and key are given. Thread-safe; the destructor stops the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qbtest {

#ifdef QB_DOUBLE_FIXTURE_DIR
inline constexpr const char* kDefaultFixtureDir = QB_DOUBLE_FIXTURE_DIR;
#else
inline constexpr const char* kDefaultFixtureDir = "";
#endif

struct RouterDoubleOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string key = "test-key";
  // Directory with config.json, show.json and the op-mode texts it names.
  // Empty: start with an empty configuration and no op-mode texts.
  std::string fixtureDir = kDefaultFixtureDir;
  // PEM files; both given: serve HTTPS.
  std::string tlsCert;
  std::string tlsKey;
  // How long one "minute" of a commit-confirm window lasts. Tests shorten it.
  std::chrono::milliseconds confirmMinute{60000};
  // "rest strict": deleting a path that does not exist fails.
  bool strictDelete = false;
  // Log one line per request to stderr (the standalone program turns it on).
  bool verbose = false;
};

// One request as received.
struct RecordedRequest {
  std::string method;
  std::string path;                            // target without the query
  std::string query;                           // text after '?', if any
  std::map<std::string, std::string> headers;  // names in lower case
  std::string contentType;                     // the header's whole value
  std::string body;                            // raw body
  std::map<std::string, std::string> form;     // decoded form fields (form bodies only)
  // The form's "data" field parsed as JSON, or the JSON body itself; null when
  // absent or unparsable.
  nlohmann::json data;
  // The object the endpoint worked on (form converted, key included); null
  // when the body could not be turned into one.
  nlohmann::json payload;
  std::string key;  // the API key the request carried, empty when none
  int status = 0;   // status answered; 0 while in flight or when dropped
};

enum class FaultKind {
  Delay,         // wait delayMs, then answer normally
  Http500,       // 500 with the router's internal-error envelope
  Refuse,        // {"success": false, "error": text, "data": null} with `status` (200 unless set)
  Unsuccessful,  // 200 {"success": false, "data": null, "error": null}: no success and no error text
  NonJSON,       // `status` (200 unless set) with a body that is not JSON (`text`, or an HTML page)
  Raw,           // `status` with `text` as body and `contentType`
  Drop,          // close the connection without an answer
};

struct Fault {
  FaultKind kind = FaultKind::Http500;
  std::string endpoint;                   // "/show" etc.; empty: any endpoint
  int times = -1;                         // how many matching requests it hits; -1: all
  int delayMs = 0;                        // Delay only
  int status = 0;                         // Refuse, NonJSON, Raw; 0: the kind's default
  std::string text;                       // Refuse: the error text; NonJSON/Raw: the body
  std::string contentType = "text/html";  // Raw only
  // Optional further condition on the request's payload (may be null).
  std::function<bool(const nlohmann::json& payload)> match;

  // Shorthands. `endpoint` empty: any endpoint; `times` -1: every request.
  static Fault delay(int ms, std::string endpoint = "", int times = -1);
  static Fault http500(std::string endpoint = "", int times = -1);
  static Fault refuse(std::string text, std::string endpoint = "", int times = -1, int status = 200);
  static Fault unsuccessful(std::string endpoint = "", int times = -1);
  static Fault nonJSON(std::string endpoint = "", int times = -1, int status = 200, std::string body = "");
  static Fault raw(int status, std::string body, std::string contentType, std::string endpoint = "", int times = -1);
  static Fault drop(std::string endpoint = "", int times = -1);
  // Adds a payload condition (for example an op-mode path of /show).
  Fault& when(std::function<bool(const nlohmann::json& payload)> m) {
    match = std::move(m);
    return *this;
  }
};

// One committed revision of the configuration, newest first in revisions().
struct Revision {
  nlohmann::json config;
  std::chrono::system_clock::time_point time;
  std::string user = "vyos";
  std::string via = "cli";
  std::string comment;
};

class RouterDouble {
 public:
  explicit RouterDouble(RouterDoubleOptions options = {});
  ~RouterDouble();
  RouterDouble(const RouterDouble&) = delete;
  RouterDouble& operator=(const RouterDouble&) = delete;

  // Binds and starts serving; throws std::runtime_error on failure.
  void start();
  // Closes the listener and every connection, cancels delays and joins all
  // threads. Safe to call more than once.
  void stop();

  std::string url() const;  // "http://127.0.0.1:PORT" or "https://..."
  uint16_t port() const;
  const RouterDoubleOptions& options() const { return opts_; }

  // Recorded requests.
  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Waits until at least n requests were received; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // The running configuration (the form /retrieve showConfig answers).
  nlohmann::json config() const;
  void setConfig(nlohmann::json tree);
  // Committed revisions, newest first; revision 0 is the running one.
  std::vector<Revision> revisions() const;
  // Files written by /config-file save (name to configuration).
  std::map<std::string, nlohmann::json> savedFiles() const;

  // Op-mode texts for /show (and /image show, /container-image show).
  void setShow(const std::vector<std::string>& path, std::string text);
  // Removes an op-mode text; the path then answers "Invalid command".
  void removeShow(const std::vector<std::string>& path);
  std::optional<std::string> show(const std::vector<std::string>& path) const;

  // Set operations whose path starts with `prefix` fail with the router's
  // "is not valid" text (the last word of the prefix is the one named).
  void addInvalidPath(const std::vector<std::string>& prefix);
  // Makes every commit fail with this text until cleared (nullopt).
  void setCommitFailure(std::optional<std::string> text);

  // Faults, checked in the order added; the first that matches applies.
  void addFault(Fault f);
  void clearFaults();

  // Commit-confirm state.
  bool pendingConfirm() const;
  // Runs out the pending window now: rolls back as the timer would. Returns
  // false when nothing was pending.
  bool expirePending();
  // Number of roll-backs done by expiry so far.
  int rollbacks() const;

  // Counters of power requests that reached the router.
  int reboots() const;
  int poweroffs() const;

  struct Impl;

 private:
  RouterDoubleOptions opts_;
  std::unique_ptr<Impl> impl_;
};

// Helpers also used by the standalone program and the self-tests.

// Loads a fixture directory into the double's state (config.json, show.json).
// Throws std::runtime_error on an unreadable or malformed file.
void loadFixture(RouterDouble& d, const std::string& dir);

// The configuration as "set" command lines, the way
// "show configuration commands" prints it (final line feed included when not empty).
std::string renderSetCommands(const nlohmann::json& tree);
// The configuration in the curly-brace form of "show configuration".
std::string renderCurly(const nlohmann::json& tree);
// Parses the curly-brace form; throws std::runtime_error on a syntax error.
nlohmann::json parseCurly(const std::string& text);

// Python json.dumps of a value (", " and ": " separators, ASCII only).
std::string pythonJSON(const nlohmann::json& v);
std::string pythonJSON(const nlohmann::ordered_json& v);
// Python repr of a value ('single quotes', True, None).
std::string pythonRepr(const nlohmann::json& v);
std::string pythonRepr(const nlohmann::ordered_json& v);

}  // namespace qbtest
