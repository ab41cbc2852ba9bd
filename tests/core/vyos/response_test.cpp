#include "core/vyos/response.hpp"

#include <gtest/gtest.h>

#include "core/vyos/client.hpp"

using namespace qb;

// Every kind of answer a router call can end with, decided in one place.
TEST(RouterCallOutcome, FailedAndItsTextForEveryKindOfAnswer) {
  struct Case {
    std::string name;
    VyOSResult result;
    bool failed;
    std::string text;
  };
  const std::vector<Case> cases{
      {"transport error", VyOSResult::failure(VyOSErrorKind::Transport, "POST /configure: Connection refused"), true,
       "POST /configure: Connection refused"},
      {"HTTP status error", decodeVyOS(400, R"({"success": false, "error": "Set failed", "data": null})"), true,
       "VyOS API answered HTTP 400: Set failed"},
      {"no answer", VyOSResult{}, true, "no answer from the router"},
      {"success true", decodeVyOS(200, R"({"success": true, "data": "ok", "error": null})"), false, ""},
      {"success false without error", decodeVyOS(200, R"({"success": false, "data": null, "error": null})"), true,
       "unknown error"},
      {"success false, error member absent", decodeVyOS(200, R"({"success": false, "data": "x"})"), true,
       "unknown error"},
      {"success false with error", decodeVyOS(200, R"({"success": false, "error": "x", "data": null})"), true, "x"},
      {"success true with error", decodeVyOS(200, R"({"success": true, "data": null, "error": "x"})"), true, "x"},
      {"empty error text", decodeVyOS(200, R"({"success": false, "data": null, "error": ""})"), true, "unknown error"},
      {"null envelope", decodeVyOS(200, "null"), true, "unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.failed(), c.failed) << c.name;
    EXPECT_EQ(c.result.failureText(), c.text) << c.name;
  }
}
