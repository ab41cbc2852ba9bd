/*
 * Tests the VyOS API client without a live router. decodeVyOS turns an HTTP status and body into
 * an envelope or a typed error, and filterSetCommands trims config text to one path. clientFor
 * maps endpoints to timeout classes, and the read helpers are fed through envelopes put straight
 * into the client's cache under cacheKey(kind, path). offlineClient points at a loopback port with
 * no listener, so any call that misses the cache fails in transport. The tests use that to check
 * error texts, that failures are not cached, and which cache kinds a write drops.
 */
#include "core/vyos.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/opmode.hpp"

using namespace qb;
using namespace std::chrono_literals;

namespace {

// A loopback port that nothing listens on: bound once, then closed.
int closedPort() {
  // Leaving sin_port at zero lets the kernel pick a free port on bind; getsockname then reads back
  // which one it picked.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network byte order and is converted before it goes into the URL.
  return ntohs(a.sin_port);
}

// A successful envelope around data, the form the cache holds for a read that the router answered.
vyosResponse answerWith(json data) {
  vyosResponse r;
  r.Success = true;
  r.Data = std::move(data);
  return r;
}

std::shared_ptr<VyOSClient> offlineClient() {
  return newVyosClient("http://127.0.0.1:" + std::to_string(closedPort()), "secret-key", VyOSClientSettings{});
}

}  // namespace

// A status below 400 with a well-formed body decodes as an envelope even when success is false;
// failed() then reports the refusal.
TEST(DecodeVyOS, AnswersBelow400AreEnvelopes) {
  VyOSResult ok = decodeVyOS(200, R"({"success": true, "data": "Version: 1.5\n", "error": null})");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.res->Success);
  EXPECT_EQ(ok.res->Data, "Version: 1.5\n");
  EXPECT_FALSE(ok.res->Error);

  VyOSResult refused = decodeVyOS(200, R"({"success": false, "error": "Containers not configured", "data": null})");
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.res->Success);
  EXPECT_EQ(refused.res->Error, std::optional<std::string>("Containers not configured"));
  EXPECT_TRUE(refused.failed());

  VyOSResult tree = decodeVyOS(200, R"({"success": true, "data": {"eth0": {"address": "dhcp"}}, "error": null})");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree.res->Data["eth0"]["address"], "dhcp");

  // A byte that is not UTF-8 inside a text does not spoil the whole answer.
  VyOSResult latin1 = decodeVyOS(200, "{\"success\": true, \"data\": \"caf\xe9\", \"error\": null}");
  ASSERT_TRUE(latin1.ok());
  EXPECT_EQ(latin1.res->Data, "caf\xEF\xBF\xBD");
}

// A body that is not JSON, has a field of the wrong type, is not an object or is empty is an
// Unmarshal error that quotes the body and then adds the parser's reason.
TEST(DecodeVyOS, UnreadableAnswersBelow400) {
  for (std::string body : {std::string("<html>oops</html>"), std::string(R"({"success": "yes"})"),
                           std::string(R"({"error": 42})"), std::string("[1,2]"), std::string()}) {
    VyOSResult r = decodeVyOS(200, body);
    ASSERT_TRUE(r.err) << body;
    EXPECT_EQ(r.err->kind, VyOSErrorKind::Unmarshal);
    EXPECT_TRUE(r.err->message.starts_with("unmarshal (" + body + "): ")) << r.err->message;
    EXPECT_GT(r.err->message.size(), ("unmarshal (" + body + "): ").size()) << body;
  }
  std::string longBody(300, 'x');
  // The quoted body is cut to 200 characters: "unmarshal (" is 11, plus 200, plus "):" is 2, so
  // 213.
  EXPECT_EQ(decodeVyOS(200, longBody).err->message.substr(0, 213), "unmarshal (" + std::string(200, 'x') + "):");
}

TEST(DecodeVyOS, StatusErrorTexts) {
  struct Case {
    long status;
    std::string body, want;
  };
  const std::string hint = " (is `service https api rest` configured?)";
  std::string plain(500, 'p');
  // At 400 and above the text comes from the envelope's error; failing that from a non-null
  // detail, rendered and followed by the hint; otherwise from the raw body, cut to 200 characters
  // and given no hint.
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
    VyOSResult r = decodeVyOS(c.status, c.body);
    ASSERT_TRUE(r.err) << c.body;
    EXPECT_FALSE(r.res);
    EXPECT_EQ(r.err->kind, VyOSErrorKind::HTTPStatus);
    EXPECT_EQ(r.err->status, c.status);
    EXPECT_EQ(r.err->message, c.want);
  }
  // "%.200s" counts characters, not bytes.
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  // 250 two-byte characters make 500 bytes, and cutting to 200 characters keeps 400 bytes.
  EXPECT_EQ(decodeVyOS(500, accents).err->message, "VyOS API answered HTTP 500: " + accents.substr(0, 400));
}

TEST(FilterSetCommands, KeepsThePathAndWhatLiesBelow) {
  // Only set lines whose words start with the path words are kept: "set a bc" and "set a" fail
  // against a b, and the delete line always goes. A trailing \r is dropped and the kept lines are
  // joined by \n.
  std::string text = "set a b\r\nset a bc\nset a b c\ndelete a b\nset a";
  EXPECT_EQ(filterSetCommands(text, {"a", "b"}), "set a b\nset a b c");
  EXPECT_EQ(filterSetCommands(text, {}), "set a b\nset a bc\nset a b c\nset a");
  EXPECT_EQ(filterSetCommands(text, {"x"}), "");
  EXPECT_EQ(filterSetCommands("", {}), "");
}

TEST(ClientFor, EndpointsPickTheirTimeOutClass) {
  for (auto e : {"/image", "/reboot", "/poweroff", "/traceroute", "/container-image"})
    EXPECT_EQ(VyOSClient::clientFor(e), VyOSClass::Slow) << e;
  for (auto e : {"/configure", "/config-file"}) EXPECT_EQ(VyOSClient::clientFor(e), VyOSClass::Write) << e;
  for (auto e : {"/retrieve", "/show", "/info", "/configure-section"})
    EXPECT_EQ(VyOSClient::clientFor(e), VyOSClass::Read) << e;
}

// An object whose only member is named by the last path word and holds an object gives that inner
// object. Any other object comes back whole, and an answer that is not an object gives null.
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
           {{"container", "name"}, {{"name", inner}, {"other", json::object()}},
            {{"name", inner}, {"other", json::object()}}},
           {{"container", "name"}, {{"name", "text"}}, {{"name", "text"}}},
           {{"container", "name"}, "text", nullptr},
           {{"container", "name"}, json::array({"a"}), nullptr},
       }) {
    // Filling the cache under the key the reader looks up keeps configTag off the network.
    c->cache().put(cacheKey(kKindConfig, tc.path), answerWith(tc.answer));
    EXPECT_EQ(configTag(*c, tc.path), tc.want) << tc.answer.dump();
  }
}

TEST(ReadFunctions, ShowTextAndConfigOfReadTheEnvelope) {
  auto c = offlineClient();
  c->cache().put(cacheKey(kKindShow, {"version"}), answerWith("Version: 1.5\n"));
  // A refused envelope becomes a Router error carrying the router's own text; data that is not a
  // string gives ok with empty text.
  c->cache().put(cacheKey(kKindShow, {"container"}), vyosResponse{false, nullptr, "Containers not configured"});
  c->cache().put(cacheKey(kKindShow, {"odd"}), answerWith(json::object()));

  ShowTextResult v = showText(*c, {"version"});
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.text, "Version: 1.5\n");
  ShowTextResult refused = showText(*c, {"container"});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->kind, VyOSErrorKind::Router);
  EXPECT_EQ(refused.err->message, "Containers not configured");
  ShowTextResult odd = showText(*c, {"odd"});
  EXPECT_TRUE(odd.ok());
  EXPECT_EQ(odd.text, "");

  c->cache().put(cacheKey(kKindConfig, {"system"}), answerWith({{"host-name", "vyos"}}));
  c->cache().put(cacheKey(kKindConfig, {"nat"}), vyosResponse{false, nullptr, "empty"});
  EXPECT_EQ(configOf(*c, {"system"}), json({{"host-name", "vyos"}}));
  // configOf turns a refused answer into null rather than an error.
  EXPECT_TRUE(configOf(*c, {"nat"}).is_null());
}

TEST(VyOSClient, UnreachableRouterIsATransportErrorAndNotCached) {
  auto c = offlineClient();
  // The second pass fails in transport again, which shows the first failure was not cached; the
  // message must not carry the API key.
  for (int i = 0; i < 2; ++i) {
    VyOSResult r = c->ShowConfig({"interfaces"});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->kind, VyOSErrorKind::Transport);
    EXPECT_TRUE(r.err->message.starts_with("POST /retrieve: ")) << r.err->message;
    EXPECT_EQ(r.err->message.find("secret-key"), std::string::npos);
  }
  EXPECT_EQ(c->cache().size(), 0u);

  ShowTextResult t = showText(*c, {"version"});
  ASSERT_TRUE(t.err);
  EXPECT_TRUE(t.err->message.starts_with("POST /show: ")) << t.err->message;
  EXPECT_TRUE(configOf(*c, {}).is_null());
}

TEST(VyOSClient, FailedWritesStillDropConfigurationAndWakeThePrimer) {
  auto c = offlineClient();
  // take() clears any signal left by an earlier test, so the checks below start from none.
  configChanged().take();
  auto fill = [&] {
    // Puts an envelope under the same path for each of four kinds, so the test can see which kinds
    // a write drops.
    for (auto kind : {kKindConfig, kKindCommands, kKindRaw, kKindShow}) c->cache().put(cacheKey(kind, {"x"}), {});
  };
  fill();
  VyOSResult r = c->Configure(json::array({{{"op", "set"}, {"path", {"system", "host-name", "r1"}}}}));
  EXPECT_TRUE(r.err);
  // Even a Configure that fails in transport drops the config, commands and raw entries, and only
  // the show entry is left.
  EXPECT_EQ(c->cache().size(), 1u);
  EXPECT_TRUE(c->cache().contains(cacheKey(kKindShow, {"x"})));

  fill();
  c->LoadConfig("/config/config.boot");
  EXPECT_EQ(c->cache().size(), 1u);
  // Two writes in a row leave one pending signal.
  EXPECT_TRUE(configChanged().take());
  EXPECT_FALSE(configChanged().take());

  // An image operation that failed in transport leaves op-mode entries alone.
  c->Image("set_default", "", "1.5-rolling");
  EXPECT_TRUE(c->cache().contains(cacheKey(kKindShow, {"x"})));
}

TEST(VyOSClient, UnusableBaseURLs) {
  // The ftp scheme is only refused when the request is sent, so the text still begins with the
  // endpoint.
  auto c = newVyosClient("ftp://127.0.0.1", "k", VyOSClientSettings{});
  VyOSResult r = c->Show({"version"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message, "POST /show: unsupported protocol scheme \"ftp\"");

  // The unclosed bracket fails while the request is built, which is a NewRequest error and not a
  // transport error.
  auto bad = newVyosClient("http://[::1", "k", VyOSClientSettings{});
  VyOSResult b = bad->Show({"version"});
  ASSERT_TRUE(b.err);
  EXPECT_EQ(b.err->kind, VyOSErrorKind::NewRequest);
  EXPECT_TRUE(b.err->message.starts_with("new request: ")) << b.err->message;
}

TEST(VyOSClient, UnencodablePayloadIsAMarshalError) {
  auto c = offlineClient();
  // NaN has no JSON form, so post fails with a Marshal error before anything is sent.
  VyOSResult r = c->post("/configure", json::array({{{"op", "set"}, {"n", std::nan("")}}}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->kind, VyOSErrorKind::Marshal);
  EXPECT_EQ(r.err->message, "marshal: json: unsupported value: NaN");
}

TEST(VyOSClient, BaseURLLosesTrailingSlashes) {
  // All three trailing slashes are stripped, not just one.
  EXPECT_EQ(newVyosClient("https://r1:8443///", "k", VyOSClientSettings{})->baseURL(), "https://r1:8443");
}
