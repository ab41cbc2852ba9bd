// The websocket session for the TLS stream, compiled apart from the plain
// one (ws_conn.cpp) because Beast's websocket over TLS is heavy to build.
// The stream's teardown (close_notify, then the TCP one) is found beside it
// in tls_stream.hpp.
#include "core/http/ws_conn_impl.hpp"

namespace qb::http::detail {

template std::shared_ptr<WebSocket> upgradeConnection<TlsStream>(const std::shared_ptr<Conn<TlsStream>>&,
                                                                 const Request&, int, bool, wire::BufferedWriter&,
                                                                 const WebSocketOptions&);

}  // namespace qb::http::detail
