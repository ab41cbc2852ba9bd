#include "core/vyos/response.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vyos/cache.hpp"
#include "core/vyos/client.hpp"
#include "core/vyos/decode.hpp"
#include "core/vyos/reads.hpp"
#include "router_double/router_double.hpp"
#include "support/router.hpp"

using namespace qb;
using namespace std::chrono_literals;

// Every kind of envelope a router call can end with, decided in one place.
TEST(RouterCallOutcome, OutcomeAndItsTextForEveryKindOfAnswer) {
  using enum VyOSOutcome;
  struct Case {
    std::string name;
    RouterReply<vyosResponse> result;
    VyOSOutcome outcome;
    std::string text;
  };
  const std::vector<Case> cases{
      {"transport error",
       RouterReply<vyosResponse>::failure(VyOSErrorKind::Transport, "POST /configure: Connection refused"), NoAnswer,
       "POST /configure: Connection refused"},
      {"HTTP status error", decodeVyOS(400, R"({"success": false, "error": "Set failed", "data": null})"), NoAnswer,
       "VyOS API answered HTTP 400: Set failed"},
      {"no answer", RouterReply<vyosResponse>{}, NoAnswer, "no answer from the router"},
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
      {"unreadable answer", RouterReply<vyosResponse>::failure(VyOSErrorKind::Unmarshal, "unmarshal (x): bad"),
       NoAnswer, "unmarshal (x): bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.outcome(), c.outcome) << c.name;
    EXPECT_EQ(c.result.ok(), c.outcome == Succeeded) << c.name;
    EXPECT_EQ(c.result.failureText(), c.text) << c.name;
    // The shared form of the read cache decides the same way.
    RouterReply<SharedResponse> shared = c.outcome == NoAnswer
                                             ? c.result.carrying(SharedResponse())
                                             : RouterReply<SharedResponse>::answer(
                                                   std::make_shared<const vyosResponse>(c.result.value()));
    EXPECT_EQ(shared.outcome(), c.outcome) << c.name;
    EXPECT_EQ(shared.failureText(), c.text) << c.name;
    // And so does the value form copied back from it.
    EXPECT_EQ(copyOf(shared).outcome(), c.outcome) << c.name;
    EXPECT_EQ(copyOf(shared).failureText(), c.text) << c.name;
  }
}

namespace {

using qbtest::Fault;

// What one reader gave, reduced to what every shape has, and the text it
// carries when it carries one.
struct Seen {
  VyOSOutcome outcome;
  bool ok;
  std::string failure;
  std::optional<VyOSErrorKind> kind;  // of the call's error
  std::optional<std::string> text;    // the op-mode text of the text and record shapes
};

template <class T>
Seen seen(const RouterReply<T>& r, std::optional<std::string> text = std::nullopt) {
  return {r.outcome(), r.ok(), r.failureText(), r.callError() ? std::optional(r.callError()->kind) : std::nullopt,
          std::move(text)};
}

// Each reply shape, read from a client of its own (so that no reader sees
// another's cached answer).
struct Shape {
  std::string name;
  std::function<Seen(VyOSClient&, const std::vector<std::string>&)> read;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all{
      {"envelope past the cache", [](VyOSClient& c, const auto& p) { return seen(c.ShowUncached(p)); }},
      {"envelope through the cache", [](VyOSClient& c, const auto& p) { return seen(c.Show(p)); }},
      {"shared envelope", [](VyOSClient& c, const auto& p) { return seen(c.ShowShared(p)); }},
      {"text",
       [](VyOSClient& c, const auto& p) {
         RouterReply<std::string> r = showText(c, p);
         return seen(r, r.value());
       }},
      {"text past the cache",
       [](VyOSClient& c, const auto& p) {
         RouterReply<std::string> r = showTextUncached(c, p);
         return seen(r, r.value());
       }},
      {"shared text",
       [](VyOSClient& c, const auto& p) {
         RouterReply<SharedText> r = showTextShared(c, p);
         EXPECT_TRUE(r.value());  // never null
         return seen(r, r.value() ? *r.value() : std::string("<null>"));
       }},
      {"records",
       [](VyOSClient& c, const auto& p) {
         auto r = showRecords<std::string>(c, p, [](SharedText t) {
           return std::make_shared<const std::string>("records of " + *t);
         });
         return seen(r, r.value() ? *r.value() : std::string());
       }},
  };
  return all;
}

}  // namespace

// Every kind of answer the router gives, through every reply shape a reader
// hands back: one outcome, one ok(), one failure text.
TEST(RouterReplyShapes, EveryKindOfAnswerThroughEveryReader) {
  using enum VyOSOutcome;
  struct Case {
    std::string name;
    std::optional<Fault> fault;  // none: the double's own answer
    VyOSOutcome outcome;
    std::string failure;  // exact, or its beginning when prefix
    bool prefix;
    std::optional<VyOSErrorKind> kind;
    std::string text;  // the text a text reader gives ("records of ..." for the records)
  };
  const std::vector<Case> cases{
      {"success", std::nullopt, Succeeded, "", false, std::nullopt, "Version: 1.5\n"},
      {"success with data null",
       Fault::raw(200, R"({"success": true, "data": null, "error": null})", "application/json", "/show"), Succeeded, "",
       false, std::nullopt, ""},
      {"refused with error text", Fault::refuse("Containers not configured", "/show"), Refused,
       "Containers not configured", false, std::nullopt, ""},
      {"refused with empty error", Fault::refuse("", "/show"), Refused, "unknown error", false, std::nullopt, ""},
      {"success false without error", Fault::unsuccessful("/show"), Refused, "unknown error", false, std::nullopt, ""},
      {"transport error", Fault::drop("/show"), NoAnswer, "POST /show: ", true, VyOSErrorKind::Transport, ""},
      {"HTTP status error", Fault::http500("/show"), NoAnswer, "VyOS API answered HTTP 500: ", true,
       VyOSErrorKind::HTTPStatus, ""},
      {"undecodable body", Fault::nonJSON("/show"), NoAnswer, "unmarshal (", true, VyOSErrorKind::Unmarshal, ""},
  };
  auto d = qbtest::startRouterDouble();
  d->setShow({"version"}, "Version: 1.5\n");
  VyOSClientSettings s;
  s.readTimeout = 5s;
  for (const auto& c : cases) {
    d->clearFaults();
    if (c.fault) d->addFault(*c.fault);
    for (const auto& shape : shapes()) {
      const std::string where = c.name + " / " + shape.name;
      auto client = qbtest::clientOf(*d, s);
      Seen got = shape.read(*client, {"version"});
      EXPECT_EQ(got.outcome, c.outcome) << where;
      EXPECT_EQ(got.ok, c.outcome == Succeeded) << where;
      if (c.prefix) {
        EXPECT_TRUE(got.failure.starts_with(c.failure) && got.failure.size() > c.failure.size())
            << where << ": " << got.failure;
      } else {
        EXPECT_EQ(got.failure, c.failure) << where;
      }
      EXPECT_EQ(got.kind, c.kind) << where;
      if (got.text) {
        const bool records = shape.name == "records";
        const std::string want = records && c.outcome == Succeeded ? "records of " + c.text : c.text;
        EXPECT_EQ(*got.text, want) << where;
      }
    }
  }
}

// A call that gave nothing at all (a fetch with neither answer nor error)
// reads as no answer in every shape the read cache and the readers make.
TEST(RouterReplyShapes, NothingAtAllIsNoAnswerInEveryShape) {
  readCache cache;
  auto nothing = [] { return RouterReply<vyosResponse>{}; };
  const RouterReply<SharedResponse> shared = cache.getShared("show\x1fnothing", kOpModeLifetime, nothing);
  const RouterReply<vyosResponse> copied = cache.get("show\x1fnothing", kOpModeLifetime, nothing);
  const std::vector<Seen> all{
      seen(RouterReply<vyosResponse>{}),
      seen(shared),
      seen(copied),
      seen(shared.carrying(std::string())),
      seen(shared.carrying(SharedText())),
      seen(shared.carrying(std::shared_ptr<const int>())),
  };
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].outcome, VyOSOutcome::NoAnswer) << i;
    EXPECT_FALSE(all[i].ok) << i;
    EXPECT_EQ(all[i].failure, kNoAnswerText) << i;
    EXPECT_EQ(all[i].kind, std::nullopt) << i;
  }
  EXPECT_FALSE(shared.value());
  EXPECT_FALSE(cache.contains("show\x1fnothing"));  // nothing is stored
}
