#include "core/vyos/client.hpp"

#include <curl/curl.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/base/blocking.hpp"
#include "core/base/curl_setup.hpp"
#include "core/base/memory.hpp"
#include "core/metrics.hpp"
#include "core/options.hpp"
#include "core/vyos/reads.hpp"
#include "core/base/text.hpp"
#include "core/base/thread_annotations.hpp"

namespace qb {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

namespace {

// ---- text helpers -------------------------------------------------------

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

// ---- encoding -----------------------------------------------------------

// The first number that JSON cannot carry, as its error names it.
template <class J>
std::optional<std::string> unsupportedValue(const J& v) {
  if (v.is_number_float()) {
    double d = v.template get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return std::nullopt;
  }
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (auto bad = unsupportedValue(e)) return bad;
    }
  }
  return std::nullopt;
}

template <class J>
std::optional<std::string> marshal(const J& v, std::string& out) {
  if (auto bad = unsupportedValue(v)) return "json: unsupported value: " + *bad;
  out = toJSON(v);
  return std::nullopt;
}

// The object with its members in ascending key order; member values keep
// whatever order they were built with.
ordered_json sortedMembers(const ordered_json& object) {
  std::vector<std::pair<std::string, const ordered_json*>> members;
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : members) out[k] = *v;
  return out;
}

json pathJSON(const std::vector<std::string>& path) {
  json p = json::array();
  for (const auto& w : path) p.push_back(w);
  return p;
}

// ---- call counting ------------------------------------------------------

// Every router call is counted, failed unless its outcome is Succeeded.
// Answers served from the read cache make no call and count nothing.
VyOSResult counted(VyOSResult r) {
  metrics().recordVyOS(!r.succeeded());
  return r;
}

}  // namespace

// ---- decoding -----------------------------------------------------------

namespace {

// Answers are read into a buffer that starts with this many blank bytes (JSON
// white space) and ends with kAnswerSlack bytes to spare: the slack lets
// simdjson read past the end, and the lead lets a long text be unescaped in
// place, its output always at least this far behind its input, a distance
// no unescaping step of simdjson writes past.
constexpr size_t kAnswerLead = 256;
constexpr size_t kAnswerSlack = simdjson::SIMDJSON_PADDING;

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

VyOSResult decodeAnswer(long status, std::string& buffer, size_t lead) {
  if (status < 400) {
    if (auto res = decodeTextEnvelope(buffer)) return VyOSResult::answer(std::move(*res));
  }
  return decodeVyOSTree(status, std::string_view(buffer).substr(std::min(lead, buffer.size())));
}

VyOSResult decodeVyOS(long status, std::string_view body) {
  std::string buffer;
  buffer.reserve(kAnswerLead + body.size() + kAnswerSlack);
  buffer.assign(kAnswerLead, ' ');
  buffer.append(body);
  return decodeAnswer(status, buffer, kAnswerLead);
}

VyOSResult decodeVyOSTree(long status, std::string_view body) {
  std::string text = validUTF8(body);
  if (status < 400) {
    Result<json> parsed = parseJSONBounded(text);
    if (!parsed.ok()) {
      return VyOSResult::failure(VyOSErrorKind::Unmarshal,
                                 fmt::format("unmarshal ({}): {}", firstChars(body, 200), parsed.error()));
    }
    json doc = std::move(parsed).value();
    auto typeError = [&](std::string_view what, const json& v, std::string_view want) {
      return VyOSResult::failure(VyOSErrorKind::Unmarshal,
                                 fmt::format("unmarshal ({}): cannot unmarshal {} into {} of type {}",
                                             firstChars(body, 200), jsonTypeName(v), what, want));
    };
    vyosResponse res;
    if (doc.is_null()) return VyOSResult::answer(std::move(res));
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
    return VyOSResult::answer(std::move(res));
  }

  Result<json> parsed = parseJSONBounded(text);
  json doc = parsed.ok() ? std::move(parsed).value() : json();  // an unreadable body leaves null
  int code = static_cast<int>(status);
  if (doc.is_object()) {
    if (auto it = doc.find("error"); it != doc.end() && it->is_string()) {
      return VyOSResult::failure(VyOSErrorKind::HTTPStatus,
                                 fmt::format("VyOS API answered HTTP {}: {}", code, it->get<std::string>()), code);
    }
    if (auto it = doc.find("detail"); it != doc.end() && !it->is_null()) {
      std::string detail;
      appendValueV(detail, *it);
      return VyOSResult::failure(VyOSErrorKind::HTTPStatus,
                                 fmt::format("VyOS API answered HTTP {}: {} (is `service https api rest` configured?)",
                                             code, detail),
                                 code);
    }
  }
  return VyOSResult::failure(VyOSErrorKind::HTTPStatus,
                             fmt::format("VyOS API answered HTTP {}: {}", code, firstChars(body, 200)), code);
}

// ---- transport ----------------------------------------------------------

// One transport per client: a pool of reusable easy handles (each with its
// own connection cache, which curl does not allow to share between threads
// working at once) and one share handle for the DNS cache and TLS sessions.
class VyOSClient::Transport {
 public:
  struct Exchange {
    CURLcode code = CURLE_OK;
    std::string error;  // curl's description of a failure
    long status = 0;
    bool headersDone = false;  // the final answer's header block was read
    // kAnswerLead blank bytes, then the answer's body (see decodeAnswer).
    std::string body;
    size_t limit = 0;       // the most body bytes kept
    bool tooLarge = false;  // the answer ran past limit and was cut off
    CURL* handle = nullptr;
    curl_off_t contentLength = -1;  // as the final answer's header announced it
  };

  Transport(const VyOSClientSettings& s) : caFile_(s.caFile), insecure_(s.insecureSkipVerify) {
    share_ = curl_share_init();
    if (!share_) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Transport() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  // reuse: whether the request may go over a pooled connection. curl sends a
  // request again on a fresh connection when a reused one dies before any
  // answer; that must only ever happen to reads.
  Exchange post(const std::string& url, const std::string& body, const char* contentType, Duration timeout, bool reuse,
                size_t limit) {
    Exchange ex;
    ex.limit = limit;
    ex.body.assign(kAnswerLead, ' ');
    CURL* h = acquire();
    ex.handle = h;
    if (!h) {
      ex.code = CURLE_FAILED_INIT;
      ex.error = "cannot make a request handle";
      return ex;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string ctype = std::string("Content-Type: ") + contentType;
    curl_slist* headers = curl_slist_append(nullptr, ctype.c_str());
    headers = curl_slist_append(headers, "Expect:");

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, reuse ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transport::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transport::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

    ex.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
    if (ex.code != CURLE_OK) ex.error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(ex.code);

    // Nothing of this request may linger in the pooled handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_slist_free_all(headers);
    release(h);
    return ex;
  }

 private:
  static constexpr size_t kMaxIdle = 16;

  CURL* acquire() {
    {
      MutexLock lk(poolMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    setupCurl(h, CurlSettings{.caFile = caFile_, .insecure = insecure_});  // the time-out is per request
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    return h;
  }

  // A handle whose request failed goes back too: curl drops a broken
  // connection by itself and the handle stays usable.
  void release(CURL* h) {
    {
      MutexLock lk(poolMu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (size * n > ex->limit - (ex->body.size() - kAnswerLead)) {
      // Returning less than given makes curl stop the transfer.
      ex->tooLarge = true;
      return 0;
    }
    ex->body.append(data, size * n);
    return size * n;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (hasPrefix(line, "HTTP/")) {
      ex->headersDone = false;
      auto f = fields(line);
      if (f.size() >= 2) ex->status = std::strtol(f[1].c_str(), nullptr, 10);
      ex->contentLength = -1;
    } else if (line == "\r\n" || line == "\n") {
      if (ex->status >= 200) {
        ex->headersDone = true;
        reserveBody(*ex);
      }
    } else if (line.size() > 15 && toLower(line.substr(0, 15)) == "content-length:") {
      curl_off_t v = -1;
      auto value = trimSpace(line.substr(15));
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      ex->contentLength = ec == std::errc() && p == value.data() + value.size() ? v : -1;
    }
    return size * n;
  }

  // A large answer arrives in one buffer of its announced size (bounded by
  // the answer limit), with the slack its decoder needs, rather than through
  // a series of doublings and copies.
  static void reserveBody(Exchange& ex) {
    curl_off_t length = -1;
    if (ex.handle && curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    if (length < 0) length = ex.contentLength;
    if (length <= 0) return;
    size_t want = std::min(static_cast<size_t>(length), ex.limit);
    ex.body.reserve(kAnswerLead + want + kAnswerSlack);
    // Before the first byte lands: a table of a million routes is some 75 MB.
    adviseHugePages(ex.body.data(), ex.body.capacity());
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Transport*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Transport*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  // Plain mutexes: they guard libcurl's shared data, locked and unlocked
  // from its callbacks above, out of the analysis' sight.
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_ = nullptr;
  std::string caFile_;
  bool insecure_;
  Mutex poolMu_;
  std::vector<CURL*> idle_ QB_GUARDED_BY(poolMu_);
};

// ---- client -------------------------------------------------------------

VyOSClient::VyOSClient(std::string baseURL, std::string apiKey, VyOSClientSettings settings)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      settings_(std::move(settings)),
      cache_(settings_.now, settings_.cacheBytes) {
  curlGlobalInit();
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  transport_ = std::make_unique<Transport>(settings_);
}

VyOSClient::~VyOSClient() { cache_.waitForRefreshes(); }

std::shared_ptr<VyOSClient> newVyosClient(std::string baseURL, std::string apiKey, VyOSClientSettings settings) {
  return std::make_shared<VyOSClient>(std::move(baseURL), std::move(apiKey), std::move(settings));
}

VyOSClass VyOSClient::clientFor(std::string_view endpoint) {
  if (endpoint == "/image" || endpoint == "/reboot" || endpoint == "/poweroff" || endpoint == "/traceroute" ||
      endpoint == "/container-image")
    return VyOSClass::Slow;
  if (endpoint == "/configure" || endpoint == "/config-file") return VyOSClass::Write;
  return VyOSClass::Read;
}

Duration VyOSClient::timeoutFor(std::string_view endpoint) const {
  switch (clientFor(endpoint)) {
    case VyOSClass::Slow: return settings_.slowTimeout;
    case VyOSClass::Write: return settings_.writeTimeout;
    case VyOSClass::Read: break;
  }
  return settings_.readTimeout;
}

VyOSResult VyOSClient::post(std::string_view endpoint, const ordered_json& payload) {
  return postAny(endpoint, payload);
}
VyOSResult VyOSClient::post(std::string_view endpoint, const json& payload) { return postAny(endpoint, payload); }

template <class J>
VyOSResult VyOSClient::postAny(std::string_view endpoint, const J& payload) {
  std::string data;
  if (auto err = marshal(payload, data)) {
    return counted(VyOSResult::failure(VyOSErrorKind::Marshal, "marshal: " + *err));
  }
  std::string body = "data=" + queryEscape(data) + "&key=" + queryEscape(apiKey_);
  return counted(send(endpoint, body, "application/x-www-form-urlencoded"));
}

VyOSResult VyOSClient::postJSON(std::string_view endpoint, const ordered_json& object) {
  if (!object.is_object() && !object.is_null()) {
    return counted(VyOSResult::failure(VyOSErrorKind::Marshal, fmt::format("marshal: json: cannot send {} as an object",
                                                                           jsonTypeName(json(object)))));
  }
  ordered_json withKey = object.is_null() ? ordered_json::object() : object;
  withKey["key"] = apiKey_;
  std::string body;
  if (auto err = marshal(sortedMembers(withKey), body)) {
    return counted(VyOSResult::failure(VyOSErrorKind::Marshal, "marshal: " + *err));
  }
  return counted(send(endpoint, body, "application/json"));
}

VyOSResult VyOSClient::send(std::string_view endpoint, const std::string& body, const char* contentType) {
  mayBlock();
  std::string url = baseURL_ + std::string(endpoint);

  // Check the address first, so that an unusable base URL fails before any
  // connection attempt.
  CURLU* u = curl_url();
  if (!u) return VyOSResult::failure(VyOSErrorKind::NewRequest, "new request: out of memory");
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (uc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    return VyOSResult::failure(VyOSErrorKind::NewRequest, fmt::format("new request: {}", curl_url_strerror(uc)));
  }
  scheme = toLower(scheme);
  if (scheme != "http" && scheme != "https") {
    return VyOSResult::failure(VyOSErrorKind::Transport,
                               fmt::format("POST {}: unsupported protocol scheme {}", endpoint, quote(scheme)));
  }

  // Only the two read endpoints may travel over a kept connection: anything
  // else may change the router and must never be sent twice.
  bool reuse = endpoint == "/retrieve" || endpoint == "/show";
  Transport::Exchange ex = transport_->post(url, body, contentType, timeoutFor(endpoint), reuse,
                                            settings_.maxAnswerBytes);
  if (ex.tooLarge) {
    return VyOSResult::failure(VyOSErrorKind::ReadBody,
                               fmt::format("read body: the router's answer is larger than {} MiB",
                                           settings_.maxAnswerBytes >> 20));
  }
  if (ex.code != CURLE_OK) {
    // curl's texts name at most the host; keep the full address out anyway.
    std::string cause = ex.error;
    if (!baseURL_.empty() && cause.find(baseURL_) != std::string::npos) cause = curl_easy_strerror(ex.code);
    if (ex.headersDone) return VyOSResult::failure(VyOSErrorKind::ReadBody, "read body: " + cause);
    return VyOSResult::failure(VyOSErrorKind::Transport, fmt::format("POST {}: {}", endpoint, cause));
  }
  return decodeAnswer(ex.status, ex.body, kAnswerLead);
}

// ---- operations ---------------------------------------------------------

VyOSResult VyOSClient::ShowConfig(const Path& path) {
  expireConfirmWindow();
  return cache_.get(cacheKey(kKindConfig, path), kConfigLifetime, [this, path] {
    return post("/retrieve", json{{"op", "showConfig"}, {"path", pathJSON(path)}});
  });
}

VyOSResult VyOSClient::ShowConfigRaw(const Path& path) {
  expireConfirmWindow();
  return cache_.get(cacheKey(kKindRaw, path), kConfigLifetime, [this, path] {
    return post("/retrieve", json{{"configFormat", "raw"}, {"op", "showConfig"}, {"path", pathJSON(path)}});
  });
}

VyOSResult VyOSClient::fetchCommands(const Path& path) {
  VyOSResult r = post("/show", json{{"op", "show"}, {"path", json::array({"configuration", "commands"})}});
  if (!r.succeeded()) return r;
  std::string text = r.res->Data.is_string() ? r.res->Data.get<std::string>() : std::string();
  vyosResponse filtered;
  filtered.Success = true;
  filtered.Data = filterSetCommands(text, path);
  return VyOSResult::answer(std::move(filtered));
}

VyOSResult VyOSClient::ShowConfigCommands(const Path& path) {
  expireConfirmWindow();
  return cache_.get(cacheKey(kKindCommands, path), kConfigLifetime, [this, path] { return fetchCommands(path); });
}

VyOSResult VyOSClient::ShowConfigUncached(const Path& path) {
  expireConfirmWindow();
  // An answer read while a configuration write went through may predate the
  // write: it is stored only when no invalidation happened meanwhile.
  uint64_t gen = cache_.generation();
  VyOSResult r = post("/retrieve", json{{"op", "showConfig"}, {"path", pathJSON(path)}});
  if (r.outcome() != VyOSOutcome::NoAnswer) cache_.putIfCurrent(cacheKey(kKindConfig, path), *r.res, gen);
  return r;
}

VyOSResult VyOSClient::Show(const Path& path) { return ShowShared(path).copy(); }

SharedResult VyOSClient::ShowShared(const Path& path) {
  return cache_.getShared(cacheKey(kKindShow, path), kOpModeLifetime, [this, path] { return ShowUncached(path); });
}

VyOSResult VyOSClient::ShowUncached(const Path& path) {
  return post("/show", json{{"op", "show"}, {"path", pathJSON(path)}});
}

VyOSResult VyOSClient::Traceroute(const std::string& host) {
  return post("/traceroute", json{{"host", host}, {"op", "traceroute"}});
}

VyOSResult VyOSClient::Reboot() { return postJSON("/reboot", json{{"op", "reboot"}, {"path", json::array({"now"})}}); }

VyOSResult VyOSClient::Poweroff() {
  return postJSON("/poweroff", json{{"op", "poweroff"}, {"path", json::array({"now"})}});
}

VyOSResult VyOSClient::Image(const std::string& op, const std::string& url, const std::string& name) {
  json body{{"op", op}};
  if (!url.empty()) body["url"] = url;
  if (!name.empty()) body["name"] = name;
  VyOSResult r = postJSON("/image", body);
  if (op != "show" && !r.err) cache_.invalidate(kKindShow);
  return r;
}

VyOSResult VyOSClient::AddContainerImage(const std::string& reference) {
  return postJSON("/container-image", json{{"name", reference}, {"op", "add"}});
}

VyOSResult VyOSClient::DeleteContainerImage(const std::string& reference) {
  return postJSON("/container-image", json{{"name", reference}, {"op", "delete"}});
}

VyOSResult VyOSClient::Configure(const ordered_json& ops) {
  VyOSResult r = post("/configure", ops);
  invalidateConfig();
  return r;
}

VyOSResult VyOSClient::Configure(const json& ops) {
  VyOSResult r = post("/configure", ops);
  invalidateConfig();
  return r;
}

VyOSResult VyOSClient::ConfigureConfirm(const ordered_json& ops, int64_t minutes) {
  ordered_json body = ordered_json::object();
  body["commands"] = ops;
  body["confirm_time"] = minutes;
  VyOSResult r = postJSON("/configure", body);
  invalidateConfig();
  if (r.succeeded()) window_.opened(minutes, now());
  return r;
}

VyOSResult VyOSClient::Confirm() {
  VyOSResult r = postJSON("/configure", json{{"op", "confirm"}});
  if (r.succeeded()) window_.confirmed();
  return r;
}

readCache::Clock::time_point VyOSClient::now() const {
  return settings_.now ? settings_.now() : readCache::Clock::now();
}

void VyOSClient::expireConfirmWindow() {
  const auto t = now();
  // A read placed on an I/O thread found no roll-back due when it was
  // placed; one that falls due since drops the cache here (which never
  // blocks) and the read answers what its admission pinned.
  if (window_.rolledBack(t)) invalidateConfig();
}

VyOSResult VyOSClient::LoadConfig(const std::string& file) {
  VyOSResult r = postJSON("/config-file", json{{"file", file}, {"op", "load"}});
  invalidateConfig();
  return r;
}

VyOSResult VyOSClient::SaveConfig(const std::string& file) {
  json body{{"op", "save"}};
  if (!file.empty()) body["file"] = file;
  return postJSON("/config-file", body);
}

void VyOSClient::invalidateConfig() {
  cache_.invalidate(kKindConfig);
  cache_.invalidate(kKindCommands);
  cache_.invalidate(kKindRaw);
  configChanged().notify();
}

// ---- the managed router's client settings ----------------------------------

VyOSClientSettings routerClientSettings(const Options& o) {
  VyOSClientSettings s;
  s.caFile = o.apiCAFile;
  s.insecureSkipVerify = o.apiInsecureSkipVerify;
  return s;
}

}  // namespace qb
