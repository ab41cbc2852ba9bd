// The TLS set-up of tls_setup.hpp.
#include "core/http/tls_setup.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/http/tls_stream.hpp"

namespace qb::http::detail {

namespace asio = boost::asio;

namespace {

// HTTP/2 when the client offers it, else HTTP/1.1; a client offering
// neither gets no ALPN answer and speaks HTTP/1.1.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static constexpr unsigned char kProtos[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kProtos, sizeof kProtos - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Reads a whole file to tell an unreadable file from one without PEM data.
void checkReadable(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::string m = std::strerror(errno);
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    throw std::runtime_error("open " + file + ": " + m);
  }
}

}  // namespace

std::shared_ptr<asio::ssl::context> loadTls(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  checkReadable(certFile);
  if (SSL_CTX_use_certificate_chain_file(h, certFile.c_str()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("tls: failed to find any PEM data in certificate input");
  }
  checkReadable(keyFile);
  if (SSL_CTX_use_PrivateKey_file(h, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH)
      throw std::runtime_error("tls: private key does not match public key");
    throw std::runtime_error("tls: failed to find any PEM data in key input");
  }
  if (SSL_CTX_check_private_key(h) != 1) {
    ERR_clear_error();
    throw std::runtime_error("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(h, selectAlpn, nullptr);
  setProtocolFloor(h);
  // An idle connection gives its read and write buffers back (about 34 KiB).
  SSL_CTX_set_mode(h, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

}  // namespace qb::http::detail
