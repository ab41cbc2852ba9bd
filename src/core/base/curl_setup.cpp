/*
 * Applies the shared libcurl options to a handle, and owns a request header list that frees
 * itself.
 */
#include "core/base/curl_setup.hpp"

#include <algorithm>
#include <cstdint>

namespace qb {

void setupCurl(CURL* h, const CurlSettings& s) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");           // straight to the peer, whatever the environment says
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect would carry credentials elsewhere
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (!s.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, s.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (!s.caPEM.empty()) {
    curl_blob blob{};
    blob.data = const_cast<char*>(s.caPEM.data());
    blob.len = s.caPEM.size();
    // With CURL_BLOB_NOCOPY libcurl keeps a pointer into caPEM instead of a copy, which is why
    // caPEM must outlive the transfer. The const_cast only fills the blob's non-const data field.
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // CAINFO is cleared as well, so the blob is the only CA file source.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.insecure ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.insecure ? 0L : 2L);
  // A positive timeout shorter than one millisecond cannot occur, since the count is already in
  // whole milliseconds. The max only guards the cast.
  if (s.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(s.timeout.count(), 1)));
}

CurlHeaders::CurlHeaders(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) add(line);
  add("Expect:");
}

CurlHeaders::~CurlHeaders() { curl_slist_free_all(list_); }

void CurlHeaders::add(std::string_view line) {
  // A failed append returns null; keeping the old list then drops just this line and loses or
  // leaks none of the lines added before.
  if (curl_slist* next = curl_slist_append(list_, std::string(line).c_str())) list_ = next;
}

}  // namespace qb
