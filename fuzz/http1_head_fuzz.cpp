// libFuzzer target: the HTTP/1 request reader of the request loop, over any
// bytes, through its test seam: the loop's own head step and refusals. What
// it reads must fit in what it was given, a refusal is one the loop answers,
// and a refused request is never also complete.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/http/http1_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto head = qb::http::detail::readHttp1Head(bytes, 4096);
  if (head.refusal != 0 && head.refusal != 400 && head.refusal != 431 && head.refusal != 501) __builtin_trap();
  if (head.refusal != 0 && head.done) __builtin_trap();
  if (head.done && !head.headDone) __builtin_trap();
  if (head.body.size() > 4096 || head.body.size() > size) __builtin_trap();
  size_t total = head.method.size() + head.target.size();
  for (const auto& [k, v] : head.fields) total += k.size() + v.size();
  if (total > size) __builtin_trap();
  if (head.headDone && head.refusal == 0 && head.version != 10 && head.version != 11) __builtin_trap();
  return 0;
}
