/*
 * Tests the bounded JSON reader and the writers. parseJSONBounded refuses nesting past the limit
 * at the byte that crosses it, keeps the last of repeated members and reports reader faults by
 * line and column. toJSON and toJSONIndent write trees far deeper than the reader allows.
 * appendJSONString is compared with a byte-by-byte reference over random strings.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/base/text.hpp"

namespace qb {
namespace {

// Opening brackets then as many closing ones, for example nested(2) gives "[[]]".
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJSONBounded, NestingUpToTheLimitReadsAndDeeperIsRefused) {
  struct Case {
    std::string text;
    // The one-based byte of the opener that reaches one level past the limit, which the expected
    // message shows to be 512.
    size_t refusedAt;  // 0: read
  };
  std::string objects;
  // Objects nested exactly to the limit, innermost value 1: these must read like the bare arrays.
  for (size_t i = 0; i < kMaxJSONDepth; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(kMaxJSONDepth, '}');
  // For the prefixed case, the outer object is level 1 at byte 1, so the 512 brackets after the
  // five-byte prefix reach level 513 at byte 5 + 512 = 517.
  const Case cases[] = {
      {nested(kMaxJSONDepth), 0},
      {objects, 0},
      {nested(kMaxJSONDepth + 1), 513},
      {"{\"a\":" + nested(kMaxJSONDepth) + "}", 517},
      // Sixteen megabytes of openers are refused at the first one too many.
      {std::string(16 << 20, '['), 513},
  };
  for (const auto& c : cases) {
    Result<json> out = parseJSONBounded(c.text);
    if (c.refusedAt == 0) {
      EXPECT_TRUE(out.ok()) << c.text.substr(0, 40) << ": " << out.error();
    } else {
      ASSERT_FALSE(out.ok()) << c.text.substr(0, 40);
      // The whole message is fixed, so its wording and the one-based byte are both part of what
      // callers see.
      EXPECT_EQ(out.error(), "nesting deeper than 512 levels at byte " + std::to_string(c.refusedAt));
    }
  }
}

TEST(ParseJSONBounded, TheLastOfARepeatedMemberWins) {
  Result<json> out = parseJSONBounded(R"({"index": 1, "b": [1], "index": [2, {"x": 1, "x": 2}]})");
  ASSERT_TRUE(out.ok());
  // The later "index" replaces the earlier one, and the inner repeated "x" keeps 2; "b" is
  // untouched.
  EXPECT_EQ(*out, json::parse(R"({"b": [1], "index": [2, {"x": 2}]})"));
}

TEST(ParseJSONBounded, ManyDistinctMembersKeepSortedKeys) {
  std::string text = "{";
  // Members "k0" to "k199999" with their own numbers as values, joined by commas.
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  Result<json> out = parseJSONBounded(text);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 200000u);
  EXPECT_EQ((*out)["k199999"], 199999);
  // Keys sort as text, so "k0" comes first and "k1", "k10" and the rest follow.
  EXPECT_EQ(out->begin().key(), "k0");
}

TEST(ParseJSONBounded, FaultsAreTheReadersDescription) {
  struct Case {
    const char* text;
    const char* starts;
  };
  const Case cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value"},
      {"[1,2,", "parse error at line 1, column 6: syntax error while parsing value"},
      {"{\"a\" 1}", "parse error at line 1, column 6: syntax error while parsing object separator"},
      {"[1] x", "parse error at line 1, column 5: syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    Result<json> out = parseJSONBounded(c.text);
    ASSERT_FALSE(out.ok()) << c.text;
    // Only the start is compared, so detail after the reader's description may vary.
    EXPECT_TRUE(out.error().starts_with(c.starts)) << c.text << ": " << out.error();
  }
  // White space around a lone null is allowed, and the result is a null value, not an error.
  Result<json> null = parseJSONBounded(" null ");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->is_null());
  Result<json> list = parseJSONBounded("[1, -2, 3.5, \"x\", true, {}]");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, json::parse("[1, -2, 3.5, \"x\", true, {}]"));
}

TEST(JSONWriter, DeepTreesAreWrittenWithoutRecursion) {
  // Built by hand: deeper than any reader lets through.
  constexpr size_t kDepth = 100000;
  json root = json::array();
  json* at = &root;
  for (size_t i = 0; i < kDepth; ++i) {
    at->push_back(json::object());
    at = &at->back()["k"];
    *at = json::array();
  }
  // Each level writes [{"k": (6 bytes) and later }] (2 bytes), and the innermost empty array adds
  // "[]", hence 8 × kDepth + 2.
  std::string text = toJSON(root);
  EXPECT_EQ(text.size(), 8 * kDepth + 2);
  EXPECT_TRUE(text.starts_with("[{\"k\":[{\"k\":["));
  EXPECT_EQ(toJSONIndent(json::parse(R"({"a": [1, {}], "b": {"c": []}})")),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": []\n  }\n}");
}

// The string writer one byte at a time, as it was before it wrote runs of
// plain bytes in one piece: the reference for the faster writer.
std::string jsonStringByteByByte(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // ASCII bytes go one at a time; any byte from 0x80 up starts a multi-byte decode below.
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
    // A replacement character with length 1 marks a byte that starts no valid sequence, as opposed
    // to a real encoded U+FFFD of three bytes. It is written as the escape, never copied raw.
    if (r == 0xFFFD && len == 1) out += "\\ufffd";
    else if (r == 0x2028 || r == 0x2029) out += r == 0x2028 ? "\\u2028" : "\\u2029";
    else out.append(s.substr(i, len));
    i += len;
  }
  return out + "\"";
}

TEST(JSON, StringsWrittenInRunsMatchTheByteByByteWriter) {
  const std::vector<std::string> pieces = {"plain text ",
                                           "\"",
                                           "\\",
                                           "<",
                                           ">",
                                           "&",
                                           "\n",
                                           "\x01",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xf0\x9f\x98\x80",
                                           "\xff",
                                           "\xc3",
                                           "\xe2\x80",
                                           "\xed\xa0\x80",
                                           "\xc0\xaf"};
  // A fixed seed makes every failing string repeat from run to run.
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    // Between 0 and 11 pieces per string, so the empty string is covered too.
    for (size_t k = rng() % 12; k > 0; --k) s += pieces[rng() % pieces.size()];
    std::string got;
    appendJSONString(got, s);
    ASSERT_EQ(got, jsonStringByteByByte(s)) << s;
  }
}

}  // namespace
}  // namespace qb
