#include "core/vyos/response.hpp"

#include <gtest/gtest.h>

#include "core/vyos/client.hpp"
#include "core/vyos/decode.hpp"

using namespace qb;

// Every kind of answer a router call can end with, decided in one place.
TEST(RouterCallOutcome, OutcomeAndItsTextForEveryKindOfAnswer) {
  using enum VyOSOutcome;
  struct Case {
    std::string name;
    VyOSResult result;
    VyOSOutcome outcome;
    std::string text;
  };
  const std::vector<Case> cases{
      {"transport error", VyOSResult::failure(VyOSErrorKind::Transport, "POST /configure: Connection refused"),
       NoAnswer, "POST /configure: Connection refused"},
      {"HTTP status error", decodeVyOS(400, R"({"success": false, "error": "Set failed", "data": null})"), NoAnswer,
       "VyOS API answered HTTP 400: Set failed"},
      {"no answer", VyOSResult{}, NoAnswer, "no answer from the router"},
      {"success true", decodeVyOS(200, R"({"success": true, "data": "ok", "error": null})"), Succeeded, ""},
      {"success false without error", decodeVyOS(200, R"({"success": false, "data": null, "error": null})"), Refused,
       "unknown error"},
      {"success false, error member absent", decodeVyOS(200, R"({"success": false, "data": "x"})"), Refused,
       "unknown error"},
      {"success false with error", decodeVyOS(200, R"({"success": false, "error": "x", "data": null})"), Refused, "x"},
      {"success true with error", decodeVyOS(200, R"({"success": true, "data": null, "error": "x"})"), Refused, "x"},
      {"empty error text", decodeVyOS(200, R"({"success": false, "data": null, "error": ""})"), Refused,
       "unknown error"},
      {"null envelope", decodeVyOS(200, "null"), Refused, "unknown error"},
      {"success true with an empty error", decodeVyOS(200, R"({"success": true, "data": null, "error": ""})"), Refused,
       "unknown error"},
      {"unreadable answer", VyOSResult::failure(VyOSErrorKind::Unmarshal, "unmarshal (x): bad"), NoAnswer,
       "unmarshal (x): bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.outcome(), c.outcome) << c.name;
    EXPECT_EQ(c.result.succeeded(), c.outcome == Succeeded) << c.name;
    EXPECT_EQ(c.result.failureText(), c.text) << c.name;
    // The shared form of the read cache decides the same way.
    SharedResult shared;
    if (c.result.res) shared.res = std::make_shared<const vyosResponse>(*c.result.res);
    shared.err = c.result.err;
    EXPECT_EQ(shared.outcome(), c.outcome) << c.name;
    EXPECT_EQ(shared.failureText(), c.text) << c.name;
  }
}
