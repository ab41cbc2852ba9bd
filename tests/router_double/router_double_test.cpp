// Self-tests of the router double: a few exchanges over real HTTP(S).
#include "router_double/router_double.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "router_double/config_tree.hpp"
#include "support/eventually.hpp"
#include "support/test_cert.hpp"

namespace qbtest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Outcome of one request: the curl result code, the HTTP status (0 when no response arrived), the
// body and the Content-Type header as received.
struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
  // Parses with exceptions off, so a body that is not JSON yields a discarded value that tests
  // check with is_discarded() instead of a thrown error.
  json envelope() const { return json::parse(body, nullptr, false); }
};

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and returns the
// full byte count; returning less would make curl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Sends one POST and waits at most 10 s. When caFile is given it becomes the trust anchor for
// HTTPS. Transport errors are not thrown; they stay in rc for the test to assert.
Reply post(const std::string& url, const std::string& body, const std::string& contentType,
           const std::string& caFile = "") {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  // An empty "Expect:" header keeps curl from sending "Expect: 100-continue" and pausing for an
  // interim reply before the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  // The explicit size makes curl send exactly body.size() bytes instead of measuring the string
  // itself.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // NOSIGNAL keeps curl from using signals for its time-outs, which matters because some tests
  // send requests from a second thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string turns off any proxy taken from the environment, so requests go straight
  // to the local double.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    // Clearing CAPATH keeps curl from also consulting a certificate directory, so only caFile
    // decides trust.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  r.rc = curl_easy_perform(c);
  // Read even after a failed transfer: a dropped connection leaves the status at 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  // CONTENT_TYPE yields null when the response had no such header, so contentType then stays
  // empty.
  if (ct) r.contentType = ct;
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// Percent-encodes a form value; the buffer curl returns is copied into a std::string and then
// released with curl_free.
std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

// What the agent's client sends: a form with "data" (JSON) and "key".
Reply postForm(const RouterDouble& d, const std::string& endpoint, const json& data,
               const std::string& key = "test-key") {
  // The JSON is dumped compactly, then escaped, and sent as "data" with "key" after it, the form a
  // form-body client sends.
  return post(d.url() + endpoint, "data=" + escape(data.dump()) + "&key=" + escape(key),
              "application/x-www-form-urlencoded");
}

// The body is taken by value so the key can be written into the JSON object itself, which is how a
// JSON-body request carries it.
Reply postJSON(const RouterDouble& d, const std::string& endpoint, json body, const std::string& key = "test-key") {
  body["key"] = key;
  return post(d.url() + endpoint, body.dump(), "application/json");
}

// Each test gets a fresh double on a free port with the default fixture; the unique_ptr's
// destructor stops the server after the test.
class RouterDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouterDoubleOptions o;
    // One commit-confirm "minute" lasts 200 ms, so timer roll-backs happen within the tests'
    // waits.
    o.confirmMinute = 200ms;
    d = std::make_unique<RouterDouble>(o);
    d->start();
  }
  std::unique_ptr<RouterDouble> d;
};

// Each case sends one bad request and checks the body byte for byte: ", " and ": " separators and
// the order success, error, data.
TEST_F(RouterDoubleTest, KeyIsCheckedForFormAndJSONBodies) {
  struct Case {
    const char* name;
    std::function<Reply()> send;
    long status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"form, wrong key",
       [&] {
         return postForm(*d, "/show", {{"op", "show"}, {"path", {"version"}}}, "nope");
       },
       401, "Valid API key is required"},
      {"form, no key",
       [&] {
         return post(d->url() + "/show", "data=" + escape(R"({"op":"show","path":["version"]})"),
                     "application/x-www-form-urlencoded");
       },
       401, "Valid API key is required"},
      {"json, wrong key",
       [&] {
         return postJSON(*d, "/show", {{"op", "show"}, {"path", {"version"}}}, "nope");
       },
       401, "Valid API key is required"},
      {"form, no data field",
       [&] { return post(d->url() + "/show", "key=test-key", "application/x-www-form-urlencoded"); }, 422,
       "Non-empty data field is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.send();
    ASSERT_EQ(r.rc, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, R"({"success": false, "error": ")" + c.error + R"(", "data": null})");
  }
  // Rejected requests are recorded too, so the count equals the number of cases, and the first one
  // keeps its key, form field and parsed data.
  auto reqs = d->requests();
  ASSERT_EQ(reqs.size(), cases.size());
  EXPECT_EQ(reqs[0].key, "nope");
  EXPECT_EQ(reqs[0].form.at("key"), "nope");
  EXPECT_EQ(reqs[0].data, json::parse(R"({"op":"show","path":["version"]})"));
}

// Expected data is compared only when non-null; the tag-node case is checked separately below
// because its answer is wrapped.
TEST_F(RouterDoubleTest, RetrieveAnswersTheRoutersShapes) {
  struct Case {
    json path;
    long status;
    json data;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"system", "host-name"}, 200, {{"host-name", "vyos-lab"}}, ""},
      // A tag node comes back wrapped in its own name.
      {{"container", "name"}, 200, nullptr, ""},
      {{"system", "nothing-here"}, 400, nullptr, "Configuration under specified path is empty\n"},
      {{"bogus"}, 400, nullptr, "Specified configuration path is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.dump());
    Reply r = postForm(*d, "/retrieve", {{"op", "showConfig"}, {"path", c.path}});
    EXPECT_EQ(r.status, c.status);
    // Every answer, JSON included, carries an HTML content type, as the router's does.
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    json env = r.envelope();
    if (c.status == 200) {
      EXPECT_EQ(env["success"], true);
      EXPECT_TRUE(env["error"].is_null());
      if (!c.data.is_null()) {
        EXPECT_EQ(env["data"], c.data);
      }
    } else {
      EXPECT_EQ(env["success"], false);
      EXPECT_EQ(env["error"], c.error);
    }
  }
  // For the path container name, data is an object keyed by "name", whose members are the tag
  // values such as "adguard".
  json tag = postForm(*d, "/retrieve", {{"op", "showConfig"}, {"path", {"container", "name"}}}).envelope()["data"];
  ASSERT_TRUE(tag.contains("name"));
  EXPECT_TRUE(tag["name"].contains("adguard"));

  EXPECT_EQ(postForm(*d, "/retrieve", {{"op", "exists"}, {"path", {"service", "ssh"}}}).envelope()["data"], true);
  EXPECT_EQ(postForm(*d, "/retrieve", {{"op", "returnValues"}, {"path", {"system", "name-server"}}}).envelope()["data"],
            json({"1.1.1.1", "9.9.9.9"}));
  // configFormat raw answers the node as text lines: "port 22" for a valued leaf, the bare name
  // for a valueless one.
  json raw = postForm(*d, "/retrieve", {{"op", "showConfig"}, {"path", {"service", "ssh"}}, {"configFormat", "raw"}})
                 .envelope();
  EXPECT_EQ(raw["data"], "disable-password-authentication\nport 22\n");
}

TEST_F(RouterDoubleTest, ShowAnswersTextOrTheInvalidCommandText) {
  Reply version = postForm(*d, "/show", {{"op", "show"}, {"path", {"version"}}});
  EXPECT_EQ(version.status, 200);
  json env = version.envelope();
  ASSERT_TRUE(env["data"].is_string());
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(env["data"].get<std::string>().rfind("Version:          VyOS", 0), 0u);

  Reply bad = postForm(*d, "/show", {{"op", "show"}, {"path", {"interfaces", "bogus"}}});
  EXPECT_EQ(bad.status, 400);
  // The unknown last word is shown in brackets, wrapped in the leading and trailing line feeds the
  // error text carries.
  EXPECT_EQ(bad.envelope()["error"], "\n  Invalid command: show interfaces [bogus]\n\n");

  std::string commands =
      postForm(*d, "/show", {{"op", "show"}, {"path", {"configuration", "commands"}}}).envelope()["data"];
  EXPECT_NE(commands.find("set system host-name 'vyos-lab'\n"), std::string::npos);
  EXPECT_NE(commands.find("set interfaces loopback 'lo'\n"), std::string::npos);
}

// The third command's unknown top level fails the whole batch, and the configuration must equal
// the snapshot, so the two earlier sets were not kept.
TEST_F(RouterDoubleTest, ABatchIsAllOrNothing) {
  const json before = d->config();
  json ops = json::array({
      {{"op", "set"}, {"path", {"system", "host-name", "changed"}}},
      {{"op", "set"}, {"path", {"interfaces", "ethernet", "eth3", "address", "203.0.113.9/24"}}},
      {{"op", "set"}, {"path", {"nonsense", "x"}}},
  });
  Reply r = postForm(*d, "/configure", ops);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.envelope()["error"], "\n  Configuration path: [nonsense] is not valid\n  Set failed\n\n");
  EXPECT_EQ(d->config(), before);

  // Erasing index 2 drops the invalid command; the remaining two then apply together.
  ops.erase(2);
  r = postForm(*d, "/configure", ops);
  EXPECT_EQ(r.status, 200);
  json cfg = d->config();
  EXPECT_EQ(cfg["system"]["host-name"], "changed");
  EXPECT_EQ(cfg["interfaces"]["ethernet"]["eth3"]["address"], "203.0.113.9/24");

  // A second address turns the multi-value leaf into a list; deleting one turns it back.
  postForm(*d, "/configure",
           json::array({{{"op", "set"},
                         {"path", {"interfaces", "ethernet", "eth3", "address"}},
                         {"value", "203.0.113.10/24"}}}));
  // A set with a separate "value" on an existing single-value leaf turns it into a list in
  // insertion order.
  EXPECT_EQ(d->config()["interfaces"]["ethernet"]["eth3"]["address"], json({"203.0.113.9/24", "203.0.113.10/24"}));
  postForm(*d, "/configure",
           json::array(
               {{{"op", "delete"}, {"path", {"interfaces", "ethernet", "eth3", "address", "203.0.113.9/24"}}}}));
  // Deleting one of two values collapses the list back to a plain string.
  EXPECT_EQ(d->config()["interfaces"]["ethernet"]["eth3"]["address"], "203.0.113.10/24");
}

TEST_F(RouterDoubleTest, CommitConfirmStaysPendingUntilConfirmed) {
  // confirm_time counts in confirmMinute units: 50 × 200 ms = 10 s, long enough for the window to
  // stay open for the rest of this test.
  json body = {{"commands", {{{"op", "set"}, {"path", {"system", "host-name", "trial"}}}}}, {"confirm_time", 50}};
  Reply r = postJSON(*d, "/configure", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.envelope()["data"], "Initialized commit-confirm; 50 minutes to confirm before reload\n");
  EXPECT_TRUE(d->pendingConfirm());
  EXPECT_EQ(d->config()["system"]["host-name"], "trial");

  // A second window while one is pending: applied, but refused.
  body["commands"][0]["path"][2] = "second";
  // The second batch is applied (host-name "second" is checked at the end) but answered 400
  // because a window is already open.
  r = postJSON(*d, "/configure", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.envelope()["error"], "Another confirm is pending\n");

  r = postJSON(*d, "/configure", {{"op", "confirm"}});
  EXPECT_EQ(r.envelope()["data"], "Reload timer stopped\n");
  EXPECT_FALSE(d->pendingConfirm());
  // With nothing pending, confirm still answers 200-style data text rather than an error.
  r = postJSON(*d, "/configure", {{"op", "confirm"}});
  EXPECT_EQ(r.envelope()["data"], "No confirm pending\n");
  EXPECT_EQ(d->config()["system"]["host-name"], "second");
}

TEST_F(RouterDoubleTest, AnUnconfirmedCommitRollsBack) {
  const json before = d->config();
  // confirm_time 1 is one 200 ms minute, so the timer's roll-back falls well inside the 2 s wait
  // below.
  json body = {{"commands", {{{"op", "delete"}, {"path", {"service", "ssh"}}}}}, {"confirm_time", 1}};
  ASSERT_EQ(postJSON(*d, "/configure", body).status, 200);
  EXPECT_FALSE(d->config()["service"].contains("ssh"));
  // One "minute" lasts 200 ms in this fixture.
  EXPECT_TRUE(eventually([&] { return !d->pendingConfirm(); }, 2s));
  EXPECT_EQ(d->config(), before);
  EXPECT_EQ(d->rollbacks(), 1);

  // The second round does not wait for the timer: expirePending rolls back at once and returns
  // true because a window was open.
  ASSERT_EQ(postJSON(*d, "/configure", body).status, 200);
  EXPECT_TRUE(d->expirePending());
  EXPECT_EQ(d->config(), before);
}

// Each fault has times 1, so it hits only the next request on its endpoint; a repeat gets the
// normal answer.
TEST_F(RouterDoubleTest, FaultsHitTheNextRequestsOfTheirEndpoint) {
  d->addFault(Fault::http500("/show", 1));
  d->addFault(Fault::refuse("busy <now>", "/retrieve", 1));
  d->addFault(Fault::drop("/configure", 1));
  d->addFault(Fault::nonJSON("/image", 1, 504));

  json show = {{"op", "show"}, {"path", {"version"}}};
  Reply r = postForm(*d, "/show", show);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.envelope()["error"], "An internal error occured. Check the logs for details.");
  EXPECT_EQ(postForm(*d, "/show", show).status, 200);

  r = postForm(*d, "/retrieve", {{"op", "exists"}, {"path", {"system"}}});
  EXPECT_EQ(r.status, 200);
  // Refuse answers 200 by default and the error text arrives HTML-escaped: "<" and ">" become
  // "&lt;" and "&gt;".
  EXPECT_EQ(r.body, R"({"success": false, "error": "busy &lt;now&gt;", "data": null})");

  r = postForm(*d, "/configure", json::array({{{"op", "set"}, {"path", {"system", "host-name", "x"}}}}));
  // Drop closes the connection without an answer, so curl reports a transfer error rather than a
  // status.
  EXPECT_NE(r.rc, CURLE_OK);

  r = postJSON(*d, "/image", {{"op", "show"}});
  EXPECT_EQ(r.status, 504);
  // NonJSON with status 504 and no text sends a body that is not JSON, so parsing it gives a
  // discarded value.
  EXPECT_TRUE(r.envelope().is_discarded());
  EXPECT_EQ(postJSON(*d, "/image", {{"op", "show"}}).status, 200);
}

// A 60 s delay on every request; stop must end it so the client thread returns before curl's own
// 10 s time-out and join does not block.
TEST_F(RouterDoubleTest, StopEndsADelayedRequest) {
  d->addFault(Fault::delay(60000));
  std::thread client([&] { postForm(*d, "/show", {{"op", "show"}, {"path", {"version"}}}); });
  // Waiting until the request is recorded makes stop hit a request already in its delay, not one
  // still connecting.
  ASSERT_TRUE(d->waitForRequests(1, 5s));
  d->stop();
  client.join();
}

// The double serves HTTPS with a certificate from a test CA, and the client trusts only that CA's
// file.
TEST(RouterDoubleTLS, ServesHTTPSWithTheGivenCertificate) {
  qbtest::TestCert pki(qbtest::TestCert::Issuer::TestCA);
  RouterDoubleOptions o;
  o.tlsCert = pki.cert();
  o.tlsKey = pki.key();
  RouterDouble d(o);
  d.start();
  ASSERT_EQ(d.url().rfind("https://127.0.0.1:", 0), 0u);
  std::string body = "data=" + escape(R"({"op":"show","path":["version"]})") + "&key=test-key";
  Reply r = post(d.url() + "/show", body, "application/x-www-form-urlencoded", pki.ca());
  ASSERT_EQ(r.rc, CURLE_OK) << curl_easy_strerror(r.rc);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.envelope()["success"], true);

  // A client that trusts only an unrelated CA refuses the connection.
  qbtest::TestCert other(qbtest::TestCert::Issuer::TestCA);
  // A second, unrelated TestCert's CA cannot verify the server's certificate, so the handshake
  // fails and rc is an error.
  r = post(d.url() + "/show", body, "application/x-www-form-urlencoded", other.ca());
  EXPECT_NE(r.rc, CURLE_OK);
}

// Calls tree::set and tree::remove directly, without a server; each case works on its own copy of
// before.
TEST(RouterDoubleTree, SetAndDeleteFollowTheRoutersShapes) {
  struct Case {
    const char* name;
    json before;
    std::string op;
    std::vector<std::string> words;
    json after;
    std::string error;
  };
  const json eth = json::parse(R"({"interfaces": {"ethernet": {"eth0": {"address": "192.0.2.1/24"}}}})");
  std::vector<Case> cases = {
      {"new leaf",
       json::object(),
       "set",
       {"system", "host-name", "r1"},
       json::parse(R"({"system": {"host-name": "r1"}})"),
       ""},
      {"single value replaced",
       json::parse(R"({"system": {"host-name": "r1"}})"),
       "set",
       {"system", "host-name", "r2"},
       json::parse(R"({"system": {"host-name": "r2"}})"),
       ""},
      {"second address makes a list",
       eth,
       "set",
       {"interfaces", "ethernet", "eth0", "address", "192.0.2.2/24"},
       json::parse(R"({"interfaces": {"ethernet": {"eth0": {"address": ["192.0.2.1/24", "192.0.2.2/24"]}}}})"),
       ""},
      {"tag value without children",
       json::object(),
       "set",
       {"interfaces", "loopback", "lo"},
       json::parse(R"({"interfaces": {"loopback": {"lo": {}}}})"),
       ""},
      {"valueless leaf under a node",
       json::parse(R"({"service": {"ssh": {"port": "22"}}})"),
       "set",
       {"service", "ssh", "disable-host-validation"},
       json::parse(R"({"service": {"ssh": {"disable-host-validation": {}, "port": "22"}}})"),
       ""},
      {"unknown top level",
       json::object(),
       "set",
       {"bogus", "x"},
       json::object(),
       "\n  Configuration path: [bogus] is not valid\n  Set failed\n\n"},
      {"delete one value",
       json::parse(R"({"system": {"name-server": ["1.1.1.1", "9.9.9.9"]}})"),
       "delete",
       {"system", "name-server", "1.1.1.1"},
       json::parse(R"({"system": {"name-server": "9.9.9.9"}})"),
       ""},
      {"delete the last tag value drops the tag node",
       eth,
       "delete",
       {"interfaces", "ethernet", "eth0"},
       json::parse(R"({"interfaces": {}})"),
       ""},
      {"delete of something absent is quiet", eth, "delete", {"interfaces", "ethernet", "eth9"}, eth, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json t = c.before;
    // The third argument false is the non-strict delete; the strict case is checked after the
    // loop.
    auto err = c.op == "set" ? tree::set(t, c.words) : tree::remove(t, c.words, false);
    // value_or("") maps success (nullopt) to the empty string the error-free cases expect; the
    // tree is compared only on success.
    EXPECT_EQ(err.value_or(""), c.error);
    if (!err) {
      EXPECT_EQ(t, c.after);
    }
  }
  // Strict delete of the absent eth9 fails with a text naming the whole path in brackets.
  json t = eth;
  EXPECT_EQ(tree::remove(t, {"interfaces", "ethernet", "eth9"}, true).value_or(""),
            "Cannot delete [interfaces ethernet eth9]: path/value does not exist");
}

// Renders the fixture in curly form and parses it back; the result must equal the original tree
// exactly.
TEST(RouterDoubleTree, TheCurlyFormRoundTrips) {
  // Default options use kDefaultFixtureDir.
  RouterDouble d;  // the bundled fixture
  const json cfg = d.config();
  const std::string text = renderCurly(cfg);
  // Each level is indented four spaces, and a tag node's name and value share one line, as in
  // "ethernet eth1 {".
  EXPECT_NE(text.find("    ethernet eth1 {\n        address 192.168.10.1/24\n"), std::string::npos);
  EXPECT_EQ(parseCurly(text), cfg);
  // A block missing its closing brace must throw.
  EXPECT_THROW(parseCurly("system {\n host-name x\n"), std::runtime_error);
}

// The standalone program prints its address and stops on SIGTERM.
TEST(RouterDoubleProgram, ServesUntilTerminated) {
  // Runs the standalone program as a child, reads its first stdout line to learn the port, sends
  // one request, then checks that SIGTERM ends it with exit code 0.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Child: stdout becomes the pipe's write end and both original ends are closed; _exit(127) is
  // reached only when execl fails.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(QB_DOUBLE_BIN, QB_DOUBLE_BIN, "--addr", "127.0.0.1:0", "--key", "devkey", "--quiet", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Reads one byte at a time up to the first line feed; the parent has closed its write end, so
  // read returns 0 and the loop ends if the child exits without printing.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
  // The URL is whatever follows "listening on ", port included.
  const std::string url = line.substr(std::string("listening on ").size());
  Reply r = post(url + "/retrieve",
                 "data=" + escape(R"({"op":"exists","path":["system","host-name"]})") + "&key=devkey",
                 "application/x-www-form-urlencoded");
  // Exact body for a successful exists query, in the success, data, error order of a success
  // envelope.
  EXPECT_EQ(r.body, R"({"success": true, "data": true, "error": null})");
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED holds only for a normal exit, so the program must catch SIGTERM and exit 0 rather
  // than die by the signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qbtest
