// The connection cap as the accept loop applies it: the cap itself (kept
// below the descriptor limit), and the admission of each new connection
// against the cap and its address's share, with the warnings that refusals
// give. The registry that it works on (Core::makeRoom and Core's other
// registry members, declared in server_core.hpp) is defined beside it in
// conn_registry.cpp.
//
// Internal to src/core/http. A ConnectionCap lives in the accept loop and
// is used from that loop's thread only.
#pragma once

#include <cstddef>
#include <string>

#include "core/http/server_internal.hpp"

namespace qb::http::detail {

// The open connections allowed: the configured cap, kept below the
// descriptor limit with room for the rest of the process (the state files,
// the router client's connections).
size_t connectionCap(size_t configured);

// A warning at the first refusal and at most one a minute after it, with
// the count refused since the last.
class RefusalWarning {
 public:
  // The refusals to report (the one now included), or 0 when not yet due.
  size_t due();

 private:
  size_t refused_ = 0;
  Clock::time_point warned_{};
};

// Keeps connections within the cap and each address within its share: at
// the cap the oldest idle connections are closed to make room; a
// connection beyond the cap with none idle, or beyond its address's share,
// is closed at accept. Lives in the accept loop.
class ConnectionCap {
 public:
  explicit ConnectionCap(size_t cap) : cap_(cap) {}
  bool admit(Core& core, const std::string& addr);

 private:
  size_t cap_;
  size_t closed_ = 0;  // idle connections closed since the last warning
  RefusalWarning full_, share_, making_;
};

}  // namespace qb::http::detail
