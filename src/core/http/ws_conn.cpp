// The websocket session for the plain stream (the TLS one: ws_conn_tls.cpp);
// the session itself is in ws_conn_impl.hpp.
#include <stdexcept>

#include "core/http/ws_conn_impl.hpp"

namespace qb::http::detail {

namespace ws_session {

// The request in Beast's form, for the websocket handshake; nullopt when a
// field is too long for it.
std::optional<BeastRequest> beastRequest(const Request& r, int version) {
  try {
    BeastRequest b;
    b.method_string(r.method);
    b.target(r.target);
    b.version(version);
    for (const auto& [k, v] : r.headers.items()) b.insert(k, v);
    return b;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace ws_session

template std::shared_ptr<WebSocket> upgradeConnection<PlainStream>(const std::shared_ptr<Conn<PlainStream>>&,
                                                                   const Request&, int, bool, wire::BufferedWriter&,
                                                                   const WebSocketOptions&);

}  // namespace qb::http::detail
