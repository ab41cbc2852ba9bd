/*
 * Checks that BodyReader's getters report every fault of a body's members in one wording. Each
 * fault is prefixed by the member's name, by a list index such as path[1], or by a label given to
 * a reader built on a single json value. Integer faults must also match, word for word, the
 * runtime_error that jsonread::readInt throws for the same parsed member. Each case runs its reads
 * on a fresh reader and then compares error(), where an empty string means no fault.
 */
#include "core/http/body.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/jsonread.hpp"

namespace qb {
namespace {

// One wording for every fault of a body's members, whichever getter meets it.
TEST(BodyReader, NamesTypeFaultsInOneWording) {
  // read performs one or more getter calls on the reader; error is what error() must hold
  // afterwards, and empty means no fault.
  struct Case {
    const char* body;
    std::function<void(BodyReader&)> read;
    std::string error;
  };
  // Each maker turns a field name into an action that discards the getter's result, so only the
  // fault left on the reader is compared.
  auto text = [](const char* f) { return [f](BodyReader& b) { (void)b.text(f); }; };
  auto integer = [](const char* f) { return [f](BodyReader& b) { (void)b.integer(f); }; };
  auto boolean = [](const char* f) { return [f](BodyReader& b) { (void)b.boolean(f); }; };
  auto texts = [](const char* f) { return [f](BodyReader& b) { (void)b.texts(f); }; };
  const Case cases[] = {
      {"", text("a"), "empty body"},
      {"[1]", text("a"), "expected an object, found a list"},
      {R"("x")", text("a"), "expected an object, found a string"},
      {R"({"a": 5})", text("a"), "a: expected a string, found an integer"},
      {R"({"A": true})", text("a"), "a: expected a string, found a boolean"},
      {R"({"a": "5"})", integer("a"), "a: expected an integer, found a string"},
      {R"({"a": 1.5})", integer("a"), "a: expected an integer, found a fraction"},
      {R"({"a": 18446744073709551615})", integer("a"), "a: expected an integer, found a number out of range"},
      {R"({"a": 1})", boolean("a"), "a: expected a boolean, found an integer"},
      {R"({"a": {}})", boolean("a"), "a: expected a boolean, found an object"},
      {R"({"path": "x"})", texts("path"), "path: expected a list, found a string"},
      {R"({"path": ["x", 2]})", texts("path"), "path[1]: expected a string, found an integer"},
      {R"({"a": null, "path": [null, "x"]})",
       [](BodyReader& b) {
         (void)b.text("a");
         (void)b.texts("path");
       },
       ""},
  };
  for (const Case& c : cases) {
    // A fresh reader per case keeps one case's fault from leaking into the next.
    BodyReader b(c.body);
    c.read(b);
    EXPECT_EQ(b.error(), c.error) << c.body;
  }
}

// A request body and a stored record name what they found in place of an
// integer in the same words.
TEST(BodyReader, IntegerFaultsSayWhatWasFound) {
  struct Case {
    const char* value;
    std::string found;  // empty: read as an integer
  };
  // Both int64 bounds read. 1e-3 is a fraction, 1e2 and 100.0 are whole but spelled with an
  // exponent or point, and 1e20 and values past either bound are out of range.
  const Case cases[] = {
      {"-9223372036854775808", ""},
      {"9223372036854775807", ""},
      {"1.5", "a fraction"},
      {"-0.25", "a fraction"},
      {"1e-3", "a fraction"},
      {"1e2", "a number with an exponent or a decimal point"},
      {"100.0", "a number with an exponent or a decimal point"},
      {"-1E+2", "a number with an exponent or a decimal point"},
      {"9223372036854775808", "a number out of range"},
      {"18446744073709551615", "a number out of range"},
      {"99999999999999999999", "a number out of range"},
      {"-9223372036854775809", "a number out of range"},
      {"1e20", "a number out of range"},
      {"\"5\"", "a string"},
      {"true", "a boolean"},
      {"[1]", "a list"},
      {"{}", "an object"},
  };
  for (const Case& c : cases) {
    // The value sits in a member named index, so every expected fault starts with "index: ".
    const std::string body = std::string(R"({"index": )") + c.value + "}";
    const std::string want = c.found.empty() ? "" : "index: expected an integer, found " + c.found;
    BodyReader b(body);
    auto got = b.integer("index");
    EXPECT_EQ(b.error(), want) << body;
    // The getter yields a value exactly when it leaves no fault.
    EXPECT_EQ(got.has_value(), c.found.empty()) << body;

    // stored stays empty unless readInt throws, so a clean read is expected in both readers for
    // the same cases.
    std::string stored;
    int64_t out = 0;
    try {
      jsonread::readInt(json::parse(body)["index"], "index", out);
    } catch (const std::runtime_error& e) {
      stored = e.what();
    }
    EXPECT_EQ(stored, want) << body;
  }
}

TEST(BodyReader, ReadsListsAndTheirElements) {
  // texts("path") reads the lowercase member and never touches PATH, so its integer leaves no
  // fault; a null element reads as an empty string.
  BodyReader b(R"({"path": [null, "set", "x"], "PATH": 3})");
  auto path = b.texts("path");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (std::vector<std::string>{"", "set", "x"}));
  EXPECT_TRUE(b.ok()) << b.error();

  struct Case {
    const char* body;
    std::string error;
    size_t size;
  };
  // readJSONListBody refuses an empty body, reads null as an empty list, and refuses an object.
  for (const Case& c : {Case{"", "empty body", 0}, Case{"null", "", 0}, Case{R"([{"op": "set"}, null])", "", 2},
                        Case{R"({"op": "set"})", "expected a list, found an object", 0}}) {
    auto list = readJSONListBody(c.body);
    EXPECT_EQ(list.ok() ? std::string() : list.error(), c.error) << c.body;
    if (list) {
      EXPECT_EQ(list->size(), c.size) << c.body;
    }
  }

  // An element read on its own says where it sits.
  BodyReader item(json("x"), std::string("op 2"));
  // A label given with a json value prefixes the reader's faults, and a wrong kind is found at
  // construction, before any getter runs.
  EXPECT_EQ(item.error(), "op 2: expected an object, found a string");
  BodyReader field(json{{"op", 7}}, std::string("op 0"));
  (void)field.text("op");
  // A field fault nests under the label: label, then field, then the fault.
  EXPECT_EQ(field.error(), "op 0: op: expected a string, found an integer");
}

}  // namespace
}  // namespace qb
