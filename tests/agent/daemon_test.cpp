#include "agent/daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agent_process.hpp"

using namespace qb;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

mode_t permOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(Daemon, EarlyChecksEndWithTheirStatus) {
  qbtest::ScratchDir dir;
  std::ofstream(dir / "file") << "x";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string contains;
    std::string absent;
  };
  const std::string data = dir / "data";
  for (const auto& c : std::vector<Case>{
           {{"--reconcile-mode", "Stage"},
            2,
            "level=ERROR msg=\"--reconcile-mode must be stage or commit\" got=Stage\n",
            ""},
           {{"--reconcile-mode", "commit "},
            2,
            "msg=\"--reconcile-mode must be stage or commit\" got=\"commit \"\n",
            ""},
           {{"--tls-key", dir / "k"}, 2, "level=ERROR msg=\"--tls-cert and --tls-key must be given together\"\n", ""},
           {{"--tls-cert", dir / "c"}, 2, "msg=\"--tls-cert and --tls-key must be given together\"\n", ""},
           // The clamp warning comes before the certificate check.
           {{"--reconcile-file", dir / "d.yaml", "--reconcile-interval", "3s", "--tls-key", "k"},
            2,
            "level=WARN msg=\"clamping --reconcile-interval to the 10s floor\" requested=3s\n",
            ""},
           {{"--reconcile-interval", "3s", "--tls-key", "k"}, 2, "", "clamping"},
       }) {
    std::vector<std::string> args{"--demo", "--data-dir", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qbtest::runAgent(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.contains));
    if (!c.absent.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr(c.absent)));
    }
    EXPECT_FALSE(exists(data)) << "data dir created before the checks";
  }

  auto r = qbtest::runAgent({"--demo", "--data-dir", dir / "file/sub"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("level=ERROR msg=\"cannot create data dir\" dir=" + (dir / "file/sub") +
                               " err=\"mkdir " + (dir / "file") + ": not a directory\"\n"));
}

// ---- a running daemon ------------------------------------------------------

namespace {

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

}  // namespace

TEST(Daemon, ServesHealthAndStopsOnSIGTERM) {
  qbtest::ScratchDir dir;
  const std::string data = dir / "a/b";
  std::string addr, why;
  auto agent = qbtest::startServing({"--demo", "--api-url", "http://127.0.0.1:9///", "--data-dir", data}, {}, addr,
                                    why);
  ASSERT_TRUE(agent) << why;
  EXPECT_THAT(agent->output(), HasSubstr("level=INFO msg=listening addr=" + addr +
                                         " tls=false vyos=http://127.0.0.1:9 version=0.4.0\n"));
  EXPECT_THAT(agent->output(), Not(HasSubstr("plain HTTP")));
  EXPECT_EQ(permOf(dir / "a"), 0700u);
  EXPECT_EQ(permOf(data), 0700u);
  auto [status, body] = qbtest::httpGet("http://" + addr + "/health");
  EXPECT_EQ(status, 200);
  EXPECT_THAT(body, HasSubstr("\"version\":\"0.4.0\""));

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << agent->output();
  const std::string& out = agent->output();
  size_t down = out.find("level=INFO msg=\"shutting down\"\n");
  size_t stopped = out.find("level=INFO msg=stopped\n");
  ASSERT_NE(down, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(down, stopped);
  EXPECT_THAT(out, Not(HasSubstr("graceful shutdown timed out")));
}

TEST(Daemon, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  // The agent inherits a low soft limit from this process.
  rlimit low = mine;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  qbtest::ScratchDir dir;
  std::string addr, why;
  auto agent = qbtest::startServing({"--demo", "--data-dir", dir / "d"}, {}, addr, why);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(agent) << why;
  std::ifstream limits("/proc/" + std::to_string(agent->pid()) + "/limits");
  std::string line, want = "Max open files";
  bool found = false;
  while (std::getline(limits, line)) {
    if (line.rfind(want, 0) != 0) continue;
    found = true;
    std::istringstream in(line.substr(want.size()));
    std::string soft, hard;
    in >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
  }
  EXPECT_TRUE(found);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
}

TEST(Daemon, ListenerFailureEndsWithStatusOne) {
  // A port held by this test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  qbtest::ScratchDir dir;
  struct Case {
    std::string addr;
    bool plainWarning;
  };
  // 192.0.2.1 is a documentation address that no host here owns: binding
  // to it fails without any traffic.
  for (const auto& c : std::vector<Case>{{busy, false}, {"192.0.2.1:8090", true}}) {
    auto r = qbtest::runAgent({"--demo", "--addr", c.addr, "--data-dir", dir / "d"});
    EXPECT_EQ(r.status, 1) << r.err;
    size_t listening = r.err.find("msg=listening addr=" + c.addr + " ");
    size_t stopped = r.err.find("level=ERROR msg=\"listener stopped\" err=");
    ASSERT_NE(listening, std::string::npos) << r.err;
    ASSERT_NE(stopped, std::string::npos) << r.err;
    EXPECT_LT(listening, stopped);
    EXPECT_EQ(r.err.find(
                  "level=WARN msg=\"serving management UI over plain HTTP on a non-loopback address\" addr=" + c.addr +
                  " fix=\"pass --tls-cert/--tls-key, or --tls-self-signed, or front it with a TLS "
                  "proxy\"\n") != std::string::npos,
              c.plainWarning)
        << r.err;
  }
  ::close(fd);
}

TEST(Daemon, ShutdownGraceIsFifteenSecondsUnlessATestShortensIt) {
  EXPECT_EQ(kShutdownGrace, std::chrono::seconds(15));
  // The program's entry point gives the daemon the defaults; only the test
  // build of the agent (short_grace_main.cpp) shortens the grace.
  EXPECT_EQ(DaemonSettings{}.shutdownGrace, kShutdownGrace);
}

// The grace period is shortened to 1 s here (the agent's test build); the
// 15 s one is the same code.
TEST(Daemon, ShutdownWaitsTheGracePeriodForAnOpenRequest) {
  // A "router" that takes connections and never answers: the request below
  // stays open in its handler.
  int router = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(router, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(router, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(router, reinterpret_cast<sockaddr*>(&a), &len);
  std::string routerURL = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  qbtest::ScratchDir dir;
  {
    // --demo keeps the cache primer away from the router.
    std::string addr, why;
    auto agent = qbtest::startServing({"--demo", "--api-url", routerURL, "--data-dir", dir / "d"},
                                      {{"QUILLBRACE_ADMIN_TOKEN", "break-glass-token-for-this-test"}}, addr, why,
                                      QB_AGENT_SHORT_GRACE_BIN);
    ASSERT_TRUE(agent) << why;

    std::thread client([&] {
      CURL* c = curl_easy_init();
      std::string body;
      curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer break-glass-token-for-this-test");
      std::string url = "http://" + addr + "/api/commit/confirm";
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 60000L);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      curl_easy_perform(c);  // ends when the agent does
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    });

    // The handler is in its router call once the router sees its request
    // (the history sampler's reads, which --demo keeps, are held unanswered
    // too).
    std::vector<int> held;
    for (bool confirmSeen = false; !confirmSeen;) {
      struct pollfd p {
        router, POLLIN, 0
      };
      if (::poll(&p, 1, 20000) != 1) {
        agent->signal(SIGKILL);
        client.join();
        for (int fd : held) ::close(fd);
        FAIL() << "the request never reached the router\n" << agent->output();
      }
      int fd = ::accept(router, nullptr, nullptr);
      held.push_back(fd);
      std::string head;
      char buf[1024];
      struct pollfd in {
        fd, POLLIN, 0
      };
      while (head.find("\r\n\r\n") == std::string::npos && ::poll(&in, 1, 5000) == 1) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      confirmSeen = head.rfind("POST /configure ", 0) == 0;
    }

    agent->signal(SIGTERM);
    // A second signal does not cut the shutdown short.
    EXPECT_TRUE(agent->waitFor("msg=\"shutting down\"")) << agent->output();
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(std::chrono::seconds(60)), 0) << agent->output();
    client.join();
    for (int fd : held) ::close(fd);
    const std::string& out = agent->output();
    size_t down = out.find("msg=\"shutting down\"");
    size_t late = out.find("level=WARN msg=\"graceful shutdown timed out\" err=");
    size_t stopped = out.find("msg=stopped\n");
    ASSERT_NE(down, std::string::npos) << out;
    ASSERT_NE(late, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(down, late);
    EXPECT_LT(late, stopped);
  }
  ::close(router);
}

namespace {

// PUT body to url with a bearer secret; the status (0 when the request
// failed) and the body.
std::pair<long, std::string> putWithBearer(const std::string& url, const std::string& secret, const std::string& body) {
  CURL* c = curl_easy_init();
  std::string answer;
  curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + secret).c_str());
  h = curl_slist_append(h, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return {status, answer};
}

std::string slurpFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The state file cannot be replaced while a directory stands where its
// temporary file goes (root writes through any mode, not through that). A
// change made then is refused as unwritten; the stop's last try writes it
// when the way is clear again, and otherwise names the loss and ends with
// status 1.
TEST(Daemon, AStopThatCannotWriteTheStateFileEndsWithStatusOne) {
  struct Case {
    const char* name;
    bool clearedBeforeTheStop;
    int status;
  };
  for (const Case& c : {Case{"the disk stays full", false, 1}, Case{"the disk has room again", true, 0}}) {
    qbtest::ScratchDir dir;
    const std::string data = dir / "d";
    const std::string secret = "break-glass-token-for-this-test";
    std::string addr, why;
    auto agent = qbtest::startServing({"--demo", "--api-url", "http://127.0.0.1:9", "--data-dir", data},
                                      {{"QUILLBRACE_ADMIN_TOKEN", secret}}, addr, why);
    ASSERT_TRUE(agent) << why;
    const std::string tmp = data + "/state.json.tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0) << c.name;
    { std::ofstream(tmp + "/keep") << "x"; }  // so that nobody can remove it in passing

    auto [status, body] = putWithBearer("http://" + addr + "/api/admin/settings", secret,
                                        R"({"session_ttl_minutes": 61, "require_totp": false, "audit_retention": 2000,)"
                                        R"( "commit_confirm_minutes": 2})");
    EXPECT_EQ(status, 500) << c.name << ": " << body;
    EXPECT_THAT(body, HasSubstr("\"error\":\"persist: write state: open " + tmp + ": is a directory\"")) << c.name;

    if (c.clearedBeforeTheStop) {
      ::unlink((tmp + "/keep").c_str());
      ::rmdir(tmp.c_str());
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), c.status) << c.name << "\n" << agent->output();
    const std::string& out = agent->output();
    EXPECT_THAT(out, HasSubstr("msg=stopped\n")) << c.name;
    const std::string file = slurpFile(data + "/state.json");
    if (c.clearedBeforeTheStop) {
      EXPECT_THAT(out, Not(HasSubstr("state changes lost"))) << c.name << "\n" << out;
      EXPECT_THAT(file, HasSubstr("\"session_ttl_minutes\": 61")) << c.name;
      EXPECT_THAT(file, HasSubstr("\"operation\": \"update-settings\"")) << c.name;
    } else {
      EXPECT_THAT(out, HasSubstr("level=ERROR msg=\"state changes lost\" unwritten=")) << c.name << "\n" << out;
      EXPECT_THAT(out, HasSubstr("operations=update-settings")) << c.name << "\n" << out;
      EXPECT_THAT(file, HasSubstr("\"session_ttl_minutes\": 720")) << c.name;
    }
  }
}
