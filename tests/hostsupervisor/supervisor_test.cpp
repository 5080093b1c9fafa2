// The supervisor with real worker processes (a stand-in worker program, see standin_worker.cpp)
// in a private Host root: what it starts, what it records, and how it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/timer.hpp"
#include "enrolledhost/worker_loop.hpp"
#include "hostsupervisor/diagnostics.hpp"
#include "hostsupervisor/failure.hpp"
#include "hostsupervisor/supervisor.hpp"
#include "hostupdate/apply_error.hpp"

namespace vexil::hostsupervisor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::string kPublisher = "CN=Vexil Test Publisher, O=Vexil Test";
const std::string kVersion = "0.16.3";

// The publisher check of a test: every file is signed by `subject`, or the check fails.
class FixedVerifier final : public platform::SignatureVerifier {
 public:
  explicit FixedVerifier(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> Verify(const std::string&) override { return answer_; }

 private:
  Result<std::string> answer_;
};

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A Host root with the stand-in worker installed as bin/vexil-host.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vexil-supervisor-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root + "/bin");
    executable = root + "/bin/vexil-host";
    fs::copy_file(VEXIL_STANDIN_WORKER, executable);
    ::chmod(executable.c_str(), 0755);
    cfg.Root = root;
    cfg.InitialExecutable = executable;
    cfg.InitialVersion = kVersion;
    cfg.ExpectedPublisher = kPublisher;
    cfg.Verifier = std::make_shared<FixedVerifier>(kPublisher);
  }
  void TearDown() override { fs::remove_all(root); }

  void actions(const std::string& words) { std::ofstream(root + "/standin-actions") << words << "\n"; }

  // Runs the supervisor with process workers and ends its context as soon as the worker started.
  Error runCancelledOnceTheWorkerStarted() {
    std::function<void()> started;
    cfg.StartWorker = [&started](const WorkerStart& s) {
      auto w = StartProcessWorker(s);
      if (started) started();
      return w;
    };
    return run([&](CancelFunc cancel) -> asio::awaitable<void> {
      started = cancel;
      co_return;
    });
  }

  // Runs the supervisor until it returns; `during` runs beside it with a cancel of its context.
  Error run(std::function<asio::awaitable<void>(CancelFunc)> during = {}) {
    asio::io_context io;
    return run(io, std::move(during));
  }
  // The same on `io`, for tests whose channels live on it.
  Error run(asio::io_context& io, std::function<asio::awaitable<void>(CancelFunc)> during) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Error result = Errorf("supervisor did not return");
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await hostsupervisor::Run(ctx, cfg); }, asio::detached);
    if (during) asio::co_spawn(io, during(cancel), asio::detached);
    io.run();
    cancel();
    return result;
  }

  // Workers the test scripts (ScriptedWorker): each start is kept in `starts` and its instance
  // number sent on `started`.
  void scriptWorkers(std::vector<WorkerStart>& starts, Channel<int>& started);

  std::vector<DiagnosticEvent> events() { return ReadLocalDiagnostics(root).first.Events; }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.Failure().Stage + "/" + e.Failure().Code);
    return out;
  }
  // Waits (polling the journal) until an event of `stage` was recorded.
  asio::awaitable<void> journalHas(std::string stage) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : events()) {
        if (e.Failure().Stage == stage) co_return;
      }
      co_await SleepFor(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no " << stage << " event";
  }

  std::string root;
  std::string executable;
  Config cfg;
};

TEST_F(SupervisorTest, AnIncompleteConfigurationWritesNothing) {
  const std::vector<std::string Config::*> fields = {&Config::Root, &Config::InitialExecutable, &Config::InitialVersion,
                                                     &Config::ExpectedPublisher};
  for (auto field : fields) {
    Config saved = cfg;
    cfg.*field = "";
    Error err = run();
    EXPECT_EQ(err.Message(), "Host supervisor configuration is incomplete");
    cfg = saved;
  }
  EXPECT_FALSE(fs::exists(root + "/startup-diagnostics.json"));
  EXPECT_FALSE(fs::exists(root + "/worker-args"));
}

TEST_F(SupervisorTest, AnExecutableOutsideTheRootIsAnActivationFailure) {
  cfg.InitialExecutable = VEXIL_STANDIN_WORKER;
  Error err = run();
  EXPECT_EQ(err.Message(), "initial Host executable is outside the Host root");
  EXPECT_EQ(stages(), (std::vector<std::string>{"supervisor/ok", "activation/operation_failed",
                                                "supervisor/operation_failed"}));
  EXPECT_FALSE(fs::exists(root + "/worker-args"));
}

TEST_F(SupervisorTest, AWorkerThatFailsThePublisherCheckNeverStarts) {
  struct Case {
    std::string name;
    Result<std::string> answer;
    std::string want;
  };
  const Case cases[] = {
      {"another publisher", std::string("CN=Someone Else"),
       "selected Host worker publisher \"CN=Someone Else\" is not expected publisher \"" + kPublisher + "\""},
      {"the check fails", Errorf("Authenticode status is NotSigned"),
       "verify selected Host worker: Authenticode status is NotSigned"},
  };
  for (const auto& c : cases) {
    fs::remove(root + "/startup-diagnostics.json");
    cfg.Verifier = std::make_shared<FixedVerifier>(c.answer);
    Error err = run();
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(stages(), (std::vector<std::string>{"supervisor/ok", "worker_start/operation_failed",
                                                  "supervisor/operation_failed"}))
        << c.name;
    EXPECT_FALSE(fs::exists(root + "/worker-args")) << c.name;
  }
}

TEST_F(SupervisorTest, TheEndOfTheCommittedWorkerEndsTheSupervisor) {
  struct Case {
    std::string name;
    std::string actions;
    std::string want;
    std::string code;
    std::int64_t exitCode;
  };
  const Case cases[] = {
      {"exit status 3", "exit 3", "active Host worker exited: exit status 3", "operation_failed", 3},
      {"killed", "kill", "active Host worker exited: exit status 137", "operation_failed", 137},
      {"exit status 0", "exit 0", "active Host worker exited unexpectedly", "unexpected_exit", 0},
  };
  for (const auto& c : cases) {
    fs::remove(root + "/startup-diagnostics.json");
    fs::remove(root + "/worker-args");
    actions(c.actions);
    Error err = run();
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(AsProcessExit(err).has_value(), c.exitCode != 0) << c.name;
    auto got = events();
    ASSERT_EQ(got.size(), 4u) << c.name;
    EXPECT_EQ(got[1].Failure(), (FailureMetadata{"worker_start", "ok", std::nullopt})) << c.name;
    EXPECT_EQ(got[1].WorkerVersion, kVersion) << c.name;
    EXPECT_EQ(got[2].Failure(), (FailureMetadata{"worker_exit", c.code, c.exitCode})) << c.name;
    EXPECT_EQ(got[2].WorkerVersion, kVersion) << c.name;
    EXPECT_EQ(got[3].Failure().Stage, "supervisor") << c.name;
    EXPECT_EQ(readLines(root + "/worker-args"),
              (std::vector<std::string>{"worker --root " + root + " --worker-version " + kVersion}))
        << c.name;
  }
}

TEST_F(SupervisorTest, TheEndOfTheContextStopsTheWorker) {
  // The context ends as soon as the worker has started: the stop command reaches it.
  Error err = runCancelledOnceTheWorkerStarted();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(fs::exists(root + "/stop-received"));
  EXPECT_EQ(stages(), (std::vector<std::string>{"supervisor/ok", "worker_start/ok"}));
}

TEST_F(SupervisorTest, AWorkerThatIgnoresStopIsKilledAfterTheLimit) {
  actions("ignore-stop");
  cfg.WorkerStopLimit = std::chrono::milliseconds(300);
  Error err = runCancelledOnceTheWorkerStarted();
  EXPECT_TRUE(err.ok()) << err.Message();
  auto pids = readLines(root + "/worker-pids");
  ASSERT_EQ(pids.size(), 1u);
  // The stand-in never ends by itself: it is gone (and reaped) because it was killed.
  EXPECT_NE(::kill(std::stoi(pids[0]), 0), 0);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(root + "/stop-received"));
}

TEST_F(SupervisorTest, ARevocationEndsTheSupervisor) {
  actions("revoked");
  Error err = run();
  EXPECT_TRUE(Is(err, enrolledhost::ErrDeviceRevoked)) << err.Message();
  // The worker is still told to stop.
  EXPECT_TRUE(fs::exists(root + "/stop-received"));
}

TEST_F(SupervisorTest, HealthAcknowledgementsAndFailureLinesOfTheCurrentWorker) {
  actions("fail state_load not_enrolled ack r-1 0.16.3 exit 1");
  Error err = run();
  EXPECT_EQ(err.Message(), "active Host worker exited: exit status 1");
  HealthObservation health = InspectHealth(root, "", Time{});
  EXPECT_EQ(health.Status, "fresh");
  EXPECT_EQ(health.HostVersion, "0.16.3");
  auto got = events();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].Failure(), (FailureMetadata{"state_load", "not_enrolled", std::nullopt}));
  EXPECT_EQ(got[2].WorkerVersion, kVersion);
  EXPECT_EQ(got[3].Failure(), (FailureMetadata{"worker_exit", "operation_failed", 1}));
}

TEST_F(SupervisorTest, AnUpdateNoticeIsRecordedAndNotRetried) {
  struct Case {
    std::string name;
    MaintenancePendingCheck pending;
    FailureMetadata want;
  };
  const Case cases[] = {
      // The update manager itself: the scripted notice names no platform (so "win-x64").
      {"the manager refuses the notice", {}, {"update_policy", "operation_failed", std::nullopt}},
      {"maintenance is pending", [](const std::string&) -> Result<bool> { return true; },
       {"update", "operation_failed", std::nullopt}},
      {"the pending check fails", [](const std::string&) -> Result<bool> { return Errorf("read journal: boom"); },
       {"update", "operation_failed", std::nullopt}},
  };
  for (const auto& c : cases) {
    fs::remove(root + "/startup-diagnostics.json");
    actions("notice 0.17.0");
    cfg.MaintenancePending = c.pending;
    Error err = run([&](CancelFunc cancel) -> asio::awaitable<void> {
      co_await journalHas(c.want.Stage);
      cancel();
    });
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.Message();
    auto got = events();
    ASSERT_EQ(got.size(), 3u) << c.name;
    EXPECT_EQ(got[2].Failure(), c.want) << c.name;
    EXPECT_EQ(got[2].WorkerVersion, "0.17.0") << c.name;
    EXPECT_EQ(got[2].Attempt, 1) << c.name;
  }
  EXPECT_FALSE(updateRetryDelay(ErrMaintenancePending, 1).second);
}

// A worker that stands in for a process: its events are written by the test.
class ScriptedWorker final : public Worker {
 public:
  asio::awaitable<Error> Stop(Context) override { co_return Error{}; }
};

void SupervisorTest::scriptWorkers(std::vector<WorkerStart>& starts, Channel<int>& started) {
  cfg.StartWorker = [&starts, &started](const WorkerStart& s) -> Result<std::shared_ptr<Worker>> {
    starts.push_back(s);
    (void)started.TrySend(static_cast<int>(s.Instance));
    return std::shared_ptr<Worker>(std::make_shared<ScriptedWorker>());
  };
}

// A line of a running worker instance.
WorkerEvent lineOf(std::uint64_t instance, WorkerMessage message) { return WorkerEvent{instance, std::move(message), false, Error{}}; }

WorkerMessage updateNotice(const std::string& releaseID, const std::string& version) {
  WorkerMessage notice;
  notice.SupervisorType = kUpdateNotice;
  notice.Notice = enrolledhost::UpdateNotice{};
  notice.Notice->ReleaseID = releaseID;
  notice.Notice->Version = version;
  return notice;
}

WorkerMessage healthAck(const std::string& releaseID, const std::string& version) {
  WorkerMessage ack;
  ack.SupervisorType = kHealthAck;
  ack.ReleaseID = releaseID;
  ack.Version = version;
  return ack;
}

WorkerMessage deviceRevoked() {
  WorkerMessage revoked;
  revoked.SupervisorType = kDeviceRevoked;
  return revoked;
}

TEST_F(SupervisorTest, AnUpdateRestartsTheWorkerAndOldInstancesAreIgnored) {
  asio::io_context io;
  std::vector<WorkerStart> starts;
  Channel<int> started(io.get_executor(), 8);
  scriptWorkers(starts, started);
  const std::string candidate = root + "/versions/0.17.0/vexil-host";
  std::string currentVersion;
  cfg.ApplyUpdate = [&](Context, UpdateRequest request) -> asio::awaitable<Error> {
    currentVersion = request.CurrentVersion;
    co_return co_await request.Restart(candidate);
  };
  // (Events are named before they are sent: g++ 12 mishandles temporaries in a co_await.)
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await started.Receive(), 1);
    WorkerEvent notice = lineOf(1, updateNotice("r-17", "0.17.0"));
    co_await starts[0].Events.Send(notice);
    EXPECT_EQ(co_await started.Receive(), 2);
    // The new instance's acknowledgement counts, the old one's (later) does not.
    WorkerEvent fresh = lineOf(2, healthAck("r-17", "0.17.0"));
    co_await starts[1].Events.Send(fresh);
    WorkerEvent old = lineOf(1, healthAck("", "0.16.3"));
    co_await starts[1].Events.Send(old);
    WorkerEvent end = lineOf(2, deviceRevoked());
    co_await starts[1].Events.Send(end);
  }, asio::detached);
  Error result = run(io, {});
  EXPECT_TRUE(Is(result, enrolledhost::ErrDeviceRevoked)) << result.Message();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].ReleaseID, "");
  EXPECT_EQ(starts[0].Version, kVersion);
  EXPECT_EQ(starts[1].Executable, candidate);
  EXPECT_EQ(starts[1].ReleaseID, "r-17");
  EXPECT_EQ(starts[1].Version, "0.17.0");
  EXPECT_EQ(currentVersion, kVersion);
  EXPECT_EQ(InspectHealth(root, "", Time{}).HostVersion, "0.17.0");
}

TEST_F(SupervisorTest, ACandidateThatExitsBeforeItsAcknowledgementFailsTheUpdateOnly) {
  asio::io_context io;
  std::vector<WorkerStart> starts;
  Channel<int> started(io.get_executor(), 8);
  scriptWorkers(starts, started);
  // The update restarts the worker on the candidate and waits for its acknowledgement.
  Error waited = Errorf("not waited");
  Channel<int> applied(io.get_executor(), 1);
  cfg.ApplyUpdate = [&](Context ctx, UpdateRequest request) -> asio::awaitable<Error> {
    if (Error err = co_await request.Restart(root + "/versions/0.17.0/vexil-host")) co_return err;
    waited = co_await request.Health->Wait(ctx, request.Notice.ReleaseID, request.Notice.Version);
    (void)applied.TrySend(1);
    co_return hostupdate::ApplyError{false, "update_health", waited}.AsError();
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await started.Receive(), 1);
    WorkerEvent notice = lineOf(1, updateNotice("r-17", "0.17.0"));
    co_await starts[0].Events.Send(notice);
    EXPECT_EQ(co_await started.Receive(), 2);
    WorkerEvent exited{2, WorkerMessage{}, true, ProcessExit{3}.Err()};
    co_await starts[1].Events.Send(exited);
    EXPECT_EQ(co_await applied.Receive(), 1);
    // The supervisor is still running: only this ends it.
    WorkerEvent end = lineOf(2, deviceRevoked());
    co_await starts[1].Events.Send(end);
  }, asio::detached);
  Error result = run(io, {});
  EXPECT_TRUE(Is(result, enrolledhost::ErrDeviceRevoked)) << result.Message();
  EXPECT_EQ(waited.Message(), "exit status 3");
  bool exitRecorded = false;
  for (const auto& e : events()) {
    if (e.Failure().Stage == "worker_exit") {
      EXPECT_EQ(e.Failure().ExitCode, 3);
      exitRecorded = true;
    }
  }
  EXPECT_TRUE(exitRecorded);
}

TEST(UpdateRetryDelay, OnlyRetryableUpdateErrorsAfterTheFirstThreeAttempts) {
  using std::chrono::seconds;
  Error retryable = hostupdate::ApplyError{true, "update_download", Errorf("download Host release: boom")}.AsError();
  Error final = hostupdate::ApplyError{false, "update_verify", Errorf("Host release SHA-256 mismatch")}.AsError();
  struct Case {
    std::string name;
    Error err;
    int attempt;
    std::chrono::steady_clock::duration delay;
    bool retry;
  };
  const Case cases[] = {
      {"retryable, attempt 1", retryable, 1, seconds(5), true},
      {"retryable, attempt 2", retryable, 2, seconds(30), true},
      {"retryable, attempt 3", retryable, 3, seconds(120), true},
      {"retryable, attempt 4", retryable, 4, {}, false},
      {"retryable, attempt 0", retryable, 0, {}, false},
      {"wrapped retryable", Errorf("update: %w", retryable), 1, seconds(5), true},
      {"not retryable", final, 1, {}, false},
      {"plain error", Errorf("boom"), 1, {}, false},
      {"no error", Error{}, 1, {}, false},
  };
  for (const auto& c : cases) {
    auto [delay, retry] = updateRetryDelay(c.err, c.attempt);
    EXPECT_EQ(retry, c.retry) << c.name;
    if (c.retry) {
      EXPECT_EQ(delay, c.delay) << c.name;
    }
  }
  // A schedule of the caller's.
  const RetryDelays shorter{std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(30)};
  EXPECT_EQ(updateRetryDelay(retryable, 2, shorter), std::make_pair(std::chrono::steady_clock::duration(std::chrono::milliseconds(20)), true));
  EXPECT_FALSE(updateRetryDelay(retryable, 4, shorter).second);
}

TEST(VersionForPath, TheInitialExecutableOrAVersionDirectory) {
  const std::string root = "/var/lib/Vexil/Host";
  const std::string initial = root + "/bin/vexil-host";
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"the initial executable", initial, "0.16.3"},
      {"the initial executable, not cleaned", root + "/bin/../bin//vexil-host", "0.16.3"},
      {"a version directory", root + "/versions/0.17.0/vexil-host", "0.17.0"},
      {"a version directory, other name", root + "/versions/1.2.3/other", "1.2.3"},
      {"not canonical: leading zero", root + "/versions/0.017.0/vexil-host", "0.16.3"},
      {"not a version: two parts", root + "/versions/0.17/vexil-host", "0.16.3"},
      {"not a version: a word", root + "/bin2/vexil-host", "0.16.3"},
      {"letter case differs (a different file here)", root + "/BIN/vexil-host", "0.16.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(versionForPath(c.path, initial, "0.16.3"), c.want) << c.name;
}

TEST(HandleCandidateExit, OnlyACandidateExitIsHandledByTheUpdate) {
  asio::io_context io;
  WorkerEvents events(io.get_executor(), kWorkerEventCapacity);
  StartWorkerFunc start = [](const WorkerStart&) -> Result<std::shared_ptr<Worker>> {
    return std::shared_ptr<Worker>(std::make_shared<ScriptedWorker>());
  };
  struct Case {
    std::string name;
    std::vector<std::string> releases;  // the release id of each start; the last one is current
    std::uint64_t instance;             // the instance that ended
    bool committed;                     // the candidate's release was committed before
    bool want;
  };
  const Case cases[] = {
      {"no worker", {}, 1, false, true},
      {"an old instance", {"", "r-17"}, 1, false, true},
      {"the committed worker", {""}, 1, false, false},
      {"a candidate", {"", "r-17"}, 2, false, true},
      {"a candidate whose release was committed", {"", "r-17"}, 2, true, false},
  };
  for (const auto& c : cases) {
    WorkerController workers("/root", events, start, {});
    hostupdate::HealthTracker health;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (const auto& id : c.releases) {
            Error err = co_await workers.Restart(Context::Background(), "/root/bin/vexil-host", id, "0.17.0");
            EXPECT_TRUE(err.ok()) << err.Message();
          }
        },
        asio::detached);
    io.restart();
    io.run();
    if (c.committed) {
      health.Acknowledge("r-17", "0.17.0");
      ASSERT_TRUE(health.Commit("r-17", "0.17.0", [] { return Error{}; }).ok());
    }
    WorkerEvent ev{c.instance, WorkerMessage{}, true, Error{}};
    EXPECT_EQ(handleCandidateExit(workers, health, ev), c.want) << c.name;
    if (c.name == "a candidate") {
      // The update's wait ends with the exit, without an end error in its own words.
      Error waited;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { waited = co_await health.Wait(Context::Background(), "r-17", "0.17.0"); },
          asio::detached);
      io.restart();
      io.run();
      EXPECT_EQ(waited.Message(), "candidate Host worker exited unexpectedly");
    }
  }
}

}  // namespace
}  // namespace vexil::hostsupervisor
