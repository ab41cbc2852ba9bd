// The client's transport: the one place of the router client that knows
// libcurl. It holds a pool of reusable easy handles (each with its own
// connection cache, which curl does not allow to share between threads
// working at once) and one share handle for the DNS cache and TLS sessions,
// and sends one POST at a time per handle. VyOSClient::send, which turns a
// transfer's outcome into a reply, lives beside it in transport.cpp.
//
// Internal to core/vyos: only the client includes it. post may be called
// from any number of threads at once; it blocks for the whole exchange.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/base/duration.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/vyos/client.hpp"

namespace qb {

// One transport per client.
class VyOSClient::Transport {
 public:
  struct Exchange {
    CURLcode code = CURLE_OK;
    std::string error;  // curl's description of a failure
    long status = 0;
    bool headersDone = false;  // the final answer's header block was read
    // kAnswerLead blank bytes, then the answer's body (see decodeAnswer).
    std::string body;
    size_t limit = 0;       // the most body bytes kept
    bool tooLarge = false;  // the answer ran past limit and was cut off
    CURL* handle = nullptr;
    curl_off_t contentLength = -1;  // as the final answer's header announced it
  };

  Transport(const VyOSClientSettings& s);
  ~Transport();

  // reuse: whether the request may go over a pooled connection. curl sends a
  // request again on a fresh connection when a reused one dies before any
  // answer; that must only ever happen to reads.
  Exchange post(const std::string& url, const std::string& body, const char* contentType, Duration timeout, bool reuse,
                size_t limit);

 private:
  static constexpr size_t kMaxIdle = 16;

  CURL* acquire();
  // A handle whose request failed goes back too: curl drops a broken
  // connection by itself and the handle stays usable.
  void release(CURL* h);

  static size_t onBody(char* data, size_t size, size_t n, void* user);
  static size_t onHeader(char* data, size_t size, size_t n, void* user);
  // A large answer arrives in one buffer of its announced size (bounded by
  // the answer limit), with the slack its decoder needs, rather than through
  // a series of doublings and copies.
  static void reserveBody(Exchange& ex);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  // Plain mutexes: they guard libcurl's shared data, locked and unlocked
  // from its callbacks above, out of the analysis' sight.
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_ = nullptr;
  std::string caFile_;
  bool insecure_;
  Mutex poolMu_;
  std::vector<CURL*> idle_ QB_GUARDED_BY(poolMu_);
};

}  // namespace qb
