#include "lifecycle/state.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"
#include "platform/temp_dir.hpp"
#include "support.hpp"
#include "support/crash_points.hpp"

namespace vexil::lifecycle {
namespace {

using platform::testing::TempDir;
using testing::FrozenDir;
using testing::readFile;
using testing::writeFile;

constexpr char kMinimalJson[] = R"({
  "version": 1,
  "session_code": "ABC234",
  "process_id": 4242,
  "started_at": "2024-05-01T10:20:30.5Z",
  "expires_at": "2024-05-01T12:00:00Z",
  "close_stage": "active",
  "generation": 1,
  "resumed_at": "0001-01-01T00:00:00Z"
})";

constexpr char kFullJson[] = R"({
  "version": 3,
  "session_code": "ABC234",
  "process_id": 77,
  "started_at": "2024-05-01T10:20:30Z",
  "expires_at": "2024-05-01T12:00:00.123456789Z",
  "hostname": "vexil-rescue-abc234",
  "addresses": [
    "10.0.0.5",
    "fd00::1"
  ],
  "close_stage": "cleanup_requested",
  "technician_key_fingerprint": "SHA256:a\u003cb\u003e\u0026c",
  "generation": 2,
  "resumed_at": "2024-05-01T11:00:00Z"
})";

State minimalState() {
  State s;
  s.SessionCode = "ABC234";
  s.ProcessID = 4242;
  s.StartedAt = Time::Date(2024, 5, 1, 10, 20, 30, 500000000);
  s.ExpiresAt = Time::Date(2024, 5, 1, 12, 0, 0);
  s.CloseStage = std::string(kCloseStageActive);
  s.Generation = 1;
  return s;
}

State fullState() {
  State s;
  s.Version = 3;
  s.SessionCode = "ABC234";
  s.ProcessID = 77;
  s.StartedAt = Time::Date(2024, 5, 1, 10, 20, 30);
  s.ExpiresAt = Time::Date(2024, 5, 1, 12, 0, 0, 123456789);
  s.Hostname = "vexil-rescue-abc234";
  s.Addresses = {"10.0.0.5", "fd00::1"};
  s.CloseStage = std::string(kCloseStageCleanupRequested);
  s.TechnicianKeyFingerprint = "SHA256:a<b>&c";
  s.Generation = 2;
  s.ResumedAt = Time::Date(2024, 5, 1, 11, 0, 0);
  return s;
}

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Guards that record every call and fail (or act) where a test says so.
struct FakeGuards {
  std::vector<std::string> secured;
  std::vector<std::string> verified;
  std::function<Error(const std::string&)> onSecure;
  std::function<Error(const std::string&)> onVerify;

  platform::NodeGuard secure() {
    return [this](const std::string& path) {
      secured.push_back(path);
      if (Error err = platform::SecureNode(path)) return err;
      return onSecure ? onSecure(path) : Error();
    };
  }
  platform::NodeGuard verify() {
    return [this](const std::string& path) {
      verified.push_back(path);
      if (Error err = platform::VerifyNode(path)) return err;
      return onVerify ? onVerify(path) : Error();
    };
  }
};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.Join("sessions/abc234");
  }

  std::shared_ptr<Store> mustOpen(platform::NodeGuard secure = platform::SecureNode,
                                  platform::NodeGuard verify = platform::VerifyNode) {
    auto store = NewStoreWithGuards(dir_, std::move(secure), std::move(verify));
    EXPECT_TRUE(store.ok()) << store.error().Message();
    return store.ok() ? *store : nullptr;
  }

  TempDir tmp_;
  std::string dir_;
};

TEST_F(StateTest, SaveWritesTheExactFileAndReadsBack) {
  struct Case {
    std::string name;
    State state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"minimal record, version 0 stored as 1, zero resume time written", minimalState(),
       kMinimalJson},
      {"every field, escaped text, fractions as needed", fullState(), kFullJson},
  };
  auto store = mustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Dir(), dir_);
  EXPECT_EQ(store->Path(), dir_ + "/session.json");
  EXPECT_EQ(modeOf(dir_), 0700u);
  for (const auto& c : cases) {
    ASSERT_FALSE(store->Save(c.state)) << c.name;
    EXPECT_EQ(readFile(store->Path()), c.want) << c.name;
    EXPECT_EQ(modeOf(store->Path()), 0600u) << c.name;
    EXPECT_EQ(dirEntries(dir_), std::vector<std::string>{"session.json"}) << c.name;

    auto read = ReadState(dir_);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().Message();
    State want = c.state;
    if (want.Version == 0) want.Version = 1;
    EXPECT_EQ(*read, want) << c.name;
  }
}

TEST_F(StateTest, ReadState) {
  ASSERT_TRUE(std::filesystem::create_directories(dir_));
  auto missing = ReadState(dir_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNoSessionState));
  EXPECT_EQ(missing.error().Message(), "no session state");

  // Unknown keys are ignored, key names match without regard to case.
  writeFile(dir_ + "/session.json",
            R"({"SESSION_CODE":"XYZ789","Close_Stage":"active","extra":{"a":[1]},"generation":4})");
  auto lenient = ReadState(dir_);
  ASSERT_TRUE(lenient.ok()) << lenient.error().Message();
  EXPECT_EQ(lenient->SessionCode, "XYZ789");
  EXPECT_EQ(lenient->CloseStage, "active");
  EXPECT_EQ(lenient->Generation, 4);

  writeFile(dir_ + "/session.json", "{\"session_code\":");
  auto invalid = ReadState(dir_);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Message(), "decode session state: unexpected end of JSON input");

  std::filesystem::remove(dir_ + "/session.json");
  std::filesystem::create_directory(dir_ + "/session.json");
  auto unreadable = ReadState(dir_);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(Is(unreadable.error(), ErrNoSessionState));
  EXPECT_EQ(unreadable.error().Message().rfind("read session state: ", 0), 0u)
      << unreadable.error().Message();
}

TEST_F(StateTest, OpeningTheStore) {
  FakeGuards guards;
  auto store = NewStoreWithGuards(dir_, guards.secure(), guards.verify());
  ASSERT_TRUE(store.ok()) << store.error().Message();
  // Only the session directory is secured, then verified.
  EXPECT_EQ(guards.secured, std::vector<std::string>{dir_});
  EXPECT_EQ(guards.verified, std::vector<std::string>{dir_});

  struct Case {
    std::string name;
    std::string dir;
    platform::NodeGuard secure;
    platform::NodeGuard verify;
    std::string want;
  };
  const std::string file = tmp_.Join("plain-file");
  writeFile(file, "x");
  auto boom = [](const std::string&) { return Error::New("boom"); };
  const std::vector<Case> cases = {
      {"no secure guard", dir_, nullptr, platform::VerifyNode, "acl guards are required"},
      {"no verify guard", dir_, platform::SecureNode, nullptr, "acl guards are required"},
      {"directory cannot be created", file + "/abc234", platform::SecureNode, platform::VerifyNode,
       "create session directory: mkdir " + file + ": not a directory"},
      {"directory cannot be secured", dir_, boom, platform::VerifyNode,
       "secure session directory: boom"},
      {"directory fails verification", dir_, platform::SecureNode, boom,
       "verify session directory acl: boom"},
  };
  for (const auto& c : cases) {
    auto failed = NewStoreWithGuards(c.dir, c.secure, c.verify);
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.error().Message(), c.want) << c.name;
  }
}

TEST_F(StateTest, FailuresBeforeTheRenameLeaveThePreviousRecord) {
  FakeGuards guards;
  auto store = mustOpen(guards.secure(), guards.verify());
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Save(minimalState()));
  const std::string before = readFile(store->Path());
  State next = fullState();

  // The secure guard refuses the temporary file.
  guards.onSecure = [](const std::string& path) {
    return path.find(".tmp") != std::string::npos ? Error::New("denied") : Error();
  };
  Error err = store->Save(next);
  EXPECT_EQ(err.Message(), "secure session state: denied");
  EXPECT_EQ(readFile(store->Path()), before);
  EXPECT_EQ(dirEntries(dir_), std::vector<std::string>{"session.json"}) << "temporary file removed";
  guards.onSecure = nullptr;

  // Writing fails: the file size limit stops the write (EFBIG).
  {
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit oldLimit{};
    ::getrlimit(RLIMIT_FSIZE, &oldLimit);
    rlimit small = oldLimit;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    err = store->Save(next);
    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    ::sigaction(SIGXFSZ, &old, nullptr);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("write session state: write " + dir_ + "/session.json.tmp", 0), 0u)
      << err.Message();
  EXPECT_NE(err.Message().find(": file too large"), std::string::npos) << err.Message();
  EXPECT_EQ(readFile(store->Path()), before);
  EXPECT_EQ(dirEntries(dir_), std::vector<std::string>{"session.json"}) << "temporary file removed";

  // The directory accepts no new files.
  {
    FrozenDir frozen(dir_);
    if (!frozen.ok()) GTEST_SKIP() << "cannot make a directory read-only here";
    err = store->Save(next);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("create session state: open " + dir_ + "/session.json.tmp", 0), 0u)
      << err.Message();
  EXPECT_EQ(readFile(store->Path()), before);
  EXPECT_EQ(dirEntries(dir_), std::vector<std::string>{"session.json"});

  // And the store still works afterwards.
  EXPECT_FALSE(store->Save(next));
  EXPECT_EQ(readFile(store->Path()), kFullJson);
}

TEST_F(StateTest, FailuresAfterTheRenameAreReported) {
  struct Case {
    std::string name;
    std::function<Error(const std::string&)> onSecure;
    std::function<Error(const std::string&)> onVerify;
    std::string want;
  };
  std::string statePath = dir_ + "/session.json";
  const std::vector<Case> cases = {
      {"second secure of the state file fails",
       [&](const std::string& path) {
         return path == statePath ? Error::New("denied") : Error();
       },
       nullptr, "re-secure session state: denied"},
      {"state file fails verification", nullptr,
       [&](const std::string& path) {
         return path == statePath ? Error::New("wrong owner") : Error();
       },
       "verify session state acl: wrong owner"},
      {"read back finds another session",
       nullptr,
       [&](const std::string& path) {
         if (path == statePath) {
           writeFile(path, R"({"session_code":"OTHER1","close_stage":"cleanup_requested"})");
         }
         return Error();
       },
       "reopened session state did not match the written state"},
      {"read back finds another stage",
       nullptr,
       [&](const std::string& path) {
         if (path == statePath) writeFile(path, R"({"session_code":"ABC234","close_stage":"active"})");
         return Error();
       },
       "reopened session state did not match the written state"},
      {"read back cannot decode",
       nullptr,
       [&](const std::string& path) {
         if (path == statePath) writeFile(path, "not json");
         return Error();
       },
       "reopen session state: decode session state: invalid character 'o' in literal null "
       "(expecting 'u')"},
  };
  for (const auto& c : cases) {
    FakeGuards guards;
    auto store = mustOpen(guards.secure(), guards.verify());
    ASSERT_TRUE(store) << c.name;
    guards.onSecure = c.onSecure;
    guards.onVerify = c.onVerify;
    Error err = store->Save(fullState());
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(dirEntries(dir_), std::vector<std::string>{"session.json"}) << c.name;
    std::filesystem::remove_all(dir_);
  }
}

TEST_F(StateTest, SaveSecuresEachStepInOrder) {
  FakeGuards guards;
  auto store = mustOpen(guards.secure(), guards.verify());
  ASSERT_TRUE(store);
  guards.secured.clear();
  guards.verified.clear();
  ASSERT_FALSE(store->Save(minimalState()));
  ASSERT_EQ(guards.secured.size(), 2u);
  EXPECT_EQ(guards.secured[0].rfind(store->Path() + ".tmp", 0), 0u) << guards.secured[0];
  EXPECT_EQ(guards.secured[1], store->Path());
  EXPECT_EQ(guards.verified, std::vector<std::string>{store->Path()});
}

TEST_F(StateTest, RemoveAndRecreate) {
  FakeGuards guards;
  auto store = mustOpen(guards.secure(), guards.verify());
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Save(minimalState()));
  EXPECT_FALSE(store->Remove());
  EXPECT_FALSE(std::filesystem::exists(dir_)) << "an empty session directory goes too";
  EXPECT_FALSE(store->Remove()) << "nothing left to remove is fine";

  // A later save makes and secures the directory again.
  guards.secured.clear();
  ASSERT_FALSE(store->Save(minimalState()));
  ASSERT_FALSE(guards.secured.empty());
  EXPECT_EQ(guards.secured.front(), dir_);
  EXPECT_EQ(modeOf(dir_), 0700u);

  // Other files keep the directory.
  writeFile(dir_ + "/host.jsonl", "{}\n");
  EXPECT_FALSE(store->Remove());
  EXPECT_EQ(dirEntries(dir_), std::vector<std::string>{"host.jsonl"});

  // A failure other than a missing file is reported.
  std::filesystem::create_directory(dir_ + "/session.json");
  writeFile(dir_ + "/session.json/x", "x");
  Error err = store->Remove();
  EXPECT_EQ(err.Message().rfind("remove session state: remove " + dir_ + "/session.json: ", 0), 0u)
      << err.Message();
}

TEST_F(StateTest, ConcurrentSavesAreSerialised) {
  auto store = mustOpen();
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  std::vector<Error> errors(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        State s = minimalState();
        s.Generation = t * 100 + i;
        if (Error err = store->Save(s)) errors[t] = err;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& err : errors) EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(dirEntries(dir_), std::vector<std::string>{"session.json"});
  auto read = ReadState(dir_);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Generation % 100, 24);
}

// A Rescue process killed at any durable step of a save leaves a record that a new process
// reads whole: the one from before the save until the rename, the new one from the rename on.
// Only the dead writer's temporary file may be left beside it, and the next save succeeds.
TEST_F(StateTest, KilledAtEveryWriteStepLeavesTheOldOrTheNewRecord) {
  State before = minimalState();
  State next = fullState();
  next.Version = 0;  // stored as 1
  State after = fullState();
  after.CloseStage = std::string(kCloseStageCloseCommitted);
  after.Generation = 3;
  const auto stored = [](State s) {
    if (s.Version == 0) s.Version = 1;
    return s;
  };
  int n = 0;
  for (bool previous : {false, true}) {
    for (platform::WriteStep step : platform::kWriteSteps) {
      const vexil::testing::CrashPoint at{std::string(kStateFileName), step};
      const std::string name = at.Name() + (previous ? " over a record" : " first save");
      const std::string dir = tmp_.Join("crash/" + std::to_string(++n) + "/abc234");
      if (previous) {
        auto store = NewStoreWithGuards(dir, platform::SecureNode, platform::VerifyNode);
        ASSERT_TRUE(store.ok()) << name;
        Error saved = (*store)->Save(before);
        ASSERT_FALSE(saved) << name << ": " << saved.Message();
      }

      ASSERT_TRUE(vexil::testing::CrashWriteAt(at, [&](const platform::WriteStepHook& hook) -> Error {
        auto store = NewStoreWithGuards(dir, platform::SecureNode, platform::VerifyNode);
        if (!store) return store.error();
        (*store)->SetWriteStepHook(hook);
        return (*store)->Save(next);
      })) << name;

      const bool replaced = step >= platform::WriteStep::kRenamed;
      auto read = ReadState(dir);
      if (replaced || previous) {
        ASSERT_TRUE(read.ok()) << name << ": " << read.error().Message();
        EXPECT_EQ(*read, replaced ? stored(next) : stored(before)) << name;
      } else {
        ASSERT_FALSE(read.ok()) << name;
        EXPECT_TRUE(Is(read.error(), ErrNoSessionState)) << name << ": " << read.error().Message();
      }
      std::vector<std::string> left = vexil::testing::FilesIn(dir);
      std::erase(left, "session.json");
      if (replaced) {
        EXPECT_TRUE(left.empty()) << name << ": " << ::testing::PrintToString(left);
      } else {
        ASSERT_EQ(left.size(), 1u) << name << ": " << ::testing::PrintToString(left);
        EXPECT_TRUE(left[0].starts_with("session.json.tmp")) << name << ": " << left[0];
      }

      // The next process carries on.
      auto store = NewStoreWithGuards(dir, platform::SecureNode, platform::VerifyNode);
      ASSERT_TRUE(store.ok()) << name;
      Error saved = (*store)->Save(after);
      ASSERT_FALSE(saved) << name << ": " << saved.Message();
      read = ReadState(dir);
      ASSERT_TRUE(read.ok()) << name;
      EXPECT_EQ(*read, after) << name;
      EXPECT_EQ(modeOf(dir + "/session.json"), 0600u) << name;
    }
  }
}

TEST(StateNames, TempPathIsUnixNanosecondsInBase36) {
  EXPECT_EQ(tempStatePath("/d/session.json", Time::FromUnixNano(0)), "/d/session.json.tmp0");
  EXPECT_EQ(tempStatePath("/d/session.json", Time::FromUnixNano(35)), "/d/session.json.tmpz");
  EXPECT_EQ(tempStatePath("/d/session.json", Time::FromUnixNano(36)), "/d/session.json.tmp10");
  EXPECT_EQ(tempStatePath("s", Time::Date(2024, 5, 1, 10, 20, 30, 500000000)), "s.tmpd0y8dozujvnk");
  EXPECT_EQ(tempStatePath("s", Time::FromUnixNano(-36)), "s.tmp-10");
}

TEST(DecideExisting, Table) {
  const Time now = Time::Date(2024, 5, 1, 12, 0, 0);
  auto stored = [&](std::string code, std::string stage, Time expires) {
    State s;
    s.SessionCode = std::move(code);
    s.CloseStage = std::move(stage);
    s.ExpiresAt = expires;
    return s;
  };
  const Time ahead = now.Add(std::chrono::seconds(1));
  const Time behind = now.Add(-std::chrono::seconds(1));
  struct Case {
    std::string name;
    State existing;
    std::optional<Decision> want;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"record without a code", stored("", "close_committed", behind), Decision::kFresh, ""},
      {"code differs in one letter", stored("ABC235", "active", ahead), std::nullopt,
       "persisted session ABC235 does not match executable session ABC234"},
      {"code differs in letter case", stored("abc234", "active", ahead), std::nullopt,
       "persisted session abc234 does not match executable session ABC234"},
      {"active, expired a second ago", stored("ABC234", "active", behind), Decision::kCleanup, ""},
      {"active, expiring right now", stored("ABC234", "active", now), Decision::kCleanup, ""},
      {"active, a second ahead", stored("ABC234", "active", ahead), Decision::kResume, ""},
      {"no stage, ahead", stored("ABC234", "", ahead), Decision::kResume, ""},
      {"cleanup requested", stored("ABC234", "cleanup_requested", ahead), Decision::kCleanup, ""},
      {"close committed", stored("ABC234", "close_committed", ahead), Decision::kCleanup, ""},
      {"unknown stage", stored("ABC234", "prepared", ahead), std::nullopt,
       "persisted session has unknown lifecycle stage \"prepared\""},
      {"unknown stage, expired", stored("ABC234", "prepared", behind), Decision::kCleanup, ""},
  };
  for (const auto& c : cases) {
    auto got = DecideExisting("ABC234", now, c.existing);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantError) << c.name;
    }
  }
  EXPECT_EQ(DecisionName(Decision::kFresh), "fresh");
  EXPECT_EQ(DecisionName(Decision::kResume), "resume");
  EXPECT_EQ(DecisionName(Decision::kCleanup), "cleanup");
}

}  // namespace
}  // namespace vexil::lifecycle
