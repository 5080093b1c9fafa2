// The worker command: options, version check, the lines it writes for each way a run ends,
// and the stop listener on standard input; in-process with a stand-in loop, and on real processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/host/dispatch.hpp"
#include "app/host/worker.hpp"
#include "base/build_settings.hpp"
#include "enrolledhost/worker_loop.hpp"
#include "persistent/store.hpp"
#include "support/run_process.hpp"

namespace vexil::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::InputEnd;
using testing::RunProcess;

const std::string kVersion(build::kHostVersion);
const std::string kResultLine = R"({"error":"Host worker failed","ok":false})";

std::string failureLine(std::string_view stage, std::string_view code) {
  return R"({"supervisor_type":"worker_failure","version":")" + kVersion + R"(","failure":{"stage":")" +
         std::string(stage) + R"(","code":")" + std::string(code) + R"("}})";
}

// Standard input that holds `text`, handed out `piece` bytes at a time, then its end.
WorkerInput textInput(std::string text, std::size_t piece = 1) {
  auto at = std::make_shared<std::size_t>(0);
  return [text = std::move(text), piece, at](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    std::size_t n = std::min({text.size() - *at, piece, buf.size()});
    std::copy_n(text.data() + *at, n, buf.data());
    *at += n;
    return n;
  };
}

// A worker run in this process, its output captured in a temporary file.
class WorkerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("vexil-worker-" + std::to_string(::getpid()))).string();
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    out_ = std::make_unique<lockedEmitter>(file_);
    deps_ = DefaultWorkerDeps();
    deps_.input = textInput("");
  }
  void TearDown() override {
    out_.reset();
    std::fclose(file_);
  }

  Error runArgs(const std::vector<std::string>& args) { return runWorker(args, *out_, deps_); }
  Error runDefault() { return runArgs({"--root", root_, "--worker-version", kVersion}); }

  std::vector<std::string> lines() {
    std::vector<std::string> result;
    std::rewind(file_);
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, file_)) > 0) result.emplace_back(line, static_cast<std::size_t>(n) - 1);
    std::free(line);
    std::fseek(file_, 0, SEEK_END);
    return result;
  }

  // A loop that records that it ran and returns `result`.
  void loopReturns(Error result) {
    deps_.run = [this, result](Context, enrolledhost::Config) -> asio::awaitable<Error> {
      ++runs_;
      co_return result;
    };
  }

  std::string root_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<lockedEmitter> out_;
  WorkerDeps deps_;
  int runs_ = 0;
};

TEST_F(WorkerRun, OptionsAndVersionCheck) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;  // empty: the loop runs
    std::string wantCode;
  };
  const std::string required = "worker root and version are required";
  const std::string mismatch = R"(worker package version does not match embedded version: requested "9.9.9", embedded ")" +
                               kVersion + "\"";
  const Case cases[] = {
      {"nothing", {}, required, "operation_failed"},
      {"version option last", {"--root", "/x", "--worker-version"}, required, "operation_failed"},
      {"root option last", {"--worker-version", kVersion, "--root"}, required, "operation_failed"},
      {"empty root", {"--root", "", "--worker-version", kVersion}, required, "operation_failed"},
      {"options compared exactly", {"--ROOT", "/x", "--worker-version", kVersion}, required, "operation_failed"},
      {"another version", {"--root", "/x", "--worker-version", "9.9.9"}, mismatch, "version_mismatch"},
      {"first occurrence wins",
       {"--worker-version", "9.9.9", "--root", "/x", "--worker-version", kVersion},
       mismatch,
       "version_mismatch"},
      {"other arguments ignored", {"extra", "--root", "/x", "--worker-version", kVersion, "--release-id"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_ = 0;
    loopReturns(Error{});
    std::size_t before = lines().size();
    Error err = runArgs(c.args);
    std::vector<std::string> written = lines();
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(runs_, 1);
      EXPECT_TRUE(written.empty());
      continue;
    }
    EXPECT_EQ(err.Message(), c.wantErr);
    EXPECT_EQ(runs_, 0);  // nothing is opened or run
    EXPECT_EQ(written, (std::vector<std::string>{failureLine("worker", c.wantCode)}));
  }
}

TEST_F(WorkerRun, HowARunEndsDecidesTheLines) {
  auto startup = [](std::string stage, Error cause) {
    return enrolledhost::StartupFailure{std::move(stage), std::move(cause)}.Err();
  };
  Error rejected = Errorf("%w: Bridge rejected the enrolled device credential", enrolledhost::ErrDeviceRevoked);
  struct Case {
    std::string name;
    Error loop;
    std::function<Error(std::string_view)> prepare;  // empty: the build's own
    std::string wantErr;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"context ended", Error{}, {}, "", {}},
      {"a failure", Errorf("boom"), {}, "boom", {failureLine("worker", "operation_failed")}},
      {"a start-up failure",
       startup("state_load", persistent::ErrNotEnrolled),
       {},
       "Host startup state_load: Vexil Host is not enrolled",
       {failureLine("state_load", "not_enrolled")}},
      {"revoked, the removal refuses a root that is not the installation's",
       enrolledhost::ErrDeviceRevoked,
       {},
       "refusing unsafe Host removal target \"" + root_ + "\"",
       {R"({"supervisor_type":"device_revoked"})", failureLine("worker", "operation_failed")}},
      {"credential rejected for good, removal prepared",
       rejected,
       [](std::string_view) { return Error{}; },
       "",
       {R"({"supervisor_type":"device_revoked"})"}},
      {"revoked, preparation fails with a missing file",
       enrolledhost::ErrDeviceRevoked,
       [](std::string_view) { return Errorf("schedule removal: %w", platform::ErrNotExist); },
       "schedule removal: file does not exist",
       {R"({"supervisor_type":"device_revoked"})", failureLine("worker", "file_missing")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deps_ = DefaultWorkerDeps();
    deps_.input = textInput("");
    std::string preparedRoot;
    if (c.prepare) {
      deps_.prepareRevocation = [&](std::string_view root) {
        preparedRoot = root;
        return c.prepare(root);
      };
    }
    loopReturns(c.loop);
    std::size_t before = lines().size();
    Error err = runDefault();
    std::vector<std::string> written = lines();
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(err.Message(), c.wantErr);
    EXPECT_EQ(written, c.want);
    if (c.prepare) {
      EXPECT_EQ(preparedRoot, root_);
    }
  }
}

TEST_F(WorkerRun, LoopConfigurationAndItsLines) {
  enrolledhost::Config seen;
  Error updateResult = Errorf("not called");
  deps_.run = [&](Context, enrolledhost::Config cfg) -> asio::awaitable<Error> {
    seen = cfg;
    cfg.Events->Event("channel", "connected <now> & then", std::nullopt);
    cfg.Events->Event("relay", "offer", progress::Fields{{"b", "2"}, {"a", "1"}});
    cfg.Events->Event("relay", "empty", progress::Fields{});
    enrolledhost::UpdateNotice notice{.Platform = "linux-x64", .ReleaseID = "r1", .Version = "0.17.0",
                                      .PackageURL = "https://bridge/p?a=1&b=2", .SHA256 = "ab", .Publisher = "CN=V"};
    updateResult = cfg.ApplyUpdate(Context::Background(), notice);
    cfg.HealthAcknowledged("r1", "0.17.0");
    co_return Error{};
  };
  Error err = runArgs({"--root", root_, "--worker-version", kVersion, "--release-id", "rel-7"});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(updateResult) << updateResult.Message();
  ASSERT_TRUE(seen.Store);
  EXPECT_NE(seen.Events, nullptr);
  EXPECT_EQ(seen.HeartbeatInterval.count(), 0);
  EXPECT_EQ(seen.HostVersion, kVersion);
  EXPECT_EQ(seen.ReleaseID, "rel-7");
  EXPECT_EQ(seen.MaintenancePublisher, build::kExpectedPublisher);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"fields":null,"message":"connected \u003cnow\u003e \u0026 then","stage":"channel"})",
                         R"({"fields":{"a":"1","b":"2"},"message":"offer","stage":"relay"})",
                         R"({"fields":{},"message":"empty","stage":"relay"})",
                         R"({"supervisor_type":"update_notice","notice":{"platform":"linux-x64","release_id":"r1","version":"0.17.0","package_url":"https://bridge/p?a=1\u0026b=2","sha256":"ab","publisher":"CN=V"}})",
                         R"({"supervisor_type":"health_ack","release_id":"r1","version":"0.17.0"})",
                     }));
}

TEST_F(WorkerRun, UpdateNoticeWriteErrorIsTheHandlersResult) {
  std::FILE* closed = std::fopen("/dev/full", "w");
  ASSERT_NE(closed, nullptr);
  lockedEmitter full(closed);
  Error updateResult;
  deps_.run = [&](Context, enrolledhost::Config cfg) -> asio::awaitable<Error> {
    updateResult = cfg.ApplyUpdate(Context::Background(), enrolledhost::UpdateNotice{});
    co_return Error{};
  };
  Error err = runWorker(std::vector<std::string>{"--root", root_, "--worker-version", kVersion}, full, deps_);
  std::fclose(closed);
  EXPECT_FALSE(err);
  EXPECT_EQ(updateResult.Message(), "write JSON line");
}

TEST_F(WorkerRun, StopCommandEndsTheLoopWithoutALine) {
  deps_.input = textInput(R"({"supervisor_type":"stop"})" "\n");
  deps_.run = [](Context ctx, enrolledhost::Config) -> asio::awaitable<Error> {
    co_await ctx.Wait();
    co_return Error{};
  };
  EXPECT_FALSE(runDefault());
  EXPECT_TRUE(lines().empty());
}

TEST(StopListener, OnlyAStopCommandCancels) {
  struct Case {
    std::string name;
    std::string input;
    bool wantCancel;
  };
  const Case cases[] = {
      {"stop", R"({"supervisor_type":"stop"})" "\n", true},
      {"values one after another, no line feeds needed",
       R"({"supervisor_type":"status"}{"other":1} null {"supervisor_type":"stop"})", true},
      {"keys matched without regard to case", R"({"SUPERVISOR_TYPE":"stop"})", true},
      {"end of input", "", false},
      {"only other commands", R"({"supervisor_type":"Stop"} {"supervisor_type":"stop "})", false},
      {"syntax error before stop", R"(garbage {"supervisor_type":"stop"})", false},
      {"a number before stop", R"(5 {"supervisor_type":"stop"})", false},
      {"a list before stop", R"([1] {"supervisor_type":"stop"})", false},
      {"a wrong type before stop", R"({"supervisor_type":1} {"supervisor_type":"stop"})", false},
      {"stop cut off by the end of input", R"({"supervisor_type":"stop")", false},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      bool cancelled = false;
      listenForStop(textInput(c.input, piece), [&] { cancelled = true; });
      EXPECT_EQ(cancelled, c.wantCancel) << c.name << " in pieces of " << piece;
    }
  }
  bool cancelled = false;
  listenForStop([](std::span<std::uint8_t>) -> Result<std::size_t> { return Errorf("read stdin: broken"); },
                [&] { cancelled = true; });
  EXPECT_FALSE(cancelled) << "read error";
}

// The real processes: vexil-host itself, and the same command line with a stand-in loop.
class WorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vexil-worker-proc-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The command line opens the default Host root first: keep it private to the test.
    ::setenv("ProgramData", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ProgramData");
    ::unsetenv("VEXIL_TEST_WORKER_LOOP");
    fs::remove_all(dir_);
  }
  std::vector<std::string> workerArgs(std::string version) const {
    return {"worker", "--root", (dir_ / "root").string(), "--worker-version", std::move(version)};
  }
  fs::path dir_;
};

TEST_F(WorkerProcess, VersionMismatchWritesOneFailureThenTheResultLine) {
  auto r = RunProcess(VEXIL_HOST_BINARY, workerArgs("0.16.4"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, failureLine("worker", "version_mismatch") + "\n" + kResultLine + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(WorkerProcess, MissingVersionValue) {
  auto r = RunProcess(VEXIL_HOST_BINARY, {"worker", "--root", (dir_ / "root").string(), "--worker-version"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, failureLine("worker", "operation_failed") + "\n" + kResultLine + "\n");
}

TEST_F(WorkerProcess, FailingLoopWritesOneFailureThenTheResultLine) {
  // Nothing is enrolled under the root: the loop fails at start-up, and the worker says where.
  auto r = RunProcess(VEXIL_HOST_BINARY, workerArgs(kVersion));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, failureLine("state_load", "not_enrolled") + "\n" + kResultLine + "\n");
}

TEST_F(WorkerProcess, StopOnStandardInputEndsWithStatusZeroAndNoLine) {
  ::setenv("VEXIL_TEST_WORKER_LOOP", "wait", 1);
  // The input stays open: only the command can have ended the worker.
  auto r = RunProcess(VEXIL_WORKER_CHILD, workerArgs(kVersion), "{\"supervisor_type\":\"stop\"}\n",
                      std::chrono::seconds(30), InputEnd::kKeepOpen);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(WorkerProcess, ClosedStandardInputKeepsTheWorkerRunning) {
  ::setenv("VEXIL_TEST_WORKER_LOOP", "report-listener", 1);
  for (std::string input : {"", "{\"supervisor_type\":\"status\"}\n", "not json\n"}) {
    auto r = RunProcess(VEXIL_WORKER_CHILD, workerArgs(kVersion), input);
    EXPECT_EQ(r.exitCode, 0) << input;
    EXPECT_EQ(r.out, "{\"fields\":{\"context\":\"live\"},\"message\":\"stop listener ended\",\"stage\":\"test\"}\n")
        << input;
  }
}

}  // namespace
}  // namespace vexil::app
