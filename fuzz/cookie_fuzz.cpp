// libFuzzer target: the request's cookie parser. The input is Cookie field
// lines (one per line of input) and, after a NUL byte, the names looked up.
// A value found is always a part of one line as sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/http.hpp"

namespace {

std::string_view nextLine(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nul = input.find('\0');
  std::string_view fields = input.substr(0, nul);
  std::string_view names = nul == std::string_view::npos ? std::string_view("session\nqb_csrf\n")
                                                         : input.substr(nul + 1);

  qb::http::Request req;
  for (std::string_view rest = fields; !rest.empty();) req.headers.add("Cookie", std::string(nextLine(rest)));
  for (std::string_view rest = names; !rest.empty();) {
    std::string_view name = nextLine(rest);
    auto value = req.cookie(name);
    if (value && fields.find(*value) == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
