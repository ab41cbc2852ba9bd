// The client of one router's VyOS HTTP API: every read and every change of
// the router's state is one POST to it, the API key inside the body. Every
// call gives a RouterReply (response.hpp) of the envelope (ShowShared: of the
// read cache's shared envelope), which its caller decides by outcome().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vyos/cache.hpp"
#include "core/vyos/pending_confirm.hpp"
#include "core/base/duration.hpp"
#include "core/base/json.hpp"
#include "core/vyos/response.hpp"

namespace qb {

class Metrics;
struct Options;

// Initialises libcurl for the process. Call once at start-up before any
// thread starts (later calls do nothing); every client calls it too.
void curlGlobalInit();

// Which of the client's three HTTP clients carries a request.
enum class VyOSClass { Read, Write, Slow };

struct VyOSClientSettings {
  Duration readTimeout = std::chrono::seconds(30);    // reads and anything else
  Duration writeTimeout = std::chrono::seconds(180);  // configuration writes
  Duration slowTimeout = std::chrono::seconds(900);   // image, reboot, traceroute...
  std::string caFile;                                 // PEM bundle: the only trusted roots when set
  bool insecureSkipVerify = false;                    // no verification of the router's certificate
  readCache::Now now;  // the read cache's and the confirm window's clock; steady when empty
  // A larger answer fails ("read body: ...") instead of being buffered.
  size_t maxAnswerBytes = size_t{256} << 20;
  // The bound on the answers that the read cache holds.
  size_t cacheBytes = kCacheBytes;
  // The registry that counts the client's router calls (the daemon's, shared
  // by its clients); null: the client counts into a registry of its own.
  std::shared_ptr<Metrics> metrics;
};

class VyOSClient {
 public:
  using Path = std::vector<std::string>;

  // Prefer newVyosClient.
  VyOSClient(std::string baseURL, std::string apiKey, VyOSClientSettings settings);
  ~VyOSClient();
  VyOSClient(const VyOSClient&) = delete;
  VyOSClient& operator=(const VyOSClient&) = delete;

  const std::string& baseURL() const { return baseURL_; }
  readCache& cache() { return cache_; }
  // The wake channel of this client's cache primer: every configuration
  // write through this client signals it, whatever the router answered.
  WakeSignal& configChanged() { return configChanged_; }

  // Configuration reads through the cache (one hour).
  RouterReply<vyosResponse> ShowConfig(const Path& path = {});
  RouterReply<vyosResponse> ShowConfigRaw(const Path& path = {});
  RouterReply<vyosResponse> ShowConfigCommands(const Path& path = {});
  // Reads the configuration from the router and stores the answer under the
  // "cfg" key of the path, unless a configuration write happened meanwhile.
  RouterReply<vyosResponse> ShowConfigUncached(const Path& path = {});

  // Op-mode text through the cache (3 s), and straight from the router.
  RouterReply<vyosResponse> Show(const Path& path);
  // Show without a copy: the answer as the read cache holds it, shared.
  RouterReply<SharedResponse> ShowShared(const Path& path);
  RouterReply<vyosResponse> ShowUncached(const Path& path);

  RouterReply<vyosResponse> Traceroute(const std::string& host);
  RouterReply<vyosResponse> Reboot();
  RouterReply<vyosResponse> Poweroff();
  // op "add", "delete", "set_default" or "show"; url and name sent when not empty.
  RouterReply<vyosResponse> Image(const std::string& op, const std::string& url, const std::string& name);
  RouterReply<vyosResponse> AddContainerImage(const std::string& reference);
  RouterReply<vyosResponse> DeleteContainerImage(const std::string& reference);

  // Applies a list of operations, each as its caller built it.
  RouterReply<vyosResponse> Configure(const ordered_json& ops);
  // The same for a list as the bounded reader gave it (members sorted).
  RouterReply<vyosResponse> Configure(const json& ops);
  // Applies them and has the router roll them back unless confirmed within minutes.
  RouterReply<vyosResponse> ConfigureConfirm(const ordered_json& ops, int64_t minutes);
  RouterReply<vyosResponse> Confirm();
  RouterReply<vyosResponse> LoadConfig(const std::string& file);
  RouterReply<vyosResponse> SaveConfig(const std::string& file);

  // Sends the payload as the "data" field of a form body.
  RouterReply<vyosResponse> post(std::string_view endpoint, const ordered_json& payload);
  RouterReply<vyosResponse> post(std::string_view endpoint, const json& payload);
  // Sends the object, with "key" set to the API key, as a JSON body; members
  // in ascending key order, values as the caller built them.
  RouterReply<vyosResponse> postJSON(std::string_view endpoint, const ordered_json& object);

  static VyOSClass clientFor(std::string_view endpoint);

  // Drops every cached configuration read and wakes the cache primer.
  void invalidateConfig();

  // The commit-confirm window that a ConfigureConfirm of this client opened
  // and no Confirm closed yet. When it ends unconfirmed the router rolls the
  // change back, so the next configuration read after that drops the cached
  // configuration first (and once more a minute later, when the router's
  // roll-back has surely finished). Read with this client's clock (now()).
  PendingConfirm& confirmWindow() { return window_; }
  // The clock of the read cache and the confirm window.
  readCache::Clock::time_point now() const;
  bool confirmWindowOpen() const { return window_.pending(now()); }

 private:
  class Transport;

  template <class J>
  RouterReply<vyosResponse> postAny(std::string_view endpoint, const J& payload);
  RouterReply<vyosResponse> send(std::string_view endpoint, const std::string& body, const char* contentType);
  Duration timeoutFor(std::string_view endpoint) const;
  RouterReply<vyosResponse> fetchCommands(const Path& path);
  // Drops the cached configuration when a confirm window ran out; called
  // before every configuration read.
  void expireConfirmWindow();

  std::string baseURL_;
  std::string apiKey_;
  VyOSClientSettings settings_;
  std::unique_ptr<Transport> transport_;

  // The one record of the pending confirm window, also read by the
  // reconcile loop.
  PendingConfirm window_;
  WakeSignal configChanged_;
  // Declared last: its destructor waits for the refresh tasks, which use the
  // transport above, before anything else goes.
  readCache cache_;
};

// Makes a client for the base URL (trailing "/" removed) with one transport,
// the three time-out classes and an empty read cache.
std::shared_ptr<VyOSClient> newVyosClient(std::string baseURL, std::string apiKey, VyOSClientSettings settings);

// The managed router's client settings from the options: default time-outs,
// --api-ca-file and --api-insecure-skip-verify.
VyOSClientSettings routerClientSettings(const Options& o);

}  // namespace qb
