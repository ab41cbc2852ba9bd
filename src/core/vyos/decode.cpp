// The decoders of decode.hpp: a fast one for the text envelopes of op-mode
// and raw configuration answers (simdjson, no tree), the general one that
// builds a tree of any answer, and the "%v" value formatting of the error
// texts.
#include "core/vyos/decode.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace qb {

static_assert(kAnswerSlack >= simdjson::SIMDJSON_PADDING, "the answer buffer's slack must cover simdjson's padding");

namespace {

// At most the first n characters of s, as "%.200s" prints it (characters,
// not bytes).
std::string_view firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t len;
    decodeRune(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

// Replaces every byte that does not belong to valid UTF-8 by U+FFFD, so that
// an answer holding such bytes in a text still decodes.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) out += "\xEF\xBF\xBD";
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// A float in the default form of "%v": the shortest digits that read back
// the same, with an exponent ("1e+06") when it is below -4 or at least 6.
std::string formatFloatV(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  auto e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    std::string out(s.substr(0, e));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  auto fx = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fx.ptr);
}

// A decoded JSON value in the default form of "%v": texts as they are,
// numbers as floats, lists as [a b], objects as map[k:v] with sorted keys.
void appendValueV(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary: out += "<nil>"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: out += formatFloatV(v.get<double>()); break;
    case json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendValueV(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        appendValueV(out, it.value());
      }
      out += ']';
      break;
    }
  }
}

// Whether every escape of a raw JSON text is one of the two-character ones
// (\n, \", ...): such a text always unescapes, to valid UTF-8 when the
// input is, so it may be unescaped where it lies.
bool onlyShortEscapes(std::string_view raw) {
  for (size_t i = raw.find('\\'); i != std::string_view::npos; i = raw.find('\\', i + 2)) {
    if (i + 1 >= raw.size()) return false;
    switch (raw[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      default: return false;
    }
  }
  return true;
}

// The envelope of an op-mode or raw configuration answer: an object with
// exactly the members "success" (a boolean or null), "error" (a text or null)
// and "data" (a text), each at most once. simdjson finds and unescapes the
// text without building a tree. Anything else (a configuration tree, a
// malformed answer, a member more) gives nullopt with the buffer unchanged,
// and the general decoder answers it with its own messages. On success the
// text has been moved out of the buffer.
std::optional<vyosResponse> decodeTextEnvelope(std::string& buffer) {
  if (buffer.capacity() < buffer.size() + kAnswerSlack) buffer.reserve(buffer.size() + kAnswerSlack);
  simdjson::ondemand::parser parser;
  if (parser.allocate(buffer.size(), kMaxJSONDepth) != simdjson::SUCCESS) return std::nullopt;
  simdjson::padded_string_view input(buffer.data(), buffer.size(), buffer.capacity());
  simdjson::ondemand::document doc;
  if (parser.iterate(input).get(doc) != simdjson::SUCCESS) return std::nullopt;
  simdjson::ondemand::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;

  vyosResponse res;
  bool seenSuccess = false, seenError = false, seenData = false;
  simdjson::ondemand::raw_json_string data;
  std::string_view dataToken;
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
    simdjson::ondemand::value value;
    if (field.value().get(value) != simdjson::SUCCESS) return std::nullopt;
    simdjson::ondemand::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS) return std::nullopt;
    if (key == "success" && !seenSuccess) {
      seenSuccess = true;
      if (type == simdjson::ondemand::json_type::null) {
        bool null = false;
        if (value.is_null().get(null) != simdjson::SUCCESS || !null) return std::nullopt;
      } else if (value.get_bool().get(res.Success) != simdjson::SUCCESS) {
        return std::nullopt;
      }
    } else if (key == "error" && !seenError) {
      seenError = true;
      if (type == simdjson::ondemand::json_type::null) {
        bool null = false;
        if (value.is_null().get(null) != simdjson::SUCCESS || !null) return std::nullopt;
      } else {
        std::string_view text;
        if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
        if (!simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
        res.Error = std::string(text);
      }
    } else if (key == "data" && !seenData && type == simdjson::ondemand::json_type::string) {
      seenData = true;
      dataToken = value.raw_json_token();
      if (value.get_raw_json_string().get(data) != simdjson::SUCCESS) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Nothing may follow the object.
  const char* end = nullptr;
  if (doc.current_location().get(end) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  if (!seenData) return std::nullopt;

  // The text, unescaped: in place at the front of the buffer when it lies
  // far enough behind and cannot fail, else into a buffer of its own. An
  // escaped code point might give a text that is not UTF-8 (a lone
  // surrogate), and a bad escape fails: such a text is written apart (and
  // checked), so that the general decoder can still have the buffer.
  const auto* in = reinterpret_cast<const uint8_t*>(dataToken.data()) + 1;
  const size_t behind = static_cast<size_t>(reinterpret_cast<const char*>(in) - buffer.data());
  if (behind >= kAnswerLead && onlyShortEscapes(dataToken)) {
    auto* out = reinterpret_cast<uint8_t*>(buffer.data());
    std::string_view text;
    if (parser.unescape(data, out).get(text) != simdjson::SUCCESS) return std::nullopt;
    buffer.resize(text.size());
    res.Data = std::move(buffer);
    buffer.clear();
    return res;
  }
  std::string text(dataToken.size() + kAnswerSlack, '\0');
  auto* out = reinterpret_cast<uint8_t*>(text.data());
  std::string_view unescaped;
  if (parser.unescape(data, out).get(unescaped) != simdjson::SUCCESS) return std::nullopt;
  if (!simdjson::validate_utf8(unescaped.data(), unescaped.size())) return std::nullopt;
  text.resize(unescaped.size());
  res.Data = std::move(text);
  return res;
}

}  // namespace

RouterReply<vyosResponse> decodeAnswer(long status, std::string& buffer, size_t lead) {
  if (status < 400) {
    if (auto res = decodeTextEnvelope(buffer)) return RouterReply<vyosResponse>::answer(std::move(*res));
  }
  return decodeVyOSTree(status, std::string_view(buffer).substr(std::min(lead, buffer.size())));
}

RouterReply<vyosResponse> decodeVyOS(long status, std::string_view body) {
  std::string buffer;
  buffer.reserve(kAnswerLead + body.size() + kAnswerSlack);
  buffer.assign(kAnswerLead, ' ');
  buffer.append(body);
  return decodeAnswer(status, buffer, kAnswerLead);
}

RouterReply<vyosResponse> decodeVyOSTree(long status, std::string_view body) {
  std::string text = validUTF8(body);
  if (status < 400) {
    Result<json> parsed = parseJSONBounded(text);
    if (!parsed.ok()) {
      return RouterReply<vyosResponse>::failure(VyOSErrorKind::Unmarshal,
                                                fmt::format("unmarshal ({}): {}", firstChars(body, 200),
                                                            parsed.error()));
    }
    json doc = std::move(parsed).value();
    auto typeError = [&](std::string_view what, const json& v, std::string_view want) {
      return RouterReply<vyosResponse>::failure(VyOSErrorKind::Unmarshal,
                                                fmt::format("unmarshal ({}): cannot unmarshal {} into {} of type {}",
                                                            firstChars(body, 200), jsonTypeName(v), what, want));
    };
    vyosResponse res;
    if (doc.is_null()) return RouterReply<vyosResponse>::answer(std::move(res));
    if (!doc.is_object()) return typeError("the answer envelope", doc, "object");
    if (auto it = doc.find("success"); it != doc.end() && !it->is_null()) {
      if (!it->is_boolean()) return typeError("field \"success\"", *it, "bool");
      res.Success = it->get<bool>();
    }
    if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return typeError("field \"error\"", *it, "string");
      res.Error = it->get<std::string>();
    }
    if (auto it = doc.find("data"); it != doc.end()) res.Data = std::move(*it);
    return RouterReply<vyosResponse>::answer(std::move(res));
  }

  Result<json> parsed = parseJSONBounded(text);
  json doc = parsed.ok() ? std::move(parsed).value() : json();  // an unreadable body leaves null
  int code = static_cast<int>(status);
  if (doc.is_object()) {
    if (auto it = doc.find("error"); it != doc.end() && it->is_string()) {
      return RouterReply<vyosResponse>::failure(
          VyOSErrorKind::HTTPStatus, fmt::format("VyOS API answered HTTP {}: {}", code, it->get<std::string>()), code);
    }
    if (auto it = doc.find("detail"); it != doc.end() && !it->is_null()) {
      std::string detail;
      appendValueV(detail, *it);
      return RouterReply<vyosResponse>::failure(
          VyOSErrorKind::HTTPStatus,
          fmt::format("VyOS API answered HTTP {}: {} (is `service https api rest` configured?)", code, detail), code);
    }
  }
  return RouterReply<vyosResponse>::failure(VyOSErrorKind::HTTPStatus,
                                            fmt::format("VyOS API answered HTTP {}: {}", code, firstChars(body, 200)),
                                            code);
}

const char* jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace qb
