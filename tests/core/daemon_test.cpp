/*
 * Tests daemon start-up. reconcileSettings clamps the interval and defaults the mode, and mkdirAll
 * and StopChannel are checked on their own. The agent is also run as a process: bad flags end with
 * status 2 and an error line before any data directory exists, and a data directory that cannot be
 * made ends with status 1.
 */
#include "core/daemon.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.hpp"

using namespace qb;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// True when stat succeeds; a broken path or one not reachable both read as absent.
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

TEST(ReconcileSettings, ClampsTheIntervalAndNamesTheMode) {
  struct Case {
    std::string mode;
    Duration interval;
    Duration wantInterval;
    std::string wantMode;
  };
  using std::chrono::seconds;
  // Intervals below 10 s rise to that floor and 10 s itself stays. An empty mode becomes "stage",
  // and only "commit" sets the commit flag.
  for (const auto& c : std::vector<Case>{
           {"stage", seconds(3), seconds(10), "stage"},
           {"", seconds(60), seconds(60), "stage"},
           {"commit", std::chrono::milliseconds(500), seconds(10), "commit"},
           {"commit", seconds(10), seconds(10), "commit"},
       }) {
    Options o;
    o.reconcileMode = c.mode;
    o.reconcileInterval = c.interval;
    o.reconcileFile = "desired.yaml";
    o.reconcileDelay = seconds(1);
    o.reconcileConfirm = 5;
    ReconcileSettings s = reconcileSettings(o);
    EXPECT_EQ(s.interval, c.wantInterval) << c.mode;
    EXPECT_EQ(s.mode, c.wantMode);
    EXPECT_EQ(s.commit, c.wantMode == "commit");
    // Delay, confirm minutes and path are copied from the options unchanged.
    EXPECT_EQ(s.delay, seconds(1));
    EXPECT_EQ(s.confirmMinutes, 5);
    EXPECT_EQ(s.path, "desired.yaml");
  }
}

TEST(MkdirAll, CreatesParentsAndRefusesFiles) {
  qbtest::TempDir dir;
  std::string deep = dir / "a/b/c";
  // The result converts to false on success and compares equal to the error text on failure.
  EXPECT_FALSE(mkdirAll(deep, 0700));
  EXPECT_EQ(permOf(dir / "a") & 0700, 0700u);
  EXPECT_EQ(permOf(deep) & 077, 0u);
  EXPECT_FALSE(mkdirAll(deep + "/", 0700));  // exists
  ::chmod(deep.c_str(), 0755);
  EXPECT_FALSE(mkdirAll(deep, 0700));
  EXPECT_EQ(permOf(deep), 0755u);  // an existing directory keeps its mode

  std::ofstream(dir / "f") << "x";
  EXPECT_EQ(mkdirAll(dir / "f", 0700), "mkdir " + (dir / "f") + ": not a directory");
  // For a path below a file, the error names the file itself, the first component that is not a
  // directory.
  EXPECT_EQ(mkdirAll(dir / "f/sub", 0700), "mkdir " + (dir / "f") + ": not a directory");
}

TEST(StopChannel, ClosesOnceForEveryWatcher) {
  StopChannel stop;
  EXPECT_FALSE(stop.waitFor(std::chrono::milliseconds(1)));
  std::thread t([&] { EXPECT_TRUE(stop.waitFor(std::chrono::minutes(1))); });
  stop.close();
  t.join();
  EXPECT_TRUE(stop.closed());
  EXPECT_TRUE(stop.waitFor(Duration(0)));
}

TEST(Daemon, EarlyChecksEndWithTheirStatus) {
  qbtest::TempDir dir;
  std::ofstream(dir / "file") << "x";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string contains;
    std::string absent;
  };
  const std::string data = dir / "data";
  for (const auto& c : std::vector<Case>{
           {{"--reconcile-mode", "Stage"}, 2, "level=ERROR msg=\"--reconcile-mode must be stage or commit\" got=Stage\n", ""},
           {{"--reconcile-mode", "commit "}, 2, "msg=\"--reconcile-mode must be stage or commit\" got=\"commit \"\n", ""},
           {{"--tls-key", dir / "k"}, 2, "level=ERROR msg=\"--tls-cert and --tls-key must be given together\"\n", ""},
           {{"--tls-cert", dir / "c"}, 2, "msg=\"--tls-cert and --tls-key must be given together\"\n", ""},
           // The clamp warning comes before the certificate check.
           {{"--reconcile-file", dir / "d.yaml", "--reconcile-interval", "3s", "--tls-key", "k"}, 2,
            "level=WARN msg=\"clamping --reconcile-interval to the 10s floor\" requested=3s\n", ""},
           {{"--reconcile-interval", "3s", "--tls-key", "k"}, 2, "", "clamping"},
       }) {
    // Each run uses the same data directory path, which the checks must reject before creating it.
    std::vector<std::string> args{"--demo", "--data-dir", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = qbtest::runAgent(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.contains));
    if (!c.absent.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr(c.absent)));
    }
    // Every refusal above happens before the data directory would be made.
    EXPECT_FALSE(exists(data)) << "data dir created before the checks";
  }

  // A data directory under a plain file cannot be created, so start-up fails later with status 1
  // and mkdirAll's error in the err field.
  auto r = qbtest::runAgent({"--demo", "--data-dir", dir / "file/sub"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("level=ERROR msg=\"cannot create data dir\" dir=" + (dir / "file/sub") +
                               " err=\"mkdir " + (dir / "file") + ": not a directory\"\n"));
}
