/*
 * Tests text helpers and the formats built on them: quote's escaping, trimming of Unicode white
 * space, duration parsing and formatting, the compact and indented JSON writers, and the logger's
 * record line and level names.
 */
#include <gtest/gtest.h>

#include "core/base/duration.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

using namespace qb;

TEST(Quote, EscapesLikeTheMessagesShowThem) {
  struct Case {
    std::string in, want;
  };
  // Printable text stays as is and valid multi-byte UTF-8 passes unchanged. Quotes and tabs get
  // backslash escapes, while other control bytes and invalid bytes become \x escapes.
  for (const auto& c : std::vector<Case>{
           {"apply", "\"apply\""},
           {"a\"b", "\"a\\\"b\""},
           {"tab\there", "\"tab\\there\""},
           {"\x01", "\"\\x01\""},
           {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
           {"bad\xff", "\"bad\\xff\""},
           {"", "\"\""},
       }) {
    EXPECT_EQ(quote(c.in), c.want) << c.in;
  }
}

// Unicode white space is trimmed as names and labels need it: every
// character the platform's unicode.IsSpace names, on valid UTF-8 only.
TEST(TrimUnicodeSpace, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  // Only whole, valid characters at either end are trimmed; white space inside and bytes that do
  // not decode stay.
  for (const auto& c : std::vector<Case>{
           {"bob", "bob"},
           {"", ""},
           {" \t\n\v\f\r", ""},
           {"\u0085bob\u0085", "bob"},
           {"\u00a0bob\u00a0", "bob"},
           {"\u1680bob\u2000", "bob"},
           {"\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200abob", "bob"},
           {"bob\u2028\u2029\u202f\u205f\u3000", "bob"},
           {"\u00a0b o\u00a0b\u3000", "b o\u00a0b"},  // only the ends
           {"\u200bbob", "\u200bbob"},                // zero-width space is not white space
           {"\u180ebob", "\u180ebob"},                // nor the Mongolian vowel separator
           {"\u00adbob", "\u00adbob"},                // nor a soft hyphen
           {"\xc2 bob \xa0", "\xc2 bob \xa0"},        // the halves of U+00A0 apart: not valid UTF-8
           {"\xe3\x80 bob", "\xe3\x80 bob"},          // a cut U+3000
       }) {
    EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << quote(c.in);
    // blankText holds exactly when trimming leaves nothing.
    EXPECT_EQ(blankText(c.in), c.want.empty()) << quote(c.in);
  }
}

TEST(Duration, ParsesAndFormats) {
  // Units may combine and carry fractions, for example "1.5h" is 90 minutes.
  EXPECT_EQ(parseDuration("60s"), std::chrono::seconds(60));
  EXPECT_EQ(parseDuration("1m30s"), std::chrono::seconds(90));
  EXPECT_EQ(parseDuration("500ms"), std::chrono::milliseconds(500));
  EXPECT_EQ(parseDuration("1.5h"), std::chrono::minutes(90));
  EXPECT_EQ(parseDuration("0"), Duration(0));
  // A bare number needs a unit; only "0" stands without one.
  EXPECT_FALSE(parseDuration("60"));
  EXPECT_FALSE(parseDuration("s"));
  EXPECT_FALSE(parseDuration(""));
  EXPECT_FALSE(parseDuration("5x"));
  // Larger units keep their smaller zero parts, for example one hour is "1h0m0s". Durations under
  // a second use ms, and a fraction of a second shows as a decimal.
  EXPECT_EQ(formatDuration(std::chrono::seconds(60)), "1m0s");
  EXPECT_EQ(formatDuration(std::chrono::seconds(3)), "3s");
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(500)), "500ms");
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDuration(std::chrono::hours(1)), "1h0m0s");
  EXPECT_EQ(formatDuration(Duration(0)), "0s");
}

TEST(JSON, WireForm) {
  json v = {{"b", "<b>&"}, {"a", 1500.0}, {"c", 0.25}, {"d", 1e21}, {"e", 1e-7}, {"f", "\xE2\x80\xA8"}};
  EXPECT_EQ(toJSON(v),
            "{\"a\":1500,\"b\":\"\\u003cb\\u003e\\u0026\",\"c\":0.25,\"d\":1e+21,\"e\":1e-7,\"f\":\"\\u2028\"}");
  // ordered_json keeps insertion order, so the indented output lists z, y, x.
  ordered_json o;
  o["z"] = json::array();
  o["y"] = json::object();
  o["x"] = {1, 2};
  EXPECT_EQ(toJSONIndent(o), "{\n  \"z\": [],\n  \"y\": {},\n  \"x\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(toJSON(json("bad\xff")), "\"bad\\ufffd\"");
}

TEST(Log, RecordForm) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  setenv("TZ", "UTC", 1);
  // tzset makes the UTC setting take effect, so the time field does not depend on the machine's
  // zone.
  tzset();
  std::string line =
      log::Logger::format(t, log::Level::Warn, "secret file is missing; continuing without it",
                          {{"flag", "admin-token-file"}, {"path", "/tmp/a b"}, {"n", 3}, {"ok", true}, {"empty", ""}});
  // Values with spaces, quotes or nothing in them are quoted; numbers, booleans and plain words
  // are bare.
  EXPECT_EQ(line,
            "time=2023-11-14T22:13:20.123Z level=WARN msg=\"secret file is missing; continuing without it\" "
            "flag=admin-token-file path=\"/tmp/a b\" n=3 ok=true empty=\"\"\n");
  EXPECT_EQ(log::parseLevel("WARN"), log::Level::Warn);
  // Names are matched exactly: unknown or lower-case names fall back to Info. A level above INFO
  // is named as an offset, as in "INFO+2".
  EXPECT_EQ(log::parseLevel("verbose"), log::Level::Info);
  EXPECT_EQ(log::parseLevel("warning"), log::Level::Info);
  EXPECT_EQ(log::levelName(log::parseLevel("info+2")), "INFO+2");
}
