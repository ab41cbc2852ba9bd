// Runs the built agent as a child process with a clean environment and
// collects what it writes to standard error.
#pragma once

#include "core/file_support.hpp"
#include "support/eventually.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace qbtest {

class AgentProcess {
 public:
  // Starts the agent (QB_AGENT_BIN unless another build of it is named)
  // with args; env holds the only environment variables besides PATH and
  // HOME.
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               const std::string& binary = QB_AGENT_BIN) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const char* keep : {"PATH", "HOME"})
      if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    int rc = posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("spawn " + argv[0]);
    }
    out_ = fds[0];
  }

  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Reads standard error until it holds text (true) or the time is up or the
  // child closed it (false).
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (stderr_.find(text) == std::string::npos) {
      if (!readSome(until)) return stderr_.find(text) != std::string::npos;
    }
    return true;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the child to end and returns its exit status (128 + the
  // signal number when a signal ended it, -1 on time-out).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (readSome(until)) {
    }
    while (true) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(st)) return WEXITSTATUS(st);
        if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
        return -1;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      ::usleep(10000);
    }
  }

  const std::string& output() const { return stderr_; }

 private:
  // One read of standard error; false at its end or when the time is up.
  bool readSome(std::chrono::steady_clock::time_point until) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      out_, POLLIN, 0
    };
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return r < 0 && errno == EINTR;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    stderr_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  bool eof_ = false;
  std::string stderr_;
};

struct RunResult {
  int status;
  std::string err;
};

// Runs the agent to its end.
inline RunResult runAgent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  AgentProcess p(args, env);
  int st = p.wait();
  return {st, p.output()};
}

// A port that was free a moment ago on 127.0.0.1 (bound once, then closed).
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A request (GET, or one with a body: POST, PUT, ...) with extra header
// lines ("Name: value"); the status (0 when the request failed or the time
// ran out) and the body.
inline std::pair<long, std::string> httpSend(const std::string& method, const std::string& url,
                                             const std::vector<std::string>& headers, const std::string& body,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  CURL* c = curl_easy_init();
  std::string answer;
  curl_slist* lines = nullptr;
  for (const auto& h : headers) lines = curl_slist_append(lines, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  curl_slist_free_all(lines);
  return {status, answer};
}

// GET url with extra header lines; the status (0 when the request failed)
// and the body.
inline std::pair<long, std::string> httpGet(const std::string& url, const std::vector<std::string>& headers = {}) {
  return httpSend("GET", url, headers, {});
}

// Starts the agent on a free loopback port (set in addr; --addr is added to
// args) and returns it once it has answered GET /health itself. The port may
// be taken by someone else between the probe and the agent's bind; then the
// agent stops and another port is tried. nullptr when no attempt worked (the
// agent's output is in what).
inline std::unique_ptr<AgentProcess> startServing(std::vector<std::string> args,
                                                  const std::map<std::string, std::string>& env, std::string& addr,
                                                  std::string& what, const std::string& binary = QB_AGENT_BIN) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    addr = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--addr", addr});
    auto agent = std::make_unique<AgentProcess>(all, env, binary);
    if (!agent->waitFor("msg=listening")) {
      what = agent->output();
      return nullptr;
    }
    // "listening" comes before the bind: ask until the agent answers or
    // reports that its listener stopped.
    bool answered = false;
    eventually(
        [&] {
          auto [status, body] = httpGet("http://" + addr + "/health");
          answered = status == 200 && agent->waitFor("msg=request method=GET path=/health status=200");
          return answered || agent->waitFor("listener stopped", std::chrono::milliseconds(50));
        },
        std::chrono::seconds(20));
    if (answered) return agent;
    agent->signal(SIGTERM);
    agent->wait();
    what = agent->output();
    if (what.find("listener stopped") == std::string::npos) return nullptr;
  }
  what = "no free port found";
  return nullptr;
}

}  // namespace qbtest
