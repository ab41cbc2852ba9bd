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
#include "core/options.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"

namespace qb::oidc {

namespace {

size_t onBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Every CERTIFICATE block of the PEM text that parses, written out again as
// PEM; other blocks and damaged certificates are skipped.
std::string usableCertificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) return "";
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
      }
    }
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
  if (!h) return std::string("curl_easy_init failed");
  mayBlock();
  HTTPAnswer ans;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  if (body) headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  if (!authorization.empty()) headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // straight to the provider, whatever the environment says
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob blob{};
  if (!roots_.empty()) {
    blob.data = const_cast<char*>(roots_.data());
    blob.len = roots_.size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    // Debian's curl also trusts a compiled-in directory; only the file counts.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout_.count(), 1)));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ans.body);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ans.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) ans.contentType = ct;
  return ans;
}

ClientResult providerClientFor(const std::string& caFile, std::chrono::milliseconds timeout) {
  std::string roots;
  if (!caFile.empty()) {
    auto data = readFile(caFile);
    if (!data) return "--oidc-ca-file: " + data.error();
    roots = usableCertificates(*data);
    if (roots.empty()) return std::string("--oidc-ca-file contains no usable certificate");
  }
  return std::make_shared<const ProviderClient>(std::move(roots), timeout);
}

ClientResult oidcHTTPClient() { return providerClientFor(opts().oidcCAFile); }

}  // namespace qb::oidc
