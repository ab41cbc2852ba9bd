/*
 * Performs the HTTP requests made to the identity provider and builds the client used for them.
 * Each get or postForm goes through perform, which opens a fresh curl handle per call, sets
 * headers, the trusted roots and the timeout through setupCurl, and collects the body via onBody.
 * The client keeps only its roots text and timeout. providerClientFor reads an optional CA file,
 * keeps only the certificates that parse, and refuses a file with none.
 */
#include "identity/oidc_http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>

#include "core/base/blocking.hpp"
#include "core/base/curl_setup.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"

namespace qb::oidc {

namespace {

// Returning the full byte count tells curl the whole chunk was consumed; any other value would
// abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Every CERTIFICATE block of the PEM text that parses, written out again as
// PEM; other blocks and damaged certificates are skipped.
std::string usableCertificates(const std::string& pem) {
  // BIO_new_mem_buf reads the string in place, so pem must outlive the loop.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return "";
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The loop stops at the first block PEM_read_bio cannot read, including the end of the text.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      // Each certificate is decoded and written out again, so text around or between blocks never
      // reaches curl.
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
      }
    }
    // PEM_read_bio allocates name, header and data for each block, so they are freed whether or
    // not the block was kept.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  char* mem = nullptr;
  long n = BIO_get_mem_data(out.get(), &mem);
  return n > 0 ? std::string(mem, size_t(n)) : std::string();
}

}  // namespace

ProviderClient::ProviderClient(std::string roots, std::chrono::milliseconds timeout)
    : roots_(std::move(roots)), timeout_(timeout) {
  curlGlobalInit();
}

HTTPResult ProviderClient::get(const std::string& url) const { return perform(url, nullptr, ""); }

HTTPResult ProviderClient::postForm(const std::string& url, const std::string& body,
                                    const std::string& authorization) const {
  return perform(url, &body, authorization);
}

HTTPResult ProviderClient::perform(const std::string& url, const std::string* body,
                                   const std::string& authorization) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return HTTPResult::failure("curl_easy_init failed");
  // mayBlock is called before the transfer, since curl_easy_perform blocks the calling thread
  // until the answer or the timeout.
  mayBlock();
  HTTPAnswer ans;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // headers lives until the function returns, which covers the whole transfer that uses its list.
  CurlHeaders headers{"Accept: application/json"};
  if (body) headers.add("Content-Type: application/x-www-form-urlencoded");
  if (!authorization.empty()) headers.add("Authorization: " + authorization);
  CURL* c = h.get();
  // An empty timeout_ still bounds the transfer (1 ms), as before.
  setupCurl(c, CurlSettings{.caPEM = roots_, .timeout = std::max(timeout_, std::chrono::milliseconds(1))});
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ans.body);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl reads the body through this pointer during the transfer; the caller's string outlives
    // the call, and the explicit size allows bytes beyond a NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  // The curl error buffer is preferred over the generic text of the code because it is usually
  // more specific.
  if (rc != CURLE_OK) return HTTPResult::failure(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  // A non-2xx status is still a successful result; callers must check ans.status themselves.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ans.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) ans.contentType = ct;
  return ans;
}

ClientResult providerClientFor(const std::string& caFile, std::chrono::milliseconds timeout) {
  std::string roots;
  // An empty path keeps roots empty, which means the system's roots.
  if (!caFile.empty()) {
    auto data = readFile(caFile);
    if (!data) return ClientResult::failure("--oidc-ca-file: " + data.error());
    roots = usableCertificates(*data);
    // A file that reads but holds no parseable certificate is an error rather than a silent
    // fallback to the system's roots.
    if (roots.empty()) return ClientResult::failure("--oidc-ca-file contains no usable certificate");
  }
  return std::shared_ptr<const ProviderClient>(std::make_shared<const ProviderClient>(std::move(roots), timeout));
}

}  // namespace qb::oidc
