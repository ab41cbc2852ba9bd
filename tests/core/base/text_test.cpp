#include <gtest/gtest.h>

#include <random>

#include "core/base/duration.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

using namespace qb;

TEST(Quote, EscapesLikeTheMessagesShowThem) {
  struct Case { std::string in, want; };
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

TEST(Duration, ParsesAndFormats) {
  EXPECT_EQ(parseDuration("60s"), std::chrono::seconds(60));
  EXPECT_EQ(parseDuration("1m30s"), std::chrono::seconds(90));
  EXPECT_EQ(parseDuration("500ms"), std::chrono::milliseconds(500));
  EXPECT_EQ(parseDuration("1.5h"), std::chrono::minutes(90));
  EXPECT_EQ(parseDuration("0"), Duration(0));
  EXPECT_FALSE(parseDuration("60"));
  EXPECT_FALSE(parseDuration("s"));
  EXPECT_FALSE(parseDuration(""));
  EXPECT_FALSE(parseDuration("5x"));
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
  ordered_json o;
  o["z"] = json::array();
  o["y"] = json::object();
  o["x"] = {1, 2};
  EXPECT_EQ(toJSONIndent(o), "{\n  \"z\": [],\n  \"y\": {},\n  \"x\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(toJSON(json("bad\xff")), "\"bad\\ufffd\"");
}

// The string writer one byte at a time, as it was before it wrote runs of
// plain bytes in one piece: the reference for the faster writer.
std::string jsonStringByteByByte(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) out += "\\ufffd";
    else if (r == 0x2028 || r == 0x2029) out += r == 0x2028 ? "\\u2028" : "\\u2029";
    else out.append(s.substr(i, len));
    i += len;
  }
  return out + "\"";
}

TEST(JSON, StringsWrittenInRunsMatchTheByteByByteWriter) {
  const std::vector<std::string> pieces = {"plain text ", "\"", "\\", "<", ">", "&", "\n", "\x01", "\x7f", "\xc3\xa9",
                                           "\xe2\x80\xa8", "\xe2\x80\xa9", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xe2\x80",
                                           "\xed\xa0\x80", "\xc0\xaf"};
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    for (size_t k = rng() % 12; k > 0; --k) s += pieces[rng() % pieces.size()];
    std::string got;
    appendJSONString(got, s);
    ASSERT_EQ(got, jsonStringByteByByte(s)) << s;
  }
}

TEST(Log, RecordForm) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  setenv("TZ", "UTC", 1);
  tzset();
  std::string line = log::Logger::format(t, log::Level::Warn, "secret file is missing; continuing without it",
                                         {{"flag", "admin-token-file"}, {"path", "/tmp/a b"}, {"n", 3},
                                          {"ok", true}, {"empty", ""}});
  EXPECT_EQ(line,
            "time=2023-11-14T22:13:20.123Z level=WARN msg=\"secret file is missing; continuing without it\" "
            "flag=admin-token-file path=\"/tmp/a b\" n=3 ok=true empty=\"\"\n");
  EXPECT_EQ(log::parseLevel("WARN"), log::Level::Warn);
  EXPECT_EQ(log::parseLevel("verbose"), log::Level::Info);
  EXPECT_EQ(log::parseLevel("warning"), log::Level::Info);
  EXPECT_EQ(log::levelName(log::parseLevel("info+2")), "INFO+2");
}
