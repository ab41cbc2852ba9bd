// Live streams under load, run by hand (build with -DQB_BUILD_BENCH=ON):
//
//   stream_bench [seconds]   starts the agent (build/quillbrace-agent, or the
//                            path in QB_AGENT) against an in-process router
//                            double, opens 32 live streams, and prints the
//                            router requests per second and the agent's CPU
//                            time over the window (default 30 s).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "router_double/router_double.hpp"
#include "views/ws_client.hpp"

namespace {

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  int secs = argc > 1 ? std::atoi(argv[1]) : 30;
  const char* agentBin = std::getenv("QB_AGENT") ? std::getenv("QB_AGENT") : "build/quillbrace-agent";
  qbtest::RouterDouble router;
  router.start();
  char dir[] = "/tmp/qb-stream-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string token = "stream-bench-break-glass-token";
  const uint16_t port = 18000 + static_cast<uint16_t>(::getpid() % 2000);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QUILLBRACE_ADMIN_TOKEN", token.c_str(), 1);
    std::freopen("/dev/null", "w", stderr);
    std::string url = router.url();
    ::execl(agentBin, agentBin, "--api-url", url.c_str(), "--api-key", "test-key", "--data-dir", dir, "--addr",
            addr.c_str(), "--demo", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  // Wait for the agent to answer the upgrade.
  std::unique_ptr<qbtest::WsClient> probe;
  for (int i = 0; i < 200; ++i) {
    probe = std::make_unique<qbtest::WsClient>(port, "/api/stream?token=" + token);
    if (probe->status() == 101) break;
    std::this_thread::sleep_for(50ms);
  }
  if (probe->status() != 101) {
    std::fprintf(stderr, "agent did not start\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  probe.reset();

  // --demo keeps the primer out; the history sampler's reads are counted apart.
  auto streamReads = [&] {
    size_t n = 0;
    for (const auto& r : router.requests())
      n += r.path == "/show" && r.payload.value("path", nlohmann::json::array()) == nlohmann::json({"interfaces"});
    return n;
  };
  std::atomic<bool> stop{false};
  std::atomic<size_t> frames{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      qbtest::WsClient ws(port, "/api/stream?token=" + token);
      while (!stop && ws.read(5s)) ++frames;
    });
  }
  std::this_thread::sleep_for(3s);  // every stream open
  size_t reads0 = streamReads(), all0 = router.requests().size(), frames0 = frames;
  double cpu0 = cpuSeconds(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds(pid) - cpu0;
  size_t reads = streamReads() - reads0, all = router.requests().size() - all0, got = frames - frames0;
  stop = true;
  for (auto& t : clients) t.join();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::printf("32 streams for %.1f s: %.1f stream reads/s, %.1f router requests/s in all, %.1f frames/s received\n",
              elapsed, reads / elapsed, all / elapsed, got / elapsed);
  std::printf("agent CPU: %.2f s over the window (%.1f%% of one core)\n", cpu, 100 * cpu / elapsed);
  std::filesystem::remove_all(dir);
  return 0;
}
