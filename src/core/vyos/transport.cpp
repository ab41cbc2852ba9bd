// The transport of transport.hpp, curl's process-wide set-up, and the
// client's sending of one request: the address checked, the exchange run,
// and curl's outcome turned into a reply.
#include "core/vyos/transport.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/blocking.hpp"
#include "core/base/curl_setup.hpp"
#include "core/base/memory.hpp"
#include "core/base/text.hpp"
#include "core/vyos/decode.hpp"

namespace qb {

void curlGlobalInit() {
  // curl_global_init must run once per process before any handle; call_once also makes a throw
  // leave the flag unset, so a later call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

// One share object per transport lets every pooled handle reuse DNS lookups and TLS sessions; curl
// calls lock and unlock with this transport as user data around each shared access.
VyOSClient::Transport::Transport(const VyOSClientSettings& s) : caFile_(s.caFile), insecure_(s.insecureSkipVerify) {
  share_ = curl_share_init();
  if (!share_) throw std::runtime_error("curl_share_init failed");
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

VyOSClient::Transport::~Transport() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
  curl_share_cleanup(share_);
}

VyOSClient::Transport::Exchange VyOSClient::Transport::post(const std::string& url, const std::string& body,
                                                            const char* contentType, Duration timeout, bool reuse,
                                                            size_t limit) {
  Exchange ex;
  ex.limit = limit;
  // The body opens with kAnswerLead blanks that onBody's size limit leaves out and that
  // decodeAnswer is told to skip.
  ex.body.assign(kAnswerLead, ' ');
  CURL* h = acquire();
  ex.handle = h;
  if (!h) {
    ex.code = CURLE_FAILED_INIT;
    ex.error = "cannot make a request handle";
    return ex;
  }
  // curl writes its detailed message here on failure; the buffer must outlive curl_easy_perform,
  // and it is detached from the handle before this function returns.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string ctype = std::string("Content-Type: ") + contentType;
  curl_slist* headers = curl_slist_append(nullptr, ctype.c_str());
  // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting for the
  // router before it sends a large body.
  headers = curl_slist_append(headers, "Expect:");

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // A time-out shorter than one millisecond truncates to 0, which curl reads as no limit at all,
  // so it is raised to 1.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  // A write gets a new connection every time, so a failure on a reused socket can never lead to
  // the request being sent again.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, reuse ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transport::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transport::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  ex.code = curl_easy_perform(h);
  // Read even after a failure: a transfer cut short by onBody or the time-out still reports the
  // status it had received.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
  if (ex.code != CURLE_OK) ex.error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(ex.code);

  // Nothing of this request may linger in the pooled handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  // The header list is freed only after the handle no longer refers to it.
  curl_slist_free_all(headers);
  release(h);
  return ex;
}

CURL* VyOSClient::Transport::acquire() {
  {
    MutexLock lk(poolMu_);
    // Idle handles are taken from the back, so the one used most recently, whose connection is
    // most likely still open, is taken first.
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  // Only a new handle gets the share and TLS set-up; a pooled handle keeps them, and post sets the
  // per-request options each time.
  setupCurl(h, CurlSettings{.caFile = caFile_, .insecure = insecure_});  // the time-out is per request
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  return h;
}

void VyOSClient::Transport::release(CURL* h) {
  {
    MutexLock lk(poolMu_);
    // At most kMaxIdle handles are kept; any beyond that are cleaned up, together with their
    // connections.
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

size_t VyOSClient::Transport::onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // body.size() minus kAnswerLead is the number of bytes kept so far and never exceeds limit, so
  // the subtraction cannot wrap. With limit 100 and 90 bytes kept, a 20-byte chunk exceeds the 10
  // left and stops the transfer.
  if (size * n > ex->limit - (ex->body.size() - kAnswerLead)) {
    // Returning less than given makes curl stop the transfer.
    ex->tooLarge = true;
    return 0;
  }
  ex->body.append(data, size * n);
  return size * n;
}

size_t VyOSClient::Transport::onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Each status line starts a new response (an interim 1xx or a later final one), so its status,
  // the end-of-headers flag and the length all start over.
  if (hasPrefix(line, "HTTP/")) {
    ex->headersDone = false;
    auto f = fields(line);
    if (f.size() >= 2) ex->status = std::strtol(f[1].c_str(), nullptr, 10);
    ex->contentLength = -1;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after a 1xx response is ignored; only a final response marks the headers done
    // and sizes the body.
    if (ex->status >= 200) {
      ex->headersDone = true;
      reserveBody(*ex);
    }
  } else if (line.size() > 15 && toLower(line.substr(0, 15)) == "content-length:") {
    curl_off_t v = -1;
    auto value = trimSpace(line.substr(15));
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    ex->contentLength = ec == std::errc() && p == value.data() + value.size() ? v : -1;
  }
  return size * n;
}

void VyOSClient::Transport::reserveBody(Exchange& ex) {
  curl_off_t length = -1;
  // curl's own idea of the length comes first; the header parsed in onHeader is used when curl has
  // none.
  if (ex.handle && curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
  if (length < 0) length = ex.contentLength;
  if (length <= 0) return;
  // Capped at the limit, so a false Content-Length cannot reserve more than an answer may hold.
  size_t want = std::min(static_cast<size_t>(length), ex.limit);
  ex.body.reserve(kAnswerLead + want + kAnswerSlack);
  // Before the first byte lands: a table of a million routes is some 75 MB.
  adviseHugePages(ex.body.data(), ex.body.capacity());
}

void VyOSClient::Transport::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // Each kind of shared data maps to one of kLocks mutexes; curl's shared/exclusive access flag is
  // ignored, and every access locks exclusively.
  static_cast<Transport*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
}

void VyOSClient::Transport::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Transport*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
}

RouterReply<vyosResponse> VyOSClient::send(std::string_view endpoint, const std::string& body,
                                           const char* contentType) {
  // Announces that the call blocks, before any network work starts.
  mayBlock();
  std::string url = baseURL_ + std::string(endpoint);

  // Check the address first, so that an unusable base URL fails before any
  // connection attempt.
  CURLU* u = curl_url();
  if (!u) return RouterReply<vyosResponse>::failure(VyOSErrorKind::NewRequest, "new request: out of memory");
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (uc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    return RouterReply<vyosResponse>::failure(VyOSErrorKind::NewRequest,
                                              fmt::format("new request: {}", curl_url_strerror(uc)));
  }
  scheme = toLower(scheme);
  if (scheme != "http" && scheme != "https") {
    return RouterReply<vyosResponse>::failure(VyOSErrorKind::Transport,
                                              fmt::format("POST {}: unsupported protocol scheme {}", endpoint,
                                                          quote(scheme)));
  }

  // Only the two read endpoints may travel over a kept connection: anything
  // else may change the router and must never be sent twice.
  bool reuse = endpoint == "/retrieve" || endpoint == "/show";
  Transport::Exchange ex = transport_->post(url, body, contentType, timeoutFor(endpoint), reuse,
                                            settings_.maxAnswerBytes);
  // Checked before the curl code, because the cut made in onBody also shows up as a curl write
  // error, and the size message is the more precise one.
  if (ex.tooLarge) {
    return RouterReply<vyosResponse>::failure(VyOSErrorKind::ReadBody,
                                              fmt::format("read body: the router's answer is larger than {} MiB",
                                                          settings_.maxAnswerBytes >> 20));
  }
  if (ex.code != CURLE_OK) {
    // curl's texts name at most the host; keep the full address out anyway.
    std::string cause = ex.error;
    // If curl's message contains the base URL, it is replaced with curl's generic text for the
    // code.
    if (!baseURL_.empty() && cause.find(baseURL_) != std::string::npos) cause = curl_easy_strerror(ex.code);
    // A failure after the final response's headers is reported as reading the body; anything
    // earlier counts as a transport failure.
    if (ex.headersDone) return RouterReply<vyosResponse>::failure(VyOSErrorKind::ReadBody, "read body: " + cause);
    return RouterReply<vyosResponse>::failure(VyOSErrorKind::Transport, fmt::format("POST {}: {}", endpoint, cause));
  }
  // Whatever status came back, decodeAnswer turns it and the body into the reply.
  return decodeAnswer(ex.status, ex.body, kAnswerLead);
}

}  // namespace qb
