// libFuzzer target: the HTTP/1 request reader of the request loop, over any
// bytes, through its test seam: the loop's own head and body steps and
// refusals, once with no bound on what the request holds and once within a
// small request budget. What it reads must fit in what it was given, a
// refusal is one the loop answers, a refused request never has its body read
// to the end, and within the small budget the request reads as without one
// unless the budget refused it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/http/http1_head.hpp"

namespace {

constexpr size_t kMaxBody = 4096;
// The head's first buffer and a little more: the body's buffer and what the
// fields and the body hold soon find it full.
constexpr size_t kSmallBudget = 20 << 10;

void check(const qb::http::detail::Http1Head& head, size_t size, bool budgeted) {
  switch (head.refusal) {
    case 0:
    case 400:
    case 417:
    case 431:
    case 501: break;
    case 503:  // only the budget's
      if (!budgeted) __builtin_trap();
      break;
    default: __builtin_trap();
  }
  // A request the parser finds complete at its head (one without a body)
  // may still be refused there; one refused is never read to the end of a
  // body.
  if (head.refusal != 0 && head.done && !head.body.empty()) __builtin_trap();
  if (head.done && !head.headDone) __builtin_trap();
  if (head.tooLarge && !head.body.empty()) __builtin_trap();
  if (head.body.size() > kMaxBody || head.body.size() > size) __builtin_trap();
  size_t total = head.method.size() + head.target.size();
  for (const auto& [k, v] : head.fields) total += k.size() + v.size();
  if (total > size) __builtin_trap();
  if (head.headDone && head.refusal == 0 && head.version != 10 && head.version != 11) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto head = qb::http::detail::readHttp1Head(bytes, kMaxBody);
  check(head, size, false);
  auto small = qb::http::detail::readHttp1Head(bytes, kMaxBody, kSmallBudget);
  check(small, size, true);
  // The budget refuses as 503, or as 431 while the head is read.
  if (small.refusal != 503 && !(small.refusal == 431 && head.refusal != 431)) {
    if (small.refusal != head.refusal || small.done != head.done || small.tooLarge != head.tooLarge ||
        small.body != head.body || small.fields != head.fields)
      __builtin_trap();
  }
  return 0;
}
