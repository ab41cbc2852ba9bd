// Places that must not block, and the steps that would.
//
// The HTTP server runs some handlers on its I/O thread, inside a
// NonBlockingScope. Every step that can block (a router call, a read-cache
// miss or refresh, a state write, password hashing, a websocket hand-shake)
// calls mayBlock() first: outside a scope it does nothing; inside one it
// marks the scope and throws WouldBlock before any side effect, and the
// server runs the request again on a worker thread. WouldBlock is no
// std::exception, so the usual `catch (const std::exception&)` lets it pass;
// the mark catches a step that swallows it anyway.
//
// The scope is per thread and must not span a suspension point.
#pragma once

namespace qb {

struct WouldBlock {};

class NonBlockingScope {
 public:
  NonBlockingScope();
  ~NonBlockingScope();
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

  // Whether a step inside the scope would have blocked.
  bool wouldHaveBlocked() const { return blocked_; }

 private:
  friend void mayBlock();
  friend bool handedOff();
  NonBlockingScope* outer_;
  bool blocked_ = false;
};

// Whether the calling thread is inside a NonBlockingScope.
bool blockingForbidden();
// Throws WouldBlock (after marking the scope) inside a NonBlockingScope.
void mayBlock();
// Whether a step of the current scope would have blocked (false outside a
// scope): a layer that records results skips a request that is handed off.
bool handedOff();

}  // namespace qb
