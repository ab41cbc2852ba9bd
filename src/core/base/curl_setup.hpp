// The libcurl options every outgoing request of the agent shares, set in one
// place: no signals, no proxy whatever the environment says, no redirects,
// http and https only, TLS 1.2 at least, the peer and its name verified unless
// told otherwise, and, with a CA bundle, that bundle alone trusted (Debian's
// curl also trusts a compiled-in directory, which is switched off then).
// Callers add only what is theirs: the URL, the method and body, callbacks.
//
// Includes only base (and curl's header).
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace qb {

// Every member has an initializer, so that a caller names only the ones it
// sets (CurlSettings{.timeout = ...}) without a missing-initializer warning.
struct CurlSettings {
  // A PEM file of the CAs to trust instead of the system's; empty: the system's.
  std::string caFile{};
  // PEM text of the CAs to trust, already in memory; used when caFile is
  // empty. Not copied: it must outlive the transfer.
  std::string_view caPEM{};
  // No check of the peer's certificate or name.
  bool insecure = false;
  // Bounds the whole transfer, connecting included; zero leaves it unset
  // (for a caller that sets it per request).
  std::chrono::milliseconds timeout{0};
};

// Applies the shared options and the settings to a fresh or pooled handle.
void setupCurl(CURL* h, const CurlSettings& s);

// A request's header list. It always carries an empty "Expect:", so that a
// POST never waits for a 100 Continue; freed with the object.
class CurlHeaders {
 public:
  CurlHeaders(std::initializer_list<std::string_view> lines = {});
  ~CurlHeaders();
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;

  void add(std::string_view line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace qb
