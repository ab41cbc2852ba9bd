// Places that must not block, and the steps that would.
//
// The rule: the HTTP server runs a request's chain on its I/O thread only
// when the admission phase that placed it there (core/http/admission.hpp)
// has found that nothing of it blocks; that run stands inside a
// NonBlockingScope. Every step that can block (a router call, a read-cache
// miss or refresh, a state write, password hashing, a websocket hand-shake)
// calls mayBlock() first: outside a scope it does nothing; inside one the
// rule is broken (the admission phase placed the request wrongly), and
// mayBlock() logs that and throws std::logic_error, which the panic layer
// answers with 500. Nothing is handed off or run again.
//
// The scope is per thread and must not span a suspension point.
#pragma once

namespace qb {

class NonBlockingScope {
 public:
  NonBlockingScope();
  ~NonBlockingScope();
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  NonBlockingScope* outer_;
};

// Whether the calling thread is inside a NonBlockingScope.
bool blockingForbidden();
// Inside a NonBlockingScope: logs the broken rule and throws
// std::logic_error. Outside one: nothing.
void mayBlock();

}  // namespace qb
