/*
 * Tests the VyOS REST client from answer decoding up to the wire, caching and TLS. The offline
 * tests use a client aimed at a closed loopback port, so a request that misses the cache fails in
 * transport. They seed cache entries directly, so the read helpers decode them without a request.
 * The wire tests start an in-process router double, inject faults (refusals, delays, dropped
 * connections, non-JSON and 500 answers) and inspect the requests it recorded. Single-response
 * servers cover raw HTTP cases such as cut bodies, chunking and redirects. The TLS tests share one
 * set of certificates, created once per suite.
 */
#include "core/vyos/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "core/metrics.hpp"
#include "core/vyos/decode.hpp"
#include "core/vyos/reads.hpp"
#include "agent/flags.hpp"
#include "core/options.hpp"
#include "core/agent_process.hpp"
#include "router_double/router_double.hpp"
#include "support/loopback.hpp"
#include "support/router.hpp"
#include "support/test_cert.hpp"

using namespace qb;
using namespace std::chrono_literals;

namespace {

// A loopback port that nothing listens on.
int closedPort() { return qbtest::freeLoopbackPort(); }

// Builds a successful envelope around the given data, as the router would send it. Tests store it
// in the cache so that read helpers find an answer without any request.
vyosResponse answerWith(json data) {
  vyosResponse r;
  r.Success = true;
  r.Data = std::move(data);
  return r;
}

// Default settings and a base URL on a port nothing listens on. Any call that misses the cache
// ends in a transport error, so tests using this client either seed the cache first or expect that
// error.
std::shared_ptr<VyOSClient> offlineClient() {
  return newVyosClient("http://127.0.0.1:" + std::to_string(closedPort()), "secret-key", VyOSClientSettings{});
}

}  // namespace

// Under status 400 the body is read as an envelope with success, data and error. A refusal
// (success false) still counts as an answer, so its outcome is not NoAnswer, yet ok() is false.
// Data may be text or a JSON tree.
TEST(DecodeVyOS, AnswersBelow400AreEnvelopes) {
  RouterReply<vyosResponse> ok = decodeVyOS(200, R"({"success": true, "data": "Version: 1.5\n", "error": null})");
  ASSERT_TRUE(ok.outcome() != VyOSOutcome::NoAnswer);
  EXPECT_TRUE(ok->Success);
  EXPECT_EQ(ok->Data, "Version: 1.5\n");
  EXPECT_FALSE(ok->Error);

  RouterReply<vyosResponse> refused =
      decodeVyOS(200, R"({"success": false, "error": "Containers not configured", "data": null})");
  ASSERT_TRUE(refused.outcome() != VyOSOutcome::NoAnswer);
  EXPECT_FALSE(refused->Success);
  EXPECT_EQ(refused->Error, std::optional<std::string>("Containers not configured"));
  EXPECT_TRUE(!refused.ok());

  RouterReply<vyosResponse> tree =
      decodeVyOS(200, R"({"success": true, "data": {"eth0": {"address": "dhcp"}}, "error": null})");
  ASSERT_TRUE(tree.outcome() != VyOSOutcome::NoAnswer);
  EXPECT_EQ(tree->Data["eth0"]["address"], "dhcp");

  // A byte that is not UTF-8 inside a text does not spoil the whole answer.
  RouterReply<vyosResponse> latin1 = decodeVyOS(200, "{\"success\": true, \"data\": \"caf\xe9\", \"error\": null}");
  ASSERT_TRUE(latin1.outcome() != VyOSOutcome::NoAnswer);
  // The single invalid byte becomes the three-byte UTF-8 replacement character, so the answer
  // decodes with "caf" plus that character instead of failing.
  EXPECT_EQ(latin1->Data, "caf\xEF\xBF\xBD");
}

// Each of these bodies fails as an envelope: HTML, success as text, error as a number, a top-level
// array and an empty body. Each gives an Unmarshal call error whose message quotes the body and
// then adds a non-empty decoder reason.
TEST(DecodeVyOS, UnreadableAnswersBelow400) {
  for (std::string body : {std::string("<html>oops</html>"), std::string(R"({"success": "yes"})"),
                           std::string(R"({"error": 42})"), std::string("[1,2]"), std::string()}) {
    RouterReply<vyosResponse> r = decodeVyOS(200, body);
    ASSERT_TRUE(r.callError()) << body;
    EXPECT_EQ(r.callError()->kind, VyOSErrorKind::Unmarshal);
    EXPECT_TRUE(r.callError()->message.starts_with("unmarshal (" + body + "): ")) << r.callError()->message;
    EXPECT_GT(r.callError()->message.size(), ("unmarshal (" + body + "): ").size()) << body;
  }
  // The quoted body is cut to 200 characters. With 300 'x' the message starts with "unmarshal ("
  // (11 chars), then 200 'x', then "):" (2 chars), so the first 213 chars equal want.
  std::string longBody(300, 'x');
  const std::string want = fmt::format("unmarshal ({}):", std::string(200, 'x'));
  EXPECT_EQ(decodeVyOS(200, longBody).callError()->message.substr(0, 213), want);
}

// The fast road for text answers gives exactly what the general decoder
// gives, for plain answers and for every odd one that it must hand over.
TEST(DecodeVyOS, TextAnswersDecodeAsTheGeneralDecoderDoes) {
  std::string longText;
  for (int i = 0; i < 20000; ++i) {
    longText += fmt::format("S>* 10.{}.{}.0/24 [1/0] via 192.0.2.1, eth0, weight 1, 01:02:03\\n", i / 256, i % 256);
    if (i % 1000 == 0) longText += "a \\\"quoted\\\" tab\\there\\\\ slash\\/ \\b\\f\\r\\n";
  }
  const std::vector<std::string> bodies = {
      R"({"success": true, "data": "Version: 1.5\n", "error": null})",
      R"({"data": "x", "success": false, "error": "refused"})",
      R"({"success": null, "data": "", "error": null})",
      "{\"success\": true, \"data\": \"" + longText + "\", \"error\": null}",
      R"({"success": true, "data": "caf\u00e9 \ud83d\ude00 \u0000", "error": null})",
      R"({"success": true, "data": "lone \udc00 surrogate", "error": null})",
      R"({"success": true, "data": "lone \ud800 high", "error": null})",
      R"({"success": true, "data": "bad \q escape", "error": null})",
      "{\"success\": true, \"data\": \"raw \x01 control\", \"error\": null}",
      "{\"success\": true, \"data\": \"caf\xe9\", \"error\": null}",
      R"({"success": true, "data": "x", "error": null} trailing)",
      R"({"success": true, "data": "x", "error": null}{})",
      R"({"success": true, "data": "x", "data": "y"})",
      R"({"success": true, "data": "x", "extra": [1, 2]})",
      R"({"success": "yes", "data": "x"})",
      R"({"success": tru, "data": "x"})",
      R"({"success": true, "data": "x", "error": 42})",
      R"({"succ\u0065ss": true, "data": "x"})",
      R"({"success": true, "data": "unterminated)",
      R"({"success": true, "data": {"eth0": {"address": "dhcp"}}, "error": null})",
      R"(  {"success": true, "data": "x"}  )",
      R"("just a text")",
      "null",
      "",
  };
  // Each body goes through both decoders. Outcome, value, whether there is a call error, and the
  // error text must all agree. Only the first 80 chars are shown on failure because the long-text
  // body runs to megabytes.
  for (const auto& body : bodies) {
    RouterReply<vyosResponse> fast = decodeVyOS(200, body);
    RouterReply<vyosResponse> tree = decodeVyOSTree(200, body);
    const std::string shown = body.substr(0, 80);
    EXPECT_EQ(fast.outcome(), tree.outcome()) << shown;
    EXPECT_EQ(fast.value(), tree.value()) << shown;
    ASSERT_EQ(fast.callError().has_value(), tree.callError().has_value()) << shown;
    if (fast.callError()) {
      EXPECT_EQ(fast.callError()->message, tree.callError()->message) << shown;
    }
  }
  // The long text really came through whole.
  RouterReply<vyosResponse> big = decodeVyOS(200, bodies[3]);
  ASSERT_TRUE(big.outcome() != VyOSOutcome::NoAnswer);
  // The length is checked against an independent json::parse of the same quoted text. A fast path
  // that stopped early or dropped escapes would give a shorter string.
  EXPECT_EQ(big->Data.get_ref<const std::string&>().size(),
            json::parse("\"" + longText + "\"").get<std::string>().size());
}

// At 400 and above the result is always an HTTPStatus error with a NoAnswer outcome and the status
// kept. An envelope error text is used as it is. A "detail" field is rendered (strings plainly,
// arrays in map[...] form, numbers as 404 or 1e+06, booleans as true) and gets the hint. A null
// detail or a non-JSON body falls back to the raw body.
TEST(DecodeVyOS, StatusErrorTexts) {
  struct Case {
    long status;
    std::string body, want;
  };
  // Appended only when the text came from a "detail" field: the envelope-error cases, the
  // null-detail case and the raw-body cases end without it.
  const std::string hint = " (is `service https api rest` configured?)";
  // 500 plain bytes: the message keeps only the first 200, with no hint.
  std::string plain(500, 'p');
  for (const auto& c : std::vector<Case>{
           {400, R"({"success": false, "error": "Configuration under specified path is empty\n", "data": null})",
            "VyOS API answered HTTP 400: Configuration under specified path is empty\n"},
           {401, R"({"success": false, "error": "Valid API key is required", "data": null})",
            "VyOS API answered HTTP 401: Valid API key is required"},
           {404, R"({"detail":"Not Found"})", "VyOS API answered HTTP 404: Not Found" + hint},
           {422, R"({"detail":[{"loc":["body","key"],"msg":"Field required","type":"missing"}]})",
            "VyOS API answered HTTP 422: [map[loc:[body key] msg:Field required type:missing]]" + hint},
           {400, R"({"detail": 404})", "VyOS API answered HTTP 400: 404" + hint},
           {400, R"({"detail": 1000000.0})", "VyOS API answered HTTP 400: 1e+06" + hint},
           {400, R"({"detail": true, "error": 7})", "VyOS API answered HTTP 400: true" + hint},
           {400, R"({"detail": null})", R"(VyOS API answered HTTP 400: {"detail": null})"},
           {502, plain, "VyOS API answered HTTP 502: " + plain.substr(0, 200)},
           {503, "<html>503 Service Temporarily Unavailable</html>",
            "VyOS API answered HTTP 503: <html>503 Service Temporarily Unavailable</html>"},
       }) {
    RouterReply<vyosResponse> r = decodeVyOS(c.status, c.body);
    ASSERT_TRUE(r.callError()) << c.body;
    EXPECT_EQ(r.outcome(), VyOSOutcome::NoAnswer);
    EXPECT_EQ(r.callError()->kind, VyOSErrorKind::HTTPStatus);
    EXPECT_EQ(r.callError()->status, c.status);
    EXPECT_EQ(r.callError()->message, c.want);
  }
  // "%.200s" counts characters, not bytes.
  std::string accents;
  // Each "\xC3\xA9" pair is one two-byte UTF-8 character, so 250 of them make 500 bytes. A
  // 200-character cut therefore keeps the first 400 bytes, not 200.
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(decodeVyOS(500, accents).callError()->message, "VyOS API answered HTTP 500: " + accents.substr(0, 400));
}

// Only "set" lines whose words start with every word of the path are kept. "set a bc" fails for
// path a b because matching is by whole word, and "set a" is shorter than the path. "delete" lines
// go, a trailing "\r" is trimmed, and kept lines are joined by "\n" with none at the end. An empty
// path keeps every set line, and no match gives "".
TEST(FilterSetCommands, KeepsThePathAndWhatLiesBelow) {
  std::string text = "set a b\r\nset a bc\nset a b c\ndelete a b\nset a";
  EXPECT_EQ(filterSetCommands(text, {"a", "b"}), "set a b\nset a b c");
  EXPECT_EQ(filterSetCommands(text, {}), "set a b\nset a bc\nset a b c\nset a");
  EXPECT_EQ(filterSetCommands(text, {"x"}), "");
  EXPECT_EQ(filterSetCommands("", {}), "");
}

// The endpoint alone picks the time-out class: image, power and traceroute calls are Slow,
// configuration writes and config-file operations are Write, and retrieval and show calls are
// Read.
TEST(ClientFor, EndpointsPickTheirTimeOutClass) {
  for (auto e : {"/image", "/reboot", "/poweroff", "/traceroute", "/container-image"})
    EXPECT_EQ(VyOSClient::clientFor(e), VyOSClass::Slow) << e;
  for (auto e : {"/configure", "/config-file"}) EXPECT_EQ(VyOSClient::clientFor(e), VyOSClass::Write) << e;
  for (auto e : {"/retrieve", "/show", "/info", "/configure-section"})
    EXPECT_EQ(VyOSClient::clientFor(e), VyOSClass::Read) << e;
}

// configTag reads the cached configuration at the path. When the answer holds exactly the path's
// last word ("name") and that maps to an object, it gives that object. An answer already keyed
// otherwise, or one holding more keys, comes back unchanged, as does "name" mapping to text. A
// text or array answer gives null.
TEST(ReadFunctions, ConfigTagUnwrapsATagNodeAnswer) {
  auto c = offlineClient();
  struct Case {
    std::vector<std::string> path;
    json answer, want;
  };
  json inner = {{"app", {{"image", "nginx"}}}};
  for (const auto& tc : std::vector<Case>{
           {{"container", "name"}, {{"name", inner}}, inner},
           {{"container", "name"}, inner, inner},
           {{"container", "name"},
            {{"name", inner}, {"other", json::object()}},
            {{"name", inner}, {"other", json::object()}}},
           {{"container", "name"}, {{"name", "text"}}, {{"name", "text"}}},
           {{"container", "name"}, "text", nullptr},
           {{"container", "name"}, json::array({"a"}), nullptr},
       }) {
    // Storing under the config key for the path makes configTag read this entry rather than reach
    // the closed port.
    c->cache().put(cacheKey(kKindConfig, tc.path), answerWith(tc.answer));
    EXPECT_EQ(configTag(*c, tc.path), tc.want) << tc.answer.dump();
  }
}

// showText gives the text data. A refused envelope becomes a Refused outcome with no call error,
// and the failure text is the router's error. Non-text data still counts as ok but gives "".
// configOf gives the data tree, or null when the router refused.
TEST(ReadFunctions, ShowTextAndConfigOfReadTheEnvelope) {
  auto c = offlineClient();
  c->cache().put(cacheKey(kKindShow, {"version"}), answerWith("Version: 1.5\n"));
  // A refused envelope: not successful, no data, and an error text that showText must pass on.
  c->cache().put(cacheKey(kKindShow, {"container"}), vyosResponse{false, nullptr, "Containers not configured"});
  c->cache().put(cacheKey(kKindShow, {"odd"}), answerWith(json::object()));

  RouterReply<std::string> v = showText(*c, {"version"});
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.value(), "Version: 1.5\n");
  RouterReply<std::string> refused = showText(*c, {"container"});
  EXPECT_EQ(refused.outcome(), VyOSOutcome::Refused);
  EXPECT_FALSE(refused.callError());
  EXPECT_EQ(refused.failureText(), "Containers not configured");
  RouterReply<std::string> odd = showText(*c, {"odd"});
  EXPECT_TRUE(odd.ok());
  EXPECT_EQ(odd.value(), "");

  c->cache().put(cacheKey(kKindConfig, {"system"}), answerWith({{"host-name", "vyos"}}));
  c->cache().put(cacheKey(kKindConfig, {"nat"}), vyosResponse{false, nullptr, "empty"});
  EXPECT_EQ(configOf(*c, {"system"}), json({{"host-name", "vyos"}}));
  EXPECT_TRUE(configOf(*c, {"nat"}).is_null());
}

TEST(VyOSClient, UnreachableRouterIsATransportErrorAndNotCached) {
  auto c = offlineClient();
  for (int i = 0; i < 2; ++i) {
    // Two attempts in a row: if the first failure were cached, the second would not reach the
    // network and the checks on it would differ.
    RouterReply<vyosResponse> r = c->ShowConfig({"interfaces"});
    ASSERT_TRUE(r.callError());
    EXPECT_EQ(r.callError()->kind, VyOSErrorKind::Transport);
    EXPECT_TRUE(r.callError()->message.starts_with("POST /retrieve: ")) << r.callError()->message;
    // The API key travels in the request, so its absence from the message shows the key is not
    // echoed into error texts.
    EXPECT_EQ(r.callError()->message.find("secret-key"), std::string::npos);
  }
  // Failures are never stored: the cache stays empty after both attempts.
  EXPECT_EQ(c->cache().size(), 0u);

  RouterReply<std::string> t = showText(*c, {"version"});
  ASSERT_TRUE(t.callError());
  // showText goes to /show, while ShowConfig went to /retrieve; the endpoint shows in the error
  // prefix.
  EXPECT_TRUE(t.callError()->message.starts_with("POST /show: ")) << t.callError()->message;
  // configOf turns a transport failure into null rather than an error value.
  EXPECT_TRUE(configOf(*c, {}).is_null());
}

// A write that failed in transport still clears every cached configuration kind (config, commands,
// raw) but keeps show entries, and it raises the client's configChanged signal. Several writes
// before a take coalesce into one pending signal.
TEST(VyOSClient, FailedWritesStillDropConfigurationAndWakeThePrimer) {
  auto c = offlineClient();
  auto other = offlineClient();
  auto fill = [&] {
    // Puts one empty entry under each of the four kinds for path x, so the count afterwards shows
    // which kinds survived.
    for (auto kind : {kKindConfig, kKindCommands, kKindRaw, kKindShow}) c->cache().put(cacheKey(kind, {"x"}), {});
  };
  fill();
  RouterReply<vyosResponse> r = c->Configure(json::array({{{"op", "set"}, {"path", {"system", "host-name", "r1"}}}}));
  EXPECT_TRUE(r.callError());
  // Only the show entry remains, so a configuration write leaves op-mode answers in place.
  EXPECT_EQ(c->cache().size(), 1u);
  EXPECT_TRUE(c->cache().contains(cacheKey(kKindShow, {"x"})));

  fill();
  c->LoadConfig("/config/config.boot").IgnoreError();
  EXPECT_EQ(c->cache().size(), 1u);
  // Two writes in a row leave one pending signal.
  EXPECT_TRUE(c->configChanged().take());
  EXPECT_FALSE(c->configChanged().take());
  // The signal is the client's own: another client's primer sleeps on.
  EXPECT_FALSE(other->configChanged().pending());

  // An image operation that failed in transport leaves op-mode entries alone.
  c->Image("set_default", "", "1.5-rolling").IgnoreError();
  // The image call failed without an answer, so the op-mode entry is still there; a later test
  // shows that a refused image answer does drop it.
  EXPECT_TRUE(c->cache().contains(cacheKey(kKindShow, {"x"})));
}

// A base URL with a scheme other than http or https fails when sent, and the message names the
// scheme after the method and endpoint. A URL that cannot be parsed at all (the IPv6 bracket is
// never closed) fails before sending, with the NewRequest kind.
TEST(VyOSClient, UnusableBaseURLs) {
  auto c = newVyosClient("ftp://127.0.0.1", "k", VyOSClientSettings{});
  RouterReply<vyosResponse> r = c->Show({"version"});
  ASSERT_TRUE(r.callError());
  EXPECT_EQ(r.callError()->message, "POST /show: unsupported protocol scheme \"ftp\"");

  auto bad = newVyosClient("http://[::1", "k", VyOSClientSettings{});
  RouterReply<vyosResponse> b = bad->Show({"version"});
  ASSERT_TRUE(b.callError());
  EXPECT_EQ(b.callError()->kind, VyOSErrorKind::NewRequest);
  EXPECT_TRUE(b.callError()->message.starts_with("new request: ")) << b.callError()->message;
}

// NaN has no JSON form, so encoding the payload fails with the Marshal kind and no request goes
// out. post takes the endpoint and payload directly.
TEST(VyOSClient, UnencodablePayloadIsAMarshalError) {
  auto c = offlineClient();
  RouterReply<vyosResponse> r = c->post("/configure", json::array({{{"op", "set"}, {"n", std::nan("")}}}));
  ASSERT_TRUE(r.callError());
  EXPECT_EQ(r.callError()->kind, VyOSErrorKind::Marshal);
  EXPECT_EQ(r.callError()->message, "marshal: json: unsupported value: NaN");
}

// Every trailing slash is stripped, not just one, so joining the base with an endpoint gives no
// double slash.
TEST(VyOSClient, BaseURLLosesTrailingSlashes) {
  EXPECT_EQ(newVyosClient("https://r1:8443///", "k", VyOSClientSettings{})->baseURL(), "https://r1:8443");
}

// ---- against the router double --------------------------------------------

namespace {

using qbtest::Fault;
using qbtest::FaultKind;
using qbtest::RouterDouble;
using qbtest::RouterDoubleOptions;

// Clearing fixtureDir starts the double with no loaded fixtures, so it knows only what each test
// sets.
std::unique_ptr<RouterDouble> startDouble(RouterDoubleOptions o = {}) {
  o.fixtureDir.clear();
  return qbtest::startRouterDouble(std::move(o));
}

// All three time-out classes at 5 s, so a stuck request fails the test quickly instead of hanging.
VyOSClientSettings quick() {
  VyOSClientSettings s;
  s.readTimeout = 5s;
  s.writeTimeout = 5s;
  s.slowTimeout = 5s;
  return s;
}

Fault fault(FaultKind kind, std::string endpoint, int times, int status = 0, std::string text = {}, int delayMs = 0) {
  Fault f;
  f.kind = kind;
  f.endpoint = std::move(endpoint);
  f.times = times;
  f.status = status;
  f.text = std::move(text);
  f.delayMs = delayMs;
  return f;
}

// With an empty endpoint this delay covers every endpoint, as the time-out test relies on for both
// /show and /config-file.
Fault delay(std::string endpoint, int times, int ms) {
  return fault(FaultKind::Delay, std::move(endpoint), times, 0, {}, ms);
}

// A missing data field gives a visible marker instead of an empty string, so the failure message
// shows what went wrong.
std::string formData(const qbtest::RecordedRequest& r) {
  auto it = r.form.find("data");
  return it == r.form.end() ? std::string("<no data field>") : it->second;
}

}  // namespace

// Every operation sends exactly one POST to its endpoint. Reads and plain Configure go
// form-encoded, with the JSON in "data" and the key as the last field. Power, image,
// container-image, confirmed configure, confirm and config-file operations send a JSON body with
// the key inside. JSON keys appear sorted, and empty image fields and an empty save file are left
// out. ShowConfigCommands asks for the whole configuration whatever the path.
TEST(VyOSClientWire, EveryOperationSendsItsBody) {
  auto d = startDouble();
  d->setShow({"version"}, "Version: 1.5\n");
  auto c = newVyosClient(d->url(), "test-key", quick());
  const json ops = json::array({{{"op", "set"}, {"path", {"system", "host-name", "r1"}}}});

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string endpoint;
    bool form;
    std::string body;  // form: the "data" field; JSON: the whole body
  };
  std::vector<Case> cases{
      {"ShowConfig empty path", [&] { c->ShowConfig().IgnoreError(); }, "/retrieve", true,
       R"({"op":"showConfig","path":[]})"},
      {"ShowConfigRaw", [&] { c->ShowConfigRaw({"system"}).IgnoreError(); }, "/retrieve", true,
       R"({"configFormat":"raw","op":"showConfig","path":["system"]})"},
      {"ShowConfigCommands", [&] { c->ShowConfigCommands({"system"}).IgnoreError(); }, "/show", true,
       R"({"op":"show","path":["configuration","commands"]})"},
      {"ShowConfigUncached", [&] { c->ShowConfigUncached({"nat"}).IgnoreError(); }, "/retrieve", true,
       R"({"op":"showConfig","path":["nat"]})"},
      {"Show", [&] { c->Show({"version"}).IgnoreError(); }, "/show", true, R"({"op":"show","path":["version"]})"},
      {"ShowUncached",
       [&] {
         c->ShowUncached({"ip", "route"}).IgnoreError();
       },
       "/show", true, R"({"op":"show","path":["ip","route"]})"},
      {"Traceroute", [&] { c->Traceroute("127.0.0.1").IgnoreError(); }, "/traceroute", true,
       R"({"host":"127.0.0.1","op":"traceroute"})"},
      {"Reboot", [&] { c->Reboot().IgnoreError(); }, "/reboot", false,
       R"({"key":"test-key","op":"reboot","path":["now"]})"},
      {"Poweroff", [&] { c->Poweroff().IgnoreError(); }, "/poweroff", false,
       R"({"key":"test-key","op":"poweroff","path":["now"]})"},
      {"Image set_default", [&] { c->Image("set_default", "", "1.5-rolling").IgnoreError(); }, "/image", false,
       R"({"key":"test-key","name":"1.5-rolling","op":"set_default"})"},
      {"Image add", [&] { c->Image("add", "http://127.0.0.1/x.iso", "").IgnoreError(); }, "/image", false,
       R"({"key":"test-key","op":"add","url":"http://127.0.0.1/x.iso"})"},
      {"AddContainerImage", [&] { c->AddContainerImage("nginx:1.27").IgnoreError(); }, "/container-image", false,
       R"({"key":"test-key","name":"nginx:1.27","op":"add"})"},
      {"DeleteContainerImage", [&] { c->DeleteContainerImage("nginx:1.27").IgnoreError(); }, "/container-image", false,
       R"({"key":"test-key","name":"nginx:1.27","op":"delete"})"},
      {"Configure", [&] { c->Configure(ops).IgnoreError(); }, "/configure", true,
       R"([{"op":"set","path":["system","host-name","r1"]}])"},
      {"ConfigureConfirm", [&] { c->ConfigureConfirm(ops, 2).IgnoreError(); }, "/configure", false,
       R"({"commands":[{"op":"set","path":["system","host-name","r1"]}],"confirm_time":2,"key":"test-key"})"},
      {"Confirm", [&] { c->Confirm().IgnoreError(); }, "/configure", false, R"({"key":"test-key","op":"confirm"})"},
      {"LoadConfig", [&] { c->LoadConfig("/config/config.boot").IgnoreError(); }, "/config-file", false,
       R"({"file":"/config/config.boot","key":"test-key","op":"load"})"},
      {"SaveConfig default file", [&] { c->SaveConfig("").IgnoreError(); }, "/config-file", false,
       R"({"key":"test-key","op":"save"})"},
      {"SaveConfig", [&] { c->SaveConfig("/config/b.boot").IgnoreError(); }, "/config-file", false,
       R"({"file":"/config/b.boot","key":"test-key","op":"save"})"},
  };
  // The recorded requests are cleared before each case, so exactly one must appear. Results are
  // ignored because only the wire form is checked.
  for (const auto& tc : cases) {
    d->clearRequests();
    tc.call();
    auto reqs = d->requests();
    ASSERT_EQ(reqs.size(), 1u) << tc.name;
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST") << tc.name;
    EXPECT_EQ(r.path, tc.endpoint) << tc.name;
    // No Expect header is sent with any request.
    EXPECT_EQ(r.headers.count("expect"), 0u) << tc.name;
    if (tc.form) {
      EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded") << tc.name;
      EXPECT_EQ(formData(r), tc.body) << tc.name;
      EXPECT_TRUE(r.body.starts_with("data=")) << tc.name;
      // Field order is fixed: data first, then the key.
      EXPECT_TRUE(r.body.ends_with("&key=test-key")) << tc.name;
    } else {
      EXPECT_EQ(r.contentType, "application/json") << tc.name;
      EXPECT_EQ(r.body, tc.body) << tc.name;
    }
  }
}

// Form encoding: a space becomes +, and "+", "&" and "=" become %2B, %26 and %3D, while "~", "_",
// "." and "-" stay as they are. The key "k+y &z=1" thus becomes k%2By+%26z%3D1. The trailing slash
// on the base URL still yields /show, and the double decodes the key back to the original.
TEST(VyOSClientWire, FormBodyEncoding) {
  RouterDoubleOptions o;
  o.key = "k+y &z=1";
  auto d = startDouble(o);
  auto c = newVyosClient(d->url() + "/", o.key, quick());
  c->ShowUncached({"a b", "~x_y.z-"}).IgnoreError();
  auto reqs = d->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/show");
  EXPECT_EQ(reqs[0].body,
            "data=%7B%22op%22%3A%22show%22%2C%22path%22%3A%5B%22a+b%22%2C%22~x_y.z-%22%5D%7D&key=k%2By+%26z%3D1");
  EXPECT_EQ(reqs[0].key, o.key);
}

TEST(VyOSClientWire, AnswersAndRouterRefusals) {
  auto d = startDouble();
  d->setConfig({{"system", {{"host-name", "r1"}, {"time-zone", "UTC"}}}, {"nat", json::object()}});
  d->setShow({"version"}, "Version: 1.5\n");
  auto c = newVyosClient(d->url(), "test-key", quick());

  EXPECT_EQ(showText(*c, {"version"}).value(), "Version: 1.5\n");
  EXPECT_EQ(configOf(*c, {"system"})["host-name"], "r1");

  // A refusal under status 200 is an answer: counted as failed, cached for 3 s.
  d->addFault(fault(FaultKind::Refuse, "/show", -1, 0, "Containers not configured"));
  RouterReply<std::string> t = showText(*c, {"container"});
  EXPECT_EQ(t.outcome(), VyOSOutcome::Refused);
  EXPECT_FALSE(t.callError());
  EXPECT_EQ(t.failureText(), "Containers not configured");
  d->clearRequests();
  // The same path now comes from the cache: no request reaches the double, yet the envelope still
  // carries the router's error.
  EXPECT_TRUE(c->Show({"container"})->Error);
  EXPECT_EQ(d->requests().size(), 0u);

  // The same text under status 400 is an error, never cached.
  d->clearFaults();
  d->addFault(fault(FaultKind::Refuse, "/show", -1, 400, "Invalid command"));
  for (int i = 0; i < 2; ++i) {
    RouterReply<vyosResponse> r = c->Show({"bogus"});
    ASSERT_TRUE(r.callError());
    EXPECT_EQ(r.callError()->message, "VyOS API answered HTTP 400: Invalid command");
  }
  // Both reads reached the router, so the 400 answer was stored neither time.
  EXPECT_EQ(d->requests().size(), 2u);
  d->clearFaults();

  // The whole configuration as set commands, filtered to the path asked for.
  RouterReply<vyosResponse> cmds = c->ShowConfigCommands({"system"});
  ASSERT_TRUE(cmds.outcome() != VyOSOutcome::NoAnswer);
  // Values come back in single quotes, filtered to the system lines and joined without a trailing
  // newline. The filtered result is stored under the commands kind for that path.
  EXPECT_EQ(cmds->Data, "set system host-name 'r1'\nset system time-zone 'UTC'");
  EXPECT_TRUE(cmds->Success);
  EXPECT_TRUE(c->cache().contains(cacheKey(kKindCommands, {"system"})));
}

// A 200 non-JSON body fails as Unmarshal and quotes the body. For the 502 case the double was
// given no text, and the message must begin with "<html>", so the raw body goes after the status
// prefix. A 500 answer's text follows the same prefix.
TEST(VyOSClientWire, UnreadableAnswersAndLostConnections) {
  auto d = startDouble();
  auto c = newVyosClient(d->url(), "test-key", quick());

  d->addFault(fault(FaultKind::NonJSON, "/show", 1, 200, "<html>hello</html>"));
  RouterReply<vyosResponse> html = c->ShowUncached({"version"});
  ASSERT_TRUE(html.callError());
  EXPECT_EQ(html.callError()->kind, VyOSErrorKind::Unmarshal);
  EXPECT_TRUE(html.callError()->message.starts_with("unmarshal (<html>hello</html>): ")) << html.callError()->message;

  d->addFault(fault(FaultKind::NonJSON, "/show", 1, 502, ""));
  RouterReply<vyosResponse> gateway = c->ShowUncached({"version"});
  ASSERT_TRUE(gateway.callError());
  EXPECT_TRUE(gateway.callError()->message.starts_with("VyOS API answered HTTP 502: <html>"))
      << gateway.callError()->message;

  d->addFault(fault(FaultKind::Http500, "/show", 1));
  EXPECT_EQ(c->ShowUncached({"version"}).failureText(),
            "VyOS API answered HTTP 500: An internal error occured. Check the logs for details.");

  // On a connection of its own (a reused one may be retried once, like any
  // read whose connection went away while idle).
  d->addFault(fault(FaultKind::Drop, "/show", 1));
  // A brand-new client has no idle connection, so the drop hits the first and only attempt. The
  // error is Transport and does not contain the base URL.
  RouterReply<vyosResponse> dropped = newVyosClient(d->url(), "test-key", quick())->ShowUncached({"version"});
  ASSERT_TRUE(dropped.callError());
  EXPECT_EQ(dropped.callError()->kind, VyOSErrorKind::Transport);
  EXPECT_TRUE(dropped.callError()->message.starts_with("POST /show: ")) << dropped.callError()->message;
  EXPECT_EQ(dropped.callError()->message.find(d->url()), std::string::npos);
}

// One request answered with fixed bytes.
using qbtest::OneRequestServer;

// The answer announces 100 bytes but sends fewer. The failure is ReadBody, not Unmarshal, so a cut
// body is never handed to the decoder.
TEST(VyOSClientWire, ABodyCutShortIsAReadError) {
  OneRequestServer s("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n{\"success\": tr");
  RouterReply<vyosResponse> r = newVyosClient(s.url(), "test-key", quick())->ShowUncached({"version"});
  ASSERT_TRUE(r.callError());
  EXPECT_EQ(r.callError()->kind, VyOSErrorKind::ReadBody);
  EXPECT_TRUE(r.callError()->message.starts_with("read body: ")) << r.callError()->message;
}

// Long text answers, announced by their length or chunked, arrive whole and
// as the general decoder reads them; an announced length past the answer
// limit fails as too large.
TEST(VyOSClientWire, LongTextAnswersArriveWhole) {
  // Each line is about 52 bytes with its escapes, so 40000 lines make roughly 2 MB, well over the
  // 1 MiB limit set below.
  std::string text;
  for (int i = 0; i < 40000; ++i)
    text += fmt::format("K>* 10.{}.{}.0/24 is directly connected, \\\"eth{}\\\"\\n", i / 256, i % 256, i % 7);
  const std::string body = "{\"success\": true, \"data\": \"" + text + "\", \"error\": null}";
  // The general tree decoder's result is the reference that both transfers must match.
  const RouterReply<vyosResponse> want = decodeVyOSTree(200, body);
  ASSERT_TRUE(want.outcome() != VyOSOutcome::NoAnswer);

  // The body goes out in 70000-byte chunks, each preceded by its size in hex (70000 is 11170) and
  // CRLF. The final zero-size chunk ends the stream.
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 70000) {
    std::string part = body.substr(at, 70000);
    chunked += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"announced", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const auto& [name, answer] : answers) {
    OneRequestServer s(answer);
    RouterReply<vyosResponse> r = newVyosClient(s.url(), "test-key", quick())->ShowUncached({"ip", "route"});
    ASSERT_TRUE(r.outcome() != VyOSOutcome::NoAnswer) << name << ": " << r.failureText();
    EXPECT_EQ(r.value(), want.value()) << name;
  }

  VyOSClientSettings small = quick();
  // 1 MiB is below the roughly 2 MB body. With the length announced, the read fails as ReadBody
  // instead of returning a partial answer.
  small.maxAnswerBytes = 1 << 20;
  OneRequestServer s(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
  RouterReply<vyosResponse> r = newVyosClient(s.url(), "test-key", small)->ShowUncached({"ip", "route"});
  ASSERT_TRUE(r.callError());
  EXPECT_EQ(r.callError()->kind, VyOSErrorKind::ReadBody) << r.callError()->message;
}

// The 307 is taken as the answer itself, and its empty body fails envelope decoding as Unmarshal.
// Following it would have meant connecting to port 1, which would give a transport error instead.
TEST(VyOSClientWire, ARedirectIsNotFollowed) {
  OneRequestServer s(
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/show\r\n"
      "Content-Length: 0\r\n\r\n");
  RouterReply<vyosResponse> r = newVyosClient(s.url(), "test-key", quick())->ShowUncached({"version"});
  ASSERT_TRUE(r.callError());
  EXPECT_EQ(r.callError()->kind, VyOSErrorKind::Unmarshal) << r.callError()->message;
}

TEST(VyOSClientWire, RouterCallsAreCounted) {
  auto d = startDouble();
  d->setShow({"version"}, "v\n");
  // Both clients count into the one registry they are given.
  VyOSClientSettings s = quick();
  // One shared registry: the unreachable-router case builds a second client from the same
  // settings, and its calls land here too.
  s.metrics = std::make_shared<Metrics>();
  auto c = newVyosClient(d->url(), "test-key", s);
  // Snapshot of calls and failures. Each case is judged by the difference before and after, so the
  // cached case must come right after the first answer to find the entry.
  auto counts = [&] {
    MetricsData m = s.metrics->snapshot();
    return std::pair{m.vyosCalls, m.vyosFailures};
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    uint64_t calls, failures;
  };
  for (const auto& tc : std::vector<Case>{
           {"answer", [&] { c->Show({"version"}).IgnoreError(); }, 1, 0},
           {"cached answer", [&] { c->Show({"version"}).IgnoreError(); }, 0, 0},
           {"refused path (HTTP 400)",
            [&] {
              // The double has no answer for this path and answers HTTP 400, which counts as both
              // a call and a failure.
              c->ShowUncached({"nothing", "here"}).IgnoreError();
            },
            1, 1},
           {"unencodable payload",
            [&] {
              // Encoding fails before sending, yet the attempt still counts as a call and a
              // failure.
              c->post("/show", json{{"n", std::nan("")}}).IgnoreError();
            },
            1, 1},
           {"unreachable router",
            [&] {
              newVyosClient("http://127.0.0.1:" + std::to_string(closedPort()), "secret-key", s)
                  ->Reboot()
                  .IgnoreError();
            },
            1, 1},
       }) {
    auto before = counts();
    tc.call();
    auto after = counts();
    EXPECT_EQ(after.first - before.first, tc.calls) << tc.name;
    EXPECT_EQ(after.second - before.second, tc.failures) << tc.name;
  }
}

// A read leaves an idle connection, then /configure is dropped once. Exactly one /configure
// request is recorded, so unlike a read, a write is not resent on a fresh connection after it is
// lost.
TEST(VyOSClientWire, AWriteIsNeverSentTwice) {
  auto d = startDouble();
  d->setShow({"version"}, "v\n");
  auto c = newVyosClient(d->url(), "test-key", quick());
  ASSERT_TRUE(c->ShowUncached({"version"}).outcome() != VyOSOutcome::NoAnswer);  // leaves an idle connection behind
  d->addFault(fault(FaultKind::Drop, "/configure", 1));
  RouterReply<vyosResponse> r = c->Configure(json::array({{{"op", "set"}, {"path", {"system", "host-name", "r1"}}}}));
  ASSERT_TRUE(r.callError());
  EXPECT_TRUE(r.callError()->message.starts_with("POST /configure: ")) << r.callError()->message;
  size_t configures = 0;
  for (const auto& req : d->requests()) configures += req.path == "/configure";
  EXPECT_EQ(configures, 1u);
}

// Reads are capped at 200 ms and writes at 10 s, while every endpoint is delayed by 600 ms. The
// read times out as a Transport error whose text says "timed out", and nothing is cached.
// SaveConfig (config-file, the write class) gets an answer under the same delay.
TEST(VyOSClientWire, EachTimeOutClassBoundsItsEndpoints) {
  auto d = startDouble();
  VyOSClientSettings s;
  s.readTimeout = 200ms;
  s.writeTimeout = 10s;
  s.slowTimeout = 10s;
  auto c = newVyosClient(d->url(), "test-key", s);

  d->addFault(delay("", -1, 600));
  RouterReply<vyosResponse> read = c->ShowUncached({"version"});
  ASSERT_TRUE(read.callError());
  EXPECT_EQ(read.callError()->kind, VyOSErrorKind::Transport);
  EXPECT_TRUE(read.callError()->message.starts_with("POST /show: ")) << read.callError()->message;
  EXPECT_NE(read.callError()->message.find("timed out"), std::string::npos) << read.callError()->message;
  EXPECT_FALSE(c->cache().contains(cacheKey(kKindShow, {"version"})));

  // The same delay is well within the write class.
  RouterReply<vyosResponse> write = c->SaveConfig("");
  EXPECT_TRUE(write.outcome() != VyOSOutcome::NoAnswer) << write.failureText();
}

TEST(VyOSClientWire, StaleEntryCostsOneRouterRequestUnderConcurrentReaders) {
  auto d = startDouble();
  d->setConfig({{"interfaces", {{"ethernet", {{"eth0", {{"address", "dhcp"}}}}}}}});
  std::atomic<int64_t> ns{0};
  VyOSClientSettings s = quick();
  // The injected clock reads the atomic nanosecond count, so adding to ns moves time for the cache
  // without sleeping.
  s.now = [&] { return readCache::Clock::time_point(std::chrono::nanoseconds(ns.load())); };
  auto c = newVyosClient(d->url(), "test-key", s);

  ASSERT_TRUE(c->ShowConfig({"interfaces"}).outcome() != VyOSOutcome::NoAnswer);
  // Two hours makes the entry filled just above stale.
  ns += std::chrono::nanoseconds(2h).count();
  d->clearRequests();
  d->addFault(delay("/retrieve", 1, 300));

  // The latch releases all 16 readers together while the one delayed /retrieve is in progress. All
  // of them must get an answer, and the router must see only one request.
  constexpr int kReaders = 16;
  std::latch start(kReaders);
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      if (c->ShowConfig({"interfaces"}).outcome() != VyOSOutcome::NoAnswer) ++answered;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(answered, kReaders);
  // Waits for the background refresh to finish before counting, so a late request cannot slip in
  // after the check.
  c->cache().waitForRefreshes();
  EXPECT_EQ(d->requests().size(), 1u);

  // Fresh again: no further request.
  c->ShowConfig({"interfaces"}).IgnoreError();
  EXPECT_EQ(d->requests().size(), 1u);
}

// An uncached read still stores what it got. If a write happens while such a read is in flight,
// the read's result goes back to the caller but is not stored. The next configOf then fetches the
// new value from the router.
TEST(VyOSClientWire, UncachedReadOverlappingAWriteIsNotStored) {
  auto d = startDouble();
  d->setConfig({{"system", {{"host-name", "old"}}}});
  auto c = newVyosClient(d->url(), "test-key", quick());

  ASSERT_TRUE(c->ShowConfigUncached({"system"}).outcome() != VyOSOutcome::NoAnswer);
  EXPECT_TRUE(c->cache().contains(cacheKey(kKindConfig, {"system"})));

  // Clears the entry stored by the first read, so any entry seen later could only come from the
  // overlapping read.
  c->invalidateConfig();
  d->addFault(delay("/retrieve", 1, 1500));
  auto read = std::async(std::launch::async, [&] { return c->ShowConfigUncached({"system"}); });
  // One earlier /retrieve plus the delayed one now held by the double: the read is in flight when
  // Configure runs.
  ASSERT_TRUE(d->waitForRequests(1 + 1, 5s));
  c->Configure(json::array({{{"op", "set"}, {"path", {"system", "host-name", "new"}}}})).IgnoreError();
  RouterReply<vyosResponse> r = read.get();
  ASSERT_TRUE(r.outcome() != VyOSOutcome::NoAnswer);  // the caller still gets what it read
  EXPECT_FALSE(c->cache().contains(cacheKey(kKindConfig, {"system"})));
  EXPECT_EQ(configOf(*c, {"system"})["host-name"], "new");
}

TEST(VyOSClientWire, ImageOperationsDropOpModeEntries) {
  auto d = startDouble();
  d->setShow({"system", "image"}, "Name  Default boot  Running\n");
  auto c = newVyosClient(d->url(), "test-key", quick());
  const std::string key = cacheKey(kKindShow, {"system", "image"});
  // A configuration entry stored directly, to show that image operations leave configuration
  // entries alone.
  c->cache().put(cacheKey(kKindConfig, {}), {});

  c->Show({"system", "image"}).IgnoreError();
  c->Image("show", "", "").IgnoreError();
  // After the image "show" operation the system image answer is still cached.
  EXPECT_TRUE(c->cache().contains(key));

  // A refusal is still an answer: the entries go.
  d->addFault(fault(FaultKind::Refuse, "/image", 1, 200, "no such image"));
  RouterReply<vyosResponse> r = c->Image("set_default", "", "nope");
  ASSERT_TRUE(r.outcome() != VyOSOutcome::NoAnswer);
  EXPECT_FALSE(c->cache().contains(key));
  EXPECT_TRUE(c->cache().contains(cacheKey(kKindConfig, {})));
}

TEST(VyOSClientWire, ProxyVariablesAreIgnored) {
  auto d = startDouble();
  d->setShow({"version"}, "v\n");
  std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  const char* names[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"};
  // Proxy variables point at a closed port. The client is built and used while they are set, so
  // honouring them would make the call fail.
  for (auto n : names) ::setenv(n, proxy.c_str(), 1);
  auto c = newVyosClient(d->url(), "test-key", quick());
  RouterReply<vyosResponse> r = c->ShowUncached({"version"});
  // Unset before the assertion, so a failure cannot leave them set for later tests in the process.
  for (auto n : names) ::unsetenv(n);
  EXPECT_TRUE(r.outcome() != VyOSOutcome::NoAnswer) << r.failureText();
}

// ---- TLS --------------------------------------------------------------------

namespace {

// The router's certificate issued by a CA of its own, and an unrelated CA.
struct TestPKI {
  qbtest::TestCert server{qbtest::TestCert::Issuer::TestCA};
  qbtest::TestCert unrelated{qbtest::TestCert::Issuer::TestCA};
  // Declared after the two certificates, so these strings are taken from certificates that are
  // already built. ca belongs to the router's issuer, and otherCA to the unrelated one.
  std::string ca = server.ca(), otherCA = unrelated.ca(), cert = server.cert(), key = server.key();
};

class VyOSClientTLS : public ::testing::Test {
 protected:
  // One PKI for the whole suite. The raw pointer lives from SetUpTestSuite until TearDownTestSuite
  // deletes it.
  static void SetUpTestSuite() { pki_ = new TestPKI; }
  static void TearDownTestSuite() { delete pki_; }

  // The double serves HTTPS with the router's certificate and key and has a version answer ready.
  std::unique_ptr<RouterDouble> tlsDouble() {
    RouterDoubleOptions o;
    o.tlsCert = pki_->cert;
    o.tlsKey = pki_->key;
    auto d = startDouble(o);
    d->setShow({"version"}, "Version: 1.5\n");
    return d;
  }

  static TestPKI* pki_;
};

TestPKI* VyOSClientTLS::pki_ = nullptr;

}  // namespace

// Only the CA file given is trusted. The router's CA passes and the unrelated CA fails. No CA file
// means the system roots, which do not include the test CA, so that fails too. Skipping
// verification passes even with the unrelated CA. Each failure is a Transport error prefixed with
// the method and endpoint.
TEST_F(VyOSClientTLS, VerifiesAgainstTheGivenBundleOnly) {
  auto d = tlsDouble();
  ASSERT_TRUE(d->url().starts_with("https://"));

  struct Case {
    const char* name;
    std::string caFile;
    bool skipVerify;
    bool ok;
  };
  for (const auto& tc : std::vector<Case>{
           {"test CA", pki_->ca, false, true},
           {"unrelated CA", pki_->otherCA, false, false},
           {"system roots", "", false, false},
           {"skip verification", pki_->otherCA, true, true},
       }) {
    VyOSClientSettings s = quick();
    s.caFile = tc.caFile;
    s.insecureSkipVerify = tc.skipVerify;
    auto c = newVyosClient(d->url(), "test-key", s);
    RouterReply<vyosResponse> r = c->ShowUncached({"version"});
    EXPECT_EQ(r.outcome() != VyOSOutcome::NoAnswer, tc.ok) << tc.name << ": " << r.failureText();
    if (!tc.ok) {
      ASSERT_TRUE(r.callError()) << tc.name;
      EXPECT_EQ(r.callError()->kind, VyOSErrorKind::Transport) << tc.name;
      EXPECT_TRUE(r.callError()->message.starts_with("POST /show: ")) << r.callError()->message;
    }
  }
}

// routerClientSettings carries the options' CA file and verification flag into client settings.
// Each client keeps the settings built for it, so changing apiCAFile afterwards leaves the first
// client trusting the router's CA while the second refuses.
TEST_F(VyOSClientTLS, SettingsComeFromTheOptions) {
  auto d = tlsDouble();
  Options o;
  o.apiCAFile = pki_->ca;
  o.apiInsecureSkipVerify = false;
  auto verified = newVyosClient(d->url(), "test-key", routerClientSettings(o));
  o.apiCAFile = pki_->otherCA;
  auto refused = newVyosClient(d->url(), "test-key", routerClientSettings(o));
  EXPECT_TRUE(verified->ShowUncached({"version"}).outcome() != VyOSOutcome::NoAnswer);
  EXPECT_EQ(refused->ShowUncached({"version"}).outcome(), VyOSOutcome::NoAnswer);
}
