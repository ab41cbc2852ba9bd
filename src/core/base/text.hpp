// Small text helpers shared by every part of the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Quotes a text the way the agent's messages show "%q": double quotes, with
// backslash escapes for quotes, backslashes, control characters and bytes
// that are not valid UTF-8.
std::string quote(std::string_view s);

// Escapes the five characters that are special in HTML text and attributes.
std::string htmlEscape(std::string_view s);

// Trims ASCII white space (blank, \t, \n, \v, \f, \r) from both ends: for
// protocol texts. Names and labels that people type take trimUnicodeSpace.
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Equal when the texts differ only in the case of ASCII letters.
bool asciiEqualFold(std::string_view a, std::string_view b);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
// Splits at every occurrence of sep (an empty text gives one empty piece).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits at runs of white space; no empty pieces.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Decodes one UTF-8 sequence at s[i]; returns the code point (U+FFFD for an
// invalid sequence) and sets len to the bytes consumed (at least 1).
char32_t decodeRune(std::string_view s, size_t i, size_t& len);
void appendRune(std::string& out, char32_t r);
bool isPrintRune(char32_t r);
bool isSpaceRune(char32_t r);
// Whether the UTF-8 sequence at s[i] is Unicode white space (isSpaceRune);
// sets len to its bytes (at least 1), ASCII decided without decoding.
bool unicodeSpaceAt(std::string_view s, size_t i, size_t& len);
// Trims Unicode white space (isSpaceRune: the ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from
// both ends. Bytes that are not valid UTF-8 are not white space.
std::string_view trimUnicodeSpace(std::string_view s);
// True when the text is empty once trimUnicodeSpace has trimmed it: what a
// "blank" text means everywhere in the agent.
bool blankText(std::string_view s);
// True when the text holds a C0 control character or DEL.
bool hasControlChar(std::string_view s);

// URL escaping as the platform's URL package does it.
// Percent-decoding of a query component ("+" is a blank); nullopt on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s);
// Percent-decoding of a path ("+" stays); nullopt on a bad escape.
std::optional<std::string> pathUnescape(std::string_view s);
// Escapes a query component ("a b" -> "a+b").
std::string queryEscape(std::string_view s);
// Escapes a path, keeping "/".
std::string pathEscape(std::string_view s);

}  // namespace qb
