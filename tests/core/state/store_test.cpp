#include "core/state/store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/agent_process.hpp"
#include "core/file_support.hpp"
#include "core/base/log.hpp"
#include "support/eventually.hpp"
#include "support/failing_disk.hpp"
#include "support/manual_clock.hpp"
#include "support/log_capture.hpp"

using namespace qb;
namespace fs = std::filesystem;

namespace {

using qbtest::modeOf;
using qbtest::slurp;
using qbtest::spit;

using qb::testing::FailingDisk;
using qb::testing::LogCapture;

AuditEntry entry(std::string op) {
  AuditEntry e;
  e.actor = "alice";
  e.operation = std::move(op);
  e.success = true;
  return e;
}

std::vector<std::string> ops(const std::vector<AuditEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.operation);
  return out;
}

}  // namespace

TEST(Store, EmptyDirOpensWithDefaultsAndWritesTheFile) {
  qbtest::ScratchDir d;
  auto s = OpenStore(d.path());
  s->Read([](const State& st) {
    EXPECT_TRUE(st.users.empty());
    EXPECT_TRUE(st.tokens.empty());
    EXPECT_TRUE(st.sessions.empty());
    EXPECT_TRUE(st.audit.empty());
    EXPECT_TRUE(st.features.empty());
    EXPECT_EQ(st.settings, Settings{});
  });
  EXPECT_EQ(slurp(d.file("state.json")),
            "{\n"
            "  \"users\": [],\n"
            "  \"tokens\": [],\n"
            "  \"sessions\": [],\n"
            "  \"audit\": [],\n"
            "  \"settings\": {\n"
            "    \"session_ttl_minutes\": 720,\n"
            "    \"require_totp\": false,\n"
            "    \"audit_retention\": 2000,\n"
            "    \"commit_confirm_minutes\": 2\n"
            "  }\n"
            "}");
  EXPECT_EQ(modeOf(d.file("state.json")), 0600u);
  EXPECT_EQ(modeOf(d.file("state.lock")), 0600u);
  EXPECT_FALSE(fs::exists(d.file("state.json.tmp")));
}

TEST(Store, DecodesOverDefaults) {
  struct Case {
    const char* name;
    const char* file;
    Settings want;
  };
  for (
      const auto& c : std::vector<Case>{
          {"ttl 0 resets all four",
           R"({"settings":{"session_ttl_minutes":0,"require_totp":true,"audit_retention":5,"commit_confirm_minutes":9}})",
           Settings{}},
          {"missing retention keeps 2000",
           R"({"settings":{"session_ttl_minutes":60,"require_totp":true,"commit_confirm_minutes":5}})",
           Settings{60, true, 2000, 5}},
          {"settings merged member by member", R"({"settings":{"audit_retention":10}})", Settings{720, false, 10, 2}},
          {"null members keep defaults", R"({"settings":{"session_ttl_minutes":null,"audit_retention":7}})",
           Settings{720, false, 7, 2}},
          {"null settings",
           R"({"settings":null,"users":null,"tokens":null,"sessions":null,"audit":null,"features":null})", Settings{}},
          {"whole file null", "null", Settings{}},
          {"unknown members ignored", R"({"other":1,"settings":{"x":true,"require_totp":true}})",
           Settings{720, true, 2000, 2}},
          {"names match without regard to case", R"({"Settings":{"Audit_Retention":9,"REQUIRE_TOTP":true}})",
           Settings{720, true, 9, 2}},
          {"later members win", R"({"settings":{"audit_retention":1,"AUDIT_RETENTION":4}})",
           Settings{720, false, 4, 2}},
      }) {
    qbtest::ScratchDir d;
    spit(d.file("state.json"), c.file);
    auto s = OpenStore(d.path());
    EXPECT_EQ(s->Read([](const State& st) { return st.settings; }), c.want) << c.name;
    auto j = ordered_json::parse(slurp(d.file("state.json")));
    EXPECT_FALSE(j.contains("features")) << c.name;
    EXPECT_FALSE(j.contains("other")) << c.name;
  }
}

TEST(Store, RecordsSurviveARewrite) {
  qbtest::ScratchDir d;
  spit(
      d.file("state.json"),
      R"({"users":[{"name":"alice","zeta":1,"password_hash":"ab","role":"admin","created_at":"2025-03-01T09:30:00Z"}],)"
      R"("tokens":[{"id":"t1","role":"viewer","expires_at":"2001-01-01T00:00:00Z"}],)"
      R"("features":["dns","vpn"],)"
      R"("audit":[{"timestamp":"2025-03-01T09:30:00Z","actor":"bob","operation":"x","success":true,"path":["a"],"other":3}]})");
  {
    auto s = OpenStore(d.path());
    EXPECT_TRUE(s->Write([](State& st) { st.features.push_back("ids"); }).ok());
  }
  auto j = ordered_json::parse(slurp(d.file("state.json")));
  // Members that the records do not define are dropped.
  EXPECT_EQ(toJSON(j["users"][0]),
            R"({"name":"alice","password_hash":"ab","salt":"","role":"admin","totp_enabled":false,)"
            R"("must_change_password":false,"created_at":"2025-03-01T09:30:00Z","last_login":"0001-01-01T00:00:00Z"})");
  // An expired token is never pruned.
  EXPECT_EQ(j["tokens"][0]["id"], "t1");
  EXPECT_EQ(j["tokens"][0]["expires_at"], "2001-01-01T00:00:00Z");
  EXPECT_EQ(toJSON(j["features"]), R"(["dns","vpn","ids"])");
  EXPECT_EQ(toJSON(j["audit"][0]),
            R"({"timestamp":"2025-03-01T09:30:00Z","actor":"bob","operation":"x","path":["a"],"success":true})");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"users", "tokens", "sessions", "audit", "settings", "features"}));
}

TEST(Store, AuditEntryLeavesOutEmptyOptionalMembers) {
  AuditEntry bare = entry("login");
  bare.timestamp = "2025-03-01T09:30:00Z";
  EXPECT_EQ(toJSON(ordered_json(bare)),
            R"({"timestamp":"2025-03-01T09:30:00Z","actor":"alice","operation":"login","success":true})");
  AuditEntry full = bare;
  full.role = "admin";
  full.remoteIP = "127.0.0.1";
  full.path = {"interfaces", "eth0"};
  full.commands = {"set interfaces ethernet eth0"};
  full.success = false;
  full.error = "boom <&>";
  EXPECT_EQ(toJSON(ordered_json(full)),
            R"({"timestamp":"2025-03-01T09:30:00Z","actor":"alice","role":"admin","remote_ip":"127.0.0.1",)"
            R"("operation":"login","path":["interfaces","eth0"],"commands":["set interfaces ethernet eth0"],)"
            R"("success":false,"error":"boom \u003c\u0026\u003e"})");
  AuditEntry back;
  from_json(ordered_json(full), back);
  EXPECT_EQ(back, full);
}

TEST(Store, RetentionCutsTheOldestAtOpen) {
  struct Case {
    int retention;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {3, {"e3", "e4", "e5"}},
           {5, {"e1", "e2", "e3", "e4", "e5"}},
           {0, {"e1", "e2", "e3", "e4", "e5"}},
           {-1, {"e1", "e2", "e3", "e4", "e5"}},
       }) {
    qbtest::ScratchDir d;
    ordered_json j = State{};
    j["settings"]["audit_retention"] = c.retention;
    for (int i = 1; i <= 5; ++i) j["audit"].push_back(ordered_json(entry(fmt::format("e{}", i))));
    spit(d.file("state.json"), toJSONIndent(j));
    auto s = OpenStore(d.path());
    EXPECT_EQ(ops(s->Read([](const State& st) { return st.audit; })), c.want) << c.retention;
    auto disk = ordered_json::parse(slurp(d.file("state.json")));
    EXPECT_EQ(disk["audit"].size(), c.want.size()) << c.retention;
  }
}

TEST(Store, RecordAppliesRetentionAndStampsUTC) {
  qbtest::ScratchDir d;
  auto s = OpenStore(d.path());
  EXPECT_TRUE(s->Write([](State& st) { st.settings.auditRetention = 2; }).ok());
  auto before = formatRFC3339UTC(std::chrono::system_clock::now());
  for (const char* op : {"a", "b", "c"}) {
    AuditEntry e = entry(op);
    e.timestamp = "1999-01-01T00:00:00Z";  // replaced
    s->Record(e);
  }
  auto after = formatRFC3339UTC(std::chrono::system_clock::now());
  auto all = s->RecentAudit(0);
  ASSERT_EQ(ops(all), (std::vector<std::string>{"c", "b"}));
  for (const auto& e : all) {
    ASSERT_EQ(e.timestamp.size(), 20u) << e.timestamp;
    EXPECT_EQ(e.timestamp[10], 'T');
    EXPECT_EQ(e.timestamp.back(), 'Z');
    EXPECT_GE(e.timestamp, before);
    EXPECT_LE(e.timestamp, after);
  }
  auto disk = ordered_json::parse(slurp(d.file("state.json")));
  ASSERT_EQ(disk["audit"].size(), 2u);
  EXPECT_EQ(disk["audit"][1]["operation"], "c");
}

TEST(Store, RecentAuditBounds) {
  qbtest::ScratchDir d;
  auto s = OpenStore(d.path());
  EXPECT_TRUE(s->RecentAudit(5).empty());
  for (const char* op : {"a", "b", "c", "d"}) s->Record(entry(op));
  struct Case {
    int64_t n;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {2, {"d", "c"}},
           {4, {"d", "c", "b", "a"}},
           {0, {"d", "c", "b", "a"}},
           {-3, {"d", "c", "b", "a"}},
           {100, {"d", "c", "b", "a"}},
       }) {
    EXPECT_EQ(ops(s->RecentAudit(c.n)), c.want) << c.n;
  }
}

TEST(Store, RecordStampsWithTheStoresClock) {
  qbtest::ScratchDir d;
  qbtest::ManualClock clock;
  StoreIO io;
  io.now = clock.systemNowFunction();
  auto s = OpenStore(d.path(), io);
  clock.advance(std::chrono::milliseconds(61'900));
  s->Record(entry("a"));
  EXPECT_EQ(s->RecentAudit(0).at(0).timestamp, "2026-03-04T05:01:01Z");
}

TEST(Store, ExpiredSessionsGoAtOpenAndAtWrite) {
  using namespace std::chrono;
  qbtest::ScratchDir d;
  qbtest::ManualClock clock;
  // A second and a half from the clock's start, with the fraction written out.
  spit(d.file("state.json"), R"({"sessions":[)"
                             R"({"id":"past","expires_at":"2000-01-01T10:00:00.5+01:00"},)"
                             R"({"id":"future","expires_at":"2999-01-01T00:00:00.123456789Z"},)"
                             R"({"id":"none"},)"
                             R"({"id":"soon","expires_at":"2026-03-04T05:00:01.500000000Z"}]})");
  StoreIO io;
  io.now = clock.systemNowFunction();
  auto s = OpenStore(d.path(), io);
  auto ids = [&] {
    return s->Read([](const State& st) {
      std::vector<std::string> out;
      for (const auto& x : st.sessions) out.push_back(x.id);
      return out;
    });
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"future", "soon"}));
  clock.advance(milliseconds(1499));  // its last millisecond: the fraction counts
  EXPECT_TRUE(s->Write([](State&) {}).ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"future", "soon"}));
  // Not pruned by reads, only by the next change.
  clock.advance(milliseconds(2));
  EXPECT_EQ(ids(), (std::vector<std::string>{"future", "soon"}));
  EXPECT_TRUE(s->Write([](State&) {}).ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"future"}));
}

TEST(Store, RefusesBadFilesAndReleasesTheLock) {
  struct Case {
    const char* file;
    const char* cause;  // a piece of the message after "parse <path>: "
  };
  for (const auto& c : std::vector<Case>{
           {"{", "unexpected end of input"},
           {"", "unexpected end of input"},
           {"[]", "state: expected an object, found a list"},
           {R"({"settings":{"audit_retention":"x"}})", "settings.audit_retention: expected an integer, found a string"},
           {R"({"settings":{"session_ttl_minutes":1.5}})", "settings.session_ttl_minutes: expected an integer"},
           {R"({"settings":{"require_totp":1}})", "settings.require_totp: expected a boolean"},
           {R"({"audit":[{"success":"yes"}]})", "audit[0].success: expected a boolean"},
           {R"({"users":{}})", "users: expected a list"},
           {R"({"users":[3]})", "users[0]: expected an object"},
           {R"({"features":["a",2]})", "features[1]: expected a string"},
           {R"({"sessions":[{"expires_at":"tomorrow"}]})", "sessions[0]: "},
           {R"({"tokens":[{"id":7}]})", "tokens[0]: "},
       }) {
    qbtest::ScratchDir d;
    spit(d.file("state.json"), c.file);
    try {
      OpenStore(d.path());
      ADD_FAILURE() << "opened: " << c.file;
    } catch (const std::exception& e) {
      std::string msg = e.what();
      EXPECT_FALSE(isLockBusy(e));
      EXPECT_TRUE(msg.starts_with("parse " + d.file("state.json") + ": ")) << msg;
      EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
    }
    EXPECT_EQ(slurp(d.file("state.json")), c.file);
    // The lock was released: a corrected file opens.
    spit(d.file("state.json"), "{}");
    EXPECT_NO_THROW(OpenStore(d.path())) << c.file;
  }
}

TEST(Store, UnreadableStateFails) {
  qbtest::ScratchDir d;
  fs::create_directory(d.file("state.json"));
  try {
    OpenStore(d.path());
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "read state: read " + d.file("state.json") + ": is a directory");
  }
  fs::remove(d.file("state.json"));
  EXPECT_NO_THROW(OpenStore(d.path()));
}

TEST(Store, MissingDirectoryCannotBeLocked) {
  qbtest::ScratchDir d;
  try {
    OpenStore(d.file("missing"));
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    EXPECT_FALSE(isLockBusy(e));
    EXPECT_EQ(std::string(e.what()),
              "lock data dir: open " + d.file("missing/state.lock") + ": no such file or directory");
  }
}

TEST(Store, SecondOpenIsRefusedWhileTheFirstHoldsTheLock) {
  qbtest::ScratchDir d;
  auto first = OpenStore(d.path());
  try {
    OpenStore(d.path());
    ADD_FAILURE() << "second open succeeded";
  } catch (const LockBusyError& e) {
    EXPECT_STREQ(e.what(), "the state file is owned by a running agent");
  }
  // Recognised also when wrapped.
  try {
    try {
      OpenStore(d.path());
    } catch (...) {
      std::throw_with_nested(std::runtime_error("starting"));
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(isLockBusy(e));
  }

  // Another process is refused too.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 2;
    try {
      lockDataDir(d.path());
      code = 1;
    } catch (const LockBusyError&) {
      code = 0;
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child got the lock, 2: another failure";

  first->Close();
  first->Close();  // once only
  EXPECT_NO_THROW(OpenStore(d.path()));
}

TEST(Store, FailedRewriteKeepsTheChangeInMemory) {
  qbtest::ScratchDir d;
  auto s = OpenStore(d.path());
  const std::string onDisk = slurp(d.file("state.json"));
  fs::create_directory(d.file("state.json.tmp"));  // the temporary file cannot be opened
  LogCapture logs;

  auto err = s->Write([](State& st) { st.features.push_back("dns"); });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), "write state: open " + d.file("state.json.tmp") + ": is a directory");
  s->Record(entry("app-pull"));
  EXPECT_NE(logs.text().find("level=ERROR msg=\"audit write failed\" err=\"write state: open "), std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("operation=app-pull"), std::string::npos) << logs.text();
  EXPECT_EQ(slurp(d.file("state.json")), onDisk);
  EXPECT_EQ(ops(s->RecentAudit(0)), (std::vector<std::string>{"app-pull"}));

  fs::remove(d.file("state.json.tmp"));
  EXPECT_TRUE(s->Write([](State&) {}).ok());
  auto disk = ordered_json::parse(slurp(d.file("state.json")));
  EXPECT_EQ(toJSON(disk["features"]), R"(["dns"])");
  EXPECT_EQ(disk["audit"][0]["operation"], "app-pull");
}

// The features list as the file holds it ("" when it has none).
std::string featuresOnDisk(const qbtest::ScratchDir& d) {
  auto j = ordered_json::parse(slurp(d.file("state.json")));
  return j.contains("features") ? toJSON(j["features"]) : "";
}

TEST(StoreBehind, TheAgentRetriesEveryFiveSecondsAndSaysSoOnceAMinute) {
  // The agent opens its store with the defaults; tests shorten them.
  EXPECT_EQ(StoreIO{}.retryEvery, std::chrono::seconds(5));
  EXPECT_EQ(StoreIO{}.reportEvery, std::chrono::minutes(1));
}

TEST(StoreBehind, TheRetryWritesAFailedChangeOnceTheDiskHasRoom) {
  qbtest::ScratchDir d;
  FailingDisk disk;
  auto s = OpenStore(d.path(), disk.io());
  LogCapture logs;
  disk.fill();
  Status w = s->Write([](State& st) { st.features.push_back("dns"); });
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), FailingDisk::fullText(d.file("state.json")));
  s->Record(entry("app-pull"));
  EXPECT_EQ(s->Unwritten(), 2u);
  // The retry keeps trying, and failing, while the disk is full.
  const int before = disk.calls();
  ASSERT_TRUE(qbtest::eventually([&] { return disk.calls() >= before + 5; }));
  EXPECT_EQ(featuresOnDisk(d), "");
  EXPECT_EQ(s->Unwritten(), 2u);

  // No other write comes: the retry alone brings both changes to the file.
  disk.free();
  ASSERT_TRUE(qbtest::eventually([&] { return s->Unwritten() == 0; })) << logs.text();
  EXPECT_EQ(featuresOnDisk(d), R"(["dns"])");
  auto j = ordered_json::parse(slurp(d.file("state.json")));
  EXPECT_EQ(j["audit"][0]["operation"], "app-pull");
  auto caught = logs.withMessage("state file written again");
  ASSERT_EQ(caught.size(), 1u) << logs.text();
  EXPECT_NE(caught[0].find("unwritten=2 behind_since="), std::string::npos) << caught[0];
}

TEST(StoreBehind, TheNextGoodWriteAlsoCatchesUp) {
  qbtest::ScratchDir d;
  FailingDisk disk;
  auto s = OpenStore(d.path(), disk.io(std::chrono::hours(1)));  // no retry within the test
  LogCapture logs;
  disk.fill();
  ASSERT_FALSE(s->Write([](State& st) { st.features.push_back("dns"); }).ok());
  disk.free();
  ASSERT_TRUE(s->Write([](State& st) { st.features.push_back("vpn"); }).ok());
  EXPECT_EQ(s->Unwritten(), 0u);
  EXPECT_EQ(featuresOnDisk(d), R"(["dns","vpn"])");
  EXPECT_EQ(logs.withMessage("state file written again").size(), 1u) << logs.text();
}

TEST(StoreBehind, ABehindFileIsLoggedOncePerIntervalWithItsStartAndCount) {
  struct Case {
    std::chrono::milliseconds reportEvery;
    bool once;
  };
  for (const Case& c : {Case{std::chrono::hours(1), true}, Case{std::chrono::milliseconds(0), false}}) {
    qbtest::ScratchDir d;
    FailingDisk disk;
    auto s = OpenStore(d.path(), disk.io(std::chrono::milliseconds(1), c.reportEvery));
    LogCapture logs;
    disk.fill();
    const std::string first = formatRFC3339UTC(std::chrono::system_clock::now());
    ASSERT_FALSE(s->Write([](State& st) { st.features.push_back("dns"); }).ok());
    const std::string last = formatRFC3339UTC(std::chrono::system_clock::now());
    s->Record(entry("app-pull"));
    const int before = disk.calls();
    ASSERT_TRUE(qbtest::eventually([&] { return disk.calls() >= before + 10; }));
    auto lines = logs.withMessage("state file is behind memory");
    ASSERT_FALSE(lines.empty()) << c.reportEvery.count();
    if (c.once) {
      EXPECT_EQ(lines.size(), 1u) << logs.text();
    } else {
      EXPECT_GT(lines.size(), 1u) << logs.text();
    }
    EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
    // The time of the first failure (the texts sort as the times do).
    const size_t at = lines[0].find(" since=");
    ASSERT_NE(at, std::string::npos) << lines[0];
    const std::string since = lines[0].substr(at + 7, first.size());
    EXPECT_LE(first, since) << lines[0];
    EXPECT_LE(since, last) << lines[0];
    EXPECT_NE(lines[0].find(" unwritten=2 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("no space left on device"), std::string::npos) << lines[0];
  }
}

TEST(StoreBehind, TheLastTryWritesWhatTheRetryHadNotYet) {
  qbtest::ScratchDir d;
  FailingDisk disk;
  auto s = OpenStore(d.path(), disk.io(std::chrono::hours(1)));
  LogCapture logs;
  EXPECT_TRUE(s->FinalFlush().ok());  // nothing behind: nothing to do
  disk.fill();
  ASSERT_FALSE(s->Write([](State& st) { st.features.push_back("dns"); }).ok());
  disk.free();
  EXPECT_TRUE(s->FinalFlush().ok());
  EXPECT_EQ(featuresOnDisk(d), R"(["dns"])");
  EXPECT_EQ(s->Unwritten(), 0u);
  EXPECT_TRUE(logs.withMessage("state changes lost").empty()) << logs.text();
}

TEST(StoreBehind, ALastTryThatFailsLogsWhatIsLost) {
  qbtest::ScratchDir d;
  FailingDisk disk;
  auto s = OpenStore(d.path(), disk.io(std::chrono::hours(1)));
  LogCapture logs;
  disk.fill();
  ASSERT_FALSE(s->Write([](State& st) { st.features.push_back("dns"); }).ok());
  s->Record(entry("create-token"));
  s->Record(entry("revoke-token"));
  Status last = s->FinalFlush();
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error(), FailingDisk::fullText(d.file("state.json")));
  auto lines = logs.withMessage("state changes lost");
  ASSERT_EQ(lines.size(), 1u) << logs.text();
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" unwritten=3 since="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" operations=create-token,revoke-token "), std::string::npos) << lines[0];
  EXPECT_EQ(featuresOnDisk(d), "");
}

TEST(Store, LeftoverTemporaryFileDoesNotWidenTheMode) {
  qbtest::ScratchDir d;
  spit(d.file("state.json.tmp"), "half a state");
  ASSERT_EQ(::chmod(d.file("state.json.tmp").c_str(), 0644), 0);
  auto s = OpenStore(d.path());
  EXPECT_EQ(modeOf(d.file("state.json")), 0600u);
  EXPECT_FALSE(fs::exists(d.file("state.json.tmp")));
}

TEST(Store, ReadersAndWritersRunTogether) {
  qbtest::ScratchDir d;
  auto s = OpenStore(d.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        s->Record(entry(fmt::format("t{}", t)));
        auto n = s->Read([](const State& st) { return st.audit.size(); });
        EXPECT_GE(n, 1u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->RecentAudit(0).size(), 100u);
  EXPECT_EQ(ordered_json::parse(slurp(d.file("state.json")))["audit"].size(), 100u);
}

// A writer killed at random moments never leaves a broken or empty file:
// the file always holds the last version that a Write returned for, or the
// one being written when the kill came.
TEST(StoreCrash, StateFileIsAlwaysTheLastOrThePreviousVersion) {
  qbtest::ScratchDir d;
  {
    auto s = OpenStore(d.path());
    // Some bulk, so that a kill often lands in the middle of a rewrite.
    ASSERT_TRUE(s->Write([](State& st) {
                   st.settings.auditRetention = 0;
                   for (int i = 0; i < 400; ++i) {
                     AuditEntry e = entry(fmt::format("padding-{}", i));
                     e.commands = {"set interfaces ethernet eth0 description 'padding padding padding'"};
                     st.audit.push_back(e);
                   }
                 }).ok());
  }
  auto versionOnDisk = [&]() -> int64_t {
    auto j = ordered_json::parse(slurp(d.file("state.json")));  // throws on a broken file
    EXPECT_EQ(j["audit"].size(), 400u);
    return j["settings"]["commit_confirm_minutes"].get<int64_t>();
  };

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMicros(0, 20000);
  int64_t version = versionOnDisk();
  for (int round = 0; round < 30; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      try {
        auto s = OpenStore(d.path());
        int64_t v = s->Read([](const State& st) { return st.settings.commitConfirmMinutes; });
        for (;;) {
          ++v;
          if (!s->Write([v](State& st) { st.settings.commitConfirmMinutes = v; }).ok()) _exit(3);
          if (::write(fds[1], &v, sizeof v) != sizeof v) _exit(4);
        }
      } catch (...) {
        _exit(2);
      }
    }
    ::close(fds[1]);
    // Wait for the writer's first finished version, so that every round
    // moves on, then let it run a little.
    int64_t lastDone = version, v;
    if (::read(fds[0], &v, sizeof v) == sizeof v) lastDone = v;
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));  // real time: a random point to kill at
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

    while (::read(fds[0], &v, sizeof v) == sizeof v) lastDone = v;
    ::close(fds[0]);

    int64_t onDisk = 0;
    ASSERT_NO_THROW(onDisk = versionOnDisk()) << "round " << round;
    EXPECT_TRUE(onDisk == lastDone || onDisk == lastDone + 1)
        << "round " << round << ": disk " << onDisk << ", last written " << lastDone;
    EXPECT_EQ(modeOf(d.file("state.json")), 0600u);
    version = onDisk;
  }
  EXPECT_GE(version, 30);
}

TEST(Store, FileFormMatchesTheIndentedTree) {
  State st;
  User u;
  u.name = "al<i>ce";
  u.role = RoleAdmin;
  u.email = "a@example.org";
  u.createdAt = RecordTime::now();
  st.users = {u, User{}};
  Session x;
  x.id = "s";
  x.userAgent = "line\nbreak";
  x.expiresAt = RecordTime::now().add(std::chrono::hours(1));
  st.sessions.push_back(x);
  APIToken t;
  t.id = "t";
  st.tokens.push_back(t);
  AuditEntry e = entry("commit");
  e.role = "admin";
  e.remoteIP = "::1";
  e.path = {"a", "b\xff"};
  e.commands = {"set x 'y'"};
  e.error = "boom";
  st.audit = {entry("login"), e};
  st.settings.requireTOTP = true;
  for (bool features : {false, true}) {
    if (features) st.features = {"dns", "ids"};
    EXPECT_EQ(encodeStateIndented(st), toJSONIndent(ordered_json(st))) << features;
  }
  EXPECT_EQ(encodeStateIndented(State{}), toJSONIndent(ordered_json(State{})));
}

// The daemon's start-up opens the store: a second agent on a directory that
// is in use, or a broken state file, ends it with status 1.
TEST(StoreDaemon, OpenFailuresEndStartUp) {
  qbtest::ScratchDir d;
  {
    auto held = OpenStore(d.path());
    auto r = qbtest::runAgent({"--demo", "--addr", "127.0.0.1:0", "--data-dir", d.path()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("level=ERROR msg=\"another agent is running against this data dir\" dir=" + d.path() + "\n"),
              std::string::npos)
        << r.err;
  }
  spit(d.file("state.json"), "{oops");
  auto r = qbtest::runAgent({"--demo", "--addr", "127.0.0.1:0", "--data-dir", d.path()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("level=ERROR msg=\"cannot open state\" err=\"parse " + d.file("state.json") + ": "),
            std::string::npos)
      << r.err;
}
