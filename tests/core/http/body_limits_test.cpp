// What a body may build: many small values within the bound read, over it
// refused with the reader's fault; a reader of named fields builds nothing
// else and answers as the reader of the whole body does.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/http/body.hpp"

namespace qb {
namespace {

// A list of n copies of item: "[item,item,...]".
std::string listOf(size_t n, std::string_view item) {
  std::string s = "[";
  s.reserve(n * (item.size() + 1) + 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += item;
  }
  return s + "]";
}

// An object of n distinct members of value 0.
std::string membersOf(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

std::string shown(const std::string& s) {
  return s.size() <= 60 ? s : s.substr(0, 60) + "... (" + std::to_string(s.size()) + " bytes)";
}

TEST(BodyBuildLimits, ManySmallValuesReadWithinTheBoundAndAreRefusedOverIt) {
  struct Case {
    const char* what;
    std::string body;
    std::string refusal;  // the start of the fault; empty: read
  };
  const Case cases[] = {
      {"100,000 empty lists", listOf(100000, "[]"), ""},
      {"1,000,000 empty lists", listOf(1000000, "[]"), "values taking more than 32 MiB at byte "},
      {"999,999 zeros", listOf(999999, "0"), ""},
      {"1,100,000 zeros", listOf(1100000, "0"), "more than 1000000 values at byte "},
      {"100,000 empty objects", listOf(100000, "{}"), ""},
      {"600,000 empty objects", listOf(600000, "{}"), "values taking more than 32 MiB at byte "},
      {"200,000 members", membersOf(200000), ""},
      {"400,000 members", membersOf(400000), "values taking more than 32 MiB at byte "},
      {"lists nested 511 deep in the body's list, 1,000 times",
       listOf(1000, std::string(511, '[') + std::string(511, ']')), ""},
      {"one text of 15 MiB", "[\"" + std::string(15 << 20, 'x') + "\"]", ""},
      {"texts of 64 bytes, 1 MiB of them", listOf(16384, "\"" + std::string(64, 'y') + "\""), ""},
      {"texts of 64 bytes, 16 MiB of them", listOf(250000, "\"" + std::string(64, 'y') + "\""),
       "values taking more than 32 MiB at byte "},
  };
  for (const Case& c : cases) {
    Result<json> out = readJSONBody(c.body);
    if (c.refusal.empty()) {
      EXPECT_TRUE(out.ok()) << c.what << ": " << out.error();
    } else {
      ASSERT_FALSE(out.ok()) << c.what << ": " << shown(c.body);
      EXPECT_TRUE(out.error().starts_with(c.refusal)) << c.what << ": " << out.error();
    }
    // The bound is the body's: the reader of router answers builds them all.
    EXPECT_TRUE(parseJSONBounded(c.body).ok()) << c.what;
  }
}

TEST(BodyBuildLimits, TheFaultNamesTheBoundAndHowFarTheReaderRead) {
  struct Case {
    std::string text;
    JSONBuildLimits limits;
    std::string fault;  // empty: read
  };
  const Case cases[] = {
      {"[0,0,0]", {.values = 4}, ""},
      {"[0,0,0,0]", {.values = 4}, "more than 4 values at byte 9"},
      {"[0,0,0,0,0]", {.values = 4}, "more than 4 values at byte 9"},
      {"{\"a\":[1,2],\"b\":3}", {.values = 3}, "more than 3 values at byte 10"},
      {"[[],[]]", {.bytes = 3 * 16 + 2 * 32}, "values taking more than 112 bytes at byte 5"},
      {"[[],[]]", {.bytes = 16 + 32 + 2 * (16 + 32)}, ""},
      {"[\"" + std::string(100, 'x') + "\"]", {.bytes = 1u << 20}, ""},
      {"[\"" + std::string(2 << 20, 'x') + "\"]",
       {.bytes = 1u << 20},
       "values taking more than 1 MiB at byte " + std::to_string((2 << 20) + 3)},
  };
  for (const Case& c : cases) {
    Result<json> out = parseJSONBounded(c.text, c.limits);
    EXPECT_EQ(out.ok() ? std::string() : out.error(), c.fault) << shown(c.text);
  }
  // A bound is refused where the reader reaches it; a syntax or depth fault
  // met before that stands.
  EXPECT_EQ(parseJSONBounded("[0,0,", {.values = 2}).error(), "more than 2 values at byte 5");
  EXPECT_EQ(parseJSONBounded("[0,x,0,0]", {.values = 3}).error(), parseJSONBounded("[0,x,0,0]").error());
  EXPECT_EQ(parseJSONBounded(std::string(600, '['), {.values = 100000}).error(),
            "nesting deeper than 512 levels at byte 513");
}

// The three fields of a login, read from the whole body and by name only.
struct LoginFields {
  std::optional<std::string> username, password, totp;
  std::string error;
  bool operator==(const LoginFields&) const = default;
};

LoginFields readLogin(BodyReader b) {
  LoginFields f;
  f.username = b.text("username");
  f.password = b.text("password");
  f.totp = b.text("totp");
  f.error = b.error();
  return f;
}

TEST(BodyReaderOfNamedFields, AnswersAsTheWholeBodyReaderDoes) {
  const std::string filler = membersOf(1000).substr(1, std::string::npos);  // "k0":0,...,"k999":0}
  const std::vector<std::string> bodies = {
      "",
      "   ",
      "null",
      "{}",
      R"({"username": "ann", "password": "pw", "totp": "123456"})",
      R"({"USERNAME": "ann", "Password": "pw"})",
      R"({"username": "exact", "UserName": "folded"})",
      R"({"UserName": "first", "USERNAME": "second"})",
      R"({"username": "first", "username": "second"})",
      R"({"username": [1, 2], "username": "later wins"})",
      R"({"username": null, "password": null})",
      R"({"username": 5})",
      R"({"username": 1.5})",
      R"({"username": true})",
      R"({"username": [], "password": {}})",
      R"({"username": {"x": [1, {"y": 2}]}})",
      R"({"other": {"username": "inner"}, "username": "outer"})",
      R"({"other": [{"username": "inner"}]})",
      R"({"username": "a", "extra": [[[[]]]], "more": {"a": {"b": null}}})",
      "[1, 2]",
      "\"text\"",
      "7",
      "-1.5",
      "true",
      "{\"username\": \"a\",",
      "{\"username\": \"a\"} trailing",
      "{\"x\": [1, 2,]}",
      "[{\"username\": \"a\"}]",
      "{\"x\":" + std::string(600, '[') + "}",
      std::string(10000, '['),
      "{" + filler.substr(0, filler.size() - 1) + ", \"username\": \"last\"}",
      R"({"username": "\u00e9t\u00e9", "password": "tab\there"})",
  };
  for (const auto& body : bodies) {
    LoginFields whole = readLogin(BodyReader(body));
    LoginFields named = readLogin(BodyReader::ofFields(body, {"username", "password", "totp"}));
    EXPECT_EQ(named, whole) << shown(body) << "\nwhole: " << whole.error << "\nnamed: " << named.error;
  }
  // An empty body may read as an object, as with the whole body.
  EXPECT_TRUE(BodyReader::ofFields("", {"a"}, /*emptyIsObject=*/true).ok());
  EXPECT_EQ(BodyReader::ofFields("", {"a"}).error(), "empty body");
}

TEST(BodyReaderOfNamedFields, BuildsNothingOfTheOtherMembers) {
  // Bodies over the build bound, that the reader of named fields reads: it
  // keeps the wanted members alone.
  const std::string pad = listOf(3000000, "[]");
  const std::vector<std::string> bodies = {
      "{\"pad\": " + pad + ", \"username\": \"ann\"}",
      "{\"username\": \"ann\", \"pad\": " + listOf(8000000, "0") + "}",
      membersOf(1300000).substr(0, membersOf(1300000).size() - 1) + ", \"username\": \"ann\"}",
  };
  for (const auto& body : bodies) {
    EXPECT_FALSE(BodyReader(body).ok()) << shown(body);
    BodyReader named = BodyReader::ofFields(body, {"username", "password"});
    EXPECT_TRUE(named.ok()) << shown(body) << ": " << named.error();
    EXPECT_EQ(named.text("username"), "ann") << shown(body);
    EXPECT_EQ(named.value().size(), 1u) << shown(body);
  }
  // A list in a wanted member is kept by its kind alone.
  BodyReader list = BodyReader::ofFields("{\"username\": " + pad + "}", {"username"});
  EXPECT_EQ(list.text("username"), std::nullopt);
  EXPECT_EQ(list.error(), "username: expected a string, found a list");
  EXPECT_EQ(list.value().dump(), R"({"username":[]})");
}

}  // namespace
}  // namespace qb
