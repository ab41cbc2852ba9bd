// Loading the server's certificate and key into a TLS context, with ALPN
// offering HTTP/2 and the protocol floor of tls_stream.hpp.
//
// Internal to src/core/http: the server calls it when it starts listening,
// on the thread that calls listen. Keeps no state.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace qb::http::detail {

// A server context for the PEM files. Throws std::runtime_error, with the
// texts that the listener reports, when a file is unreadable, holds no PEM
// data, or the key does not match the certificate.
std::shared_ptr<boost::asio::ssl::context> loadTls(const std::string& certFile, const std::string& keyFile);

}  // namespace qb::http::detail
