#include "core/base/blocking.hpp"

namespace qb {

namespace {
thread_local NonBlockingScope* current = nullptr;
}  // namespace

NonBlockingScope::NonBlockingScope() : outer_(current) { current = this; }
NonBlockingScope::~NonBlockingScope() { current = outer_; }

bool blockingForbidden() { return current != nullptr; }

void mayBlock() {
  if (!current) return;
  current->blocked_ = true;
  throw WouldBlock{};
}

bool handedOff() { return current && current->blocked_; }

}  // namespace qb
