/*
 * Tracks per thread whether blocking is forbidden, through a thread_local chain of
 * NonBlockingScope objects. Each scope restores the outer one when destroyed, so nested scopes
 * must end in reverse order of creation.
 */
#include "core/base/blocking.hpp"

#include <stdexcept>

#include "core/base/log.hpp"

namespace qb {

namespace {
thread_local NonBlockingScope* current = nullptr;
constexpr const char* kBrokenRule = "a step that blocks ran where nothing may block (an I/O thread)";
}  // namespace

NonBlockingScope::NonBlockingScope() : outer_(current) { current = this; }
NonBlockingScope::~NonBlockingScope() { current = outer_; }

bool blockingForbidden() { return current != nullptr; }

void mayBlock() {
  if (!current) return;
  log::error("thread rule broken", {{"rule", "nothing blocks on an I/O thread"}, {"what", kBrokenRule}});
  throw std::logic_error(kBrokenRule);
}

}  // namespace qb
