// The diagnostics journal, the health marker and the read-only inspections built on them.
#include "hostsupervisor/diagnostics.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "enrolledhost/worker_loop.hpp"
#include "hostupdate/release_store.hpp"
#include "persistent/store.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"
#include "platform/temp_dir.hpp"
#include "support/crash_points.hpp"

namespace vexil::hostsupervisor {
namespace {

using namespace std::chrono_literals;
using enrolledhost::StartupFailure;
using platform::testing::TempDir;
using vexil::testing::FilesIn;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

template <class T>
std::string encoded(const T& value) {
  auto text = json::Encode(value);
  return text ? *text : text.error().Message();
}

DiagnosticEvent event(std::string version, Time at = Time::Date(2026, 1, 2, 3, 4, 5)) {
  return {.At = at, .DurationMS = 12, .WorkerVersion = std::move(version), .Attempt = 1, .Stage = "worker_start", .Code = "ok"};
}

LocalDiagnostics journalWith(std::size_t events) {
  LocalDiagnostics d{.StartedAt = Time::Date(2026, 1, 2, 3, 4, 0), .SupervisorVersion = "0.16.2"};
  for (std::size_t i = 1; i <= events; ++i) d.Events.push_back(event("0.1." + std::to_string(i)));
  return d;
}

std::string marker(std::string_view version, Time at, int schema = 1) {
  return Sprintf(R"({"version":%d,"host_version":%q,"acknowledged_at":%q})", schema, version, FormatRFC3339Nano(at));
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.Join("Host");
    ASSERT_FALSE(platform::MakeDirs(root_, 0700));
    ASSERT_FALSE(platform::SecureNode(root_));
  }
  std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }
  std::string journalPath() const { return path(kDiagnosticsFile); }
  std::string healthPath() const { return path(kHealthFile); }
  void putJournal(const LocalDiagnostics& d) const { writeText(journalPath(), encoded(d)); }

  TempDir tmp_;
  std::string root_;
};

// ---- Journal.

TEST_F(DiagnosticsTest, JournalCarriesOverAndKeepsTheNewest32) {
  putJournal(journalWith(kMaxDiagnosticEvents));
  const Time before = Time::Now();
  DiagnosticJournal journal(root_, "0.16.3");
  EXPECT_FALSE(std::filesystem::exists(journalPath() + ".new"));
  EXPECT_EQ(journal.Snapshot().Events.size(), 32u) << "nothing is written before the first event";

  ASSERT_FALSE(journal.record("worker_start", "0.16.3", {}, 2, std::chrono::steady_clock::now()));
  const LocalDiagnostics kept = journal.Snapshot();
  ASSERT_EQ(kept.Events.size(), 32u);
  EXPECT_EQ(kept.Events.front().WorkerVersion, "0.1.2");
  EXPECT_EQ(kept.Events.back().WorkerVersion, "0.16.3");
  EXPECT_EQ(kept.SupervisorVersion, "0.16.3");
  EXPECT_FALSE(kept.StartedAt.Before(before));
  EXPECT_FALSE(kept.Events.back().At.Before(before));

  auto [read, status] = ReadLocalDiagnostics(root_);
  EXPECT_EQ(status, "available");
  EXPECT_EQ(encoded(read), encoded(kept));
  EXPECT_EQ(FilesIn(root_), std::vector<std::string>{std::string(kDiagnosticsFile)});
  struct stat st {};
  ASSERT_EQ(::stat(journalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DiagnosticsTest, JournalFileFormat) {
  DiagnosticJournal journal(root_, "v0.16.3");  // not a diagnostic version
  ASSERT_FALSE(journal.record("worker_start", "0.16.3", {}, 2, std::chrono::steady_clock::now()));
  ASSERT_FALSE(journal.workerFailure("0.16.3", "worker_exit", "unexpected_exit", 137, std::chrono::steady_clock::now()));
  const std::string time = R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")";
  const std::regex want(R"(\{"version":1,"started_at":)" + time + R"(,"supervisor_version":"unknown","events":\[)" +
                        R"(\{"at":)" + time + R"(,"duration_ms":\d+,"worker_version":"0\.16\.3","attempt":2,)" +
                        R"("stage":"worker_start","code":"ok"\},)" + R"(\{"at":)" + time +
                        R"(,"duration_ms":\d+,"worker_version":"0\.16\.3","stage":"worker_exit",)" +
                        R"("code":"unexpected_exit","exit_code":137\}\]\})");
  const std::string text = readText(journalPath());
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST_F(DiagnosticsTest, JournalStartsEmptyWhenTheFileIsNotValid) {
  LocalDiagnostics schema2 = journalWith(1);
  schema2.Version = 2;
  LocalDiagnostics unstarted = journalWith(1);
  unstarted.StartedAt = Time();
  struct Case {
    std::string name, text, status;
  };
  const Case cases[] = {
      {"valid", encoded(journalWith(3)), "available"},
      {"schema 2", encoded(schema2), "invalid"},
      {"zero started_at", encoded(unstarted), "invalid"},
      {"33 events", encoded(journalWith(33)), "invalid"},
      {"not JSON", "{\"version\":1,", "invalid"},
      {"a string for a number", R"({"version":"1"})", "invalid"},
      {"70 000 bytes", std::string(70000, ' '), "invalid"},
  };
  for (const Case& c : cases) {
    writeText(journalPath(), c.text);
    auto [read, status] = ReadLocalDiagnostics(root_);
    EXPECT_EQ(status, c.status) << c.name;
    DiagnosticJournal journal(root_, "0.16.3");
    EXPECT_EQ(journal.Snapshot().Events.size(), c.status == "available" ? 3u : 0u) << c.name;
    if (c.status != "available") {
      EXPECT_EQ(encoded(read), encoded(LocalDiagnostics{})) << c.name;
    }
  }
  std::filesystem::remove(journalPath());
  EXPECT_EQ(ReadLocalDiagnostics(root_).second, "missing");
  std::filesystem::create_directory(journalPath());
  EXPECT_EQ(ReadLocalDiagnostics(root_).second, "unreadable");
}

TEST_F(DiagnosticsTest, EventsAreSanitisedOnTheWayIn) {
  DiagnosticJournal journal(root_, "0.16.3");
  const auto now = std::chrono::steady_clock::now();
  const Error notEnrolled = StartupFailure{"state_load", persistent::ErrNotEnrolled}.Err();
  const Error downloadFailed = StartupFailure{"update_download", Error::New("connection reset")}.Err();
  const Error cancelled = Errorf("download: %w", ErrCanceled);
  // Each call and the event it must leave (At aside).
  struct Case {
    std::string name;
    std::function<Error()> add;
    DiagnosticEvent want;
  };
  const Case cases[] = {
      {"unknown vocabulary, huge exit code, start in the future",
       [&] { return journal.workerFailure("v0.16.3", "bogus stage", "disk on fire", std::int64_t{1} << 40, now + 1h); },
       {.WorkerVersion = "unknown", .Stage = "worker", .Code = "operation_failed"}},
      {"exit code -1 is kept",
       [&] { return journal.workerFailure("0.16.3", "worker_exit", "unexpected_exit", -1, now + 1h); },
       {.WorkerVersion = "0.16.3", .Stage = "worker_exit", .Code = "unexpected_exit", .ExitCode = -1}},
      {"the given stage wins over a start-up failure's",
       [&] { return journal.record("worker_start", "0.16.3", notEnrolled, 7, now + 1h); },
       {.WorkerVersion = "0.16.3", .Stage = "worker_start", .Code = "not_enrolled"}},
      {"an update failure shows its phase",
       [&] { return journal.record("update", "0.17.0", downloadFailed, 1, now + 1h); },
       {.WorkerVersion = "0.17.0", .Attempt = 1, .Stage = "update_download", .Code = "operation_failed"}},
      {"a cancelled update",
       [&] { return journal.record("update", "0.17.0", cancelled, 4, now + 1h); },
       {.WorkerVersion = "0.17.0", .Attempt = 4, .Stage = "update", .Code = "cancelled"}},
      {"no error reads ok", [&] { return journal.record("supervisor", "0.16.3", {}, 0, now + 1h); },
       {.WorkerVersion = "0.16.3", .Stage = "supervisor", .Code = "ok"}},
      {"an attempt below 1", [&] { return journal.record("supervisor", "0.16.3", {}, -3, now + 1h); },
       {.WorkerVersion = "0.16.3", .Stage = "supervisor", .Code = "ok"}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.add()) << c.name;
    DiagnosticEvent got = journal.Snapshot().Events.back();
    got.At = Time();
    EXPECT_EQ(encoded(got), encoded(c.want)) << c.name;
  }

  // The duration is the time since the start, in whole milliseconds.
  ASSERT_FALSE(journal.record("supervisor", "0.16.3", {}, 1, now - 2500ms));
  EXPECT_GE(journal.Snapshot().Events.back().DurationMS, 2500);
}

TEST_F(DiagnosticsTest, ReadingSanitisesEveryEventAndKeepsItsTime) {
  const std::string text =
      R"({"version":1,"started_at":"2026-01-02T03:04:00+02:00","supervisor_version":"01.2.3","events":[)"
      R"({"at":"2026-01-02T03:04:05.25Z","duration_ms":-5,"worker_version":"1.2","attempt":9,)"
      R"("stage":"rm -rf /","code":"secret token abc","exit_code":1099511627776,"extra":true}]})";
  writeText(journalPath(), text);
  auto [read, status] = ReadLocalDiagnostics(root_);
  ASSERT_EQ(status, "available");
  EXPECT_EQ(encoded(read),
            R"({"version":1,"started_at":"2026-01-02T01:04:00Z","supervisor_version":"unknown","events":[)"
            R"({"at":"2026-01-02T03:04:05.25Z","duration_ms":0,"worker_version":"unknown",)"
            R"("stage":"worker","code":"operation_failed"}]})");
}

TEST_F(DiagnosticsTest, StagingNodeRules) {
  putJournal(journalWith(1));
  const std::string before = readText(journalPath());
  const std::string staging = journalPath() + ".new";
  const std::string victim = tmp_.Join("victim");
  writeText(victim, "keep me");

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string wantError;  // "" : the write succeeds
  };
  const Case cases[] = {
      {"a directory", [&] { std::filesystem::create_directory(staging); },
       "diagnostics staging node is not a regular file"},
      {"a symbolic link", [&] { std::filesystem::create_symlink(victim, staging); },
       "diagnostics staging node is not a regular file"},
      {"a regular file that is not protected",
       [&] {
         writeText(staging, "left over");
         ::chmod(staging.c_str(), 0644);
       },
       "?"},
      {"a protected leftover of an interrupted write",
       [&] {
         writeText(staging, "left over");
         ::chmod(staging.c_str(), 0600);
       },
       ""},
  };
  for (const Case& c : cases) {
    putJournal(journalWith(1));
    c.plant();
    DiagnosticJournal journal(root_, "0.16.3");
    Error err = journal.record("supervisor", "0.16.3", {}, 1, std::chrono::steady_clock::now());
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(FilesIn(root_), std::vector<std::string>{std::string(kDiagnosticsFile)}) << c.name;
      EXPECT_EQ(ReadLocalDiagnostics(root_).first.Events.size(), 2u) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      if (c.wantError != "?") {
        EXPECT_EQ(err.Message(), c.wantError) << c.name;
      }
      EXPECT_EQ(readText(journalPath()), before) << c.name;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(staging))) << c.name << ": left alone";
      std::filesystem::remove_all(staging);
    }
  }
  EXPECT_EQ(readText(victim), "keep me");

  // The root itself must pass the check.
  putJournal(journalWith(1));
  ::chmod(root_.c_str(), 0755);
  DiagnosticJournal journal(root_, "0.16.3");
  EXPECT_TRUE(journal.record("supervisor", "0.16.3", {}, 1, std::chrono::steady_clock::now()));
  EXPECT_EQ(readText(journalPath()), encoded(journalWith(1)));
}

TEST_F(DiagnosticsTest, AJournalWriterKilledAtEachStepLeavesAFileThatLoads) {
  for (const vexil::testing::CrashPoint& at : vexil::testing::EveryStepOf(std::string(kDiagnosticsFile))) {
    putJournal(journalWith(3));
    ASSERT_TRUE(vexil::testing::CrashWriteAt(at, [&](const platform::WriteStepHook& hook) -> Error {
      DiagnosticJournal journal(root_, "0.16.3");
      journal.SetWriteStepHook(hook);
      return journal.record("worker_start", "0.17.0", {}, 1, std::chrono::steady_clock::now());
    })) << at.Name();

    const bool replaced = at.step >= platform::WriteStep::kRenamed;
    auto [read, status] = ReadLocalDiagnostics(root_);
    ASSERT_EQ(status, "available") << at.Name();
    ASSERT_EQ(read.Events.size(), replaced ? 4u : 3u) << at.Name();

    // The next supervisor run carries the events over and writes again.
    DiagnosticJournal next(root_, "0.16.3");
    Error err = next.record("supervisor", "0.16.3", {}, 1, std::chrono::steady_clock::now());
    ASSERT_FALSE(err) << at.Name() << ": " << err.Message();
    EXPECT_EQ(ReadLocalDiagnostics(root_).first.Events.size(), replaced ? 5u : 4u) << at.Name();
    EXPECT_EQ(FilesIn(root_), std::vector<std::string>{std::string(kDiagnosticsFile)}) << at.Name();
  }
}

// ---- Health marker.

TEST_F(DiagnosticsTest, WriteHealthFormat) {
  writeText(healthPath() + ".new", "left by a killed writer");
  const Time before = Time::Now();
  ASSERT_FALSE(writeHealth(root_, "0.16.3"));
  const std::string text = readText(healthPath());
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"version":1,"host_version":"0\.16\.3","acknowledged_at":"[0-9T:.-]+Z"\})")))
      << text;
  EXPECT_EQ(FilesIn(root_), std::vector<std::string>{std::string(kHealthFile)});
  struct stat st {};
  ASSERT_EQ(::stat(healthPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const HealthObservation seen = InspectHealth(root_, "0.16.3", before);
  EXPECT_EQ(seen.Status, "fresh");
  EXPECT_EQ(seen.HostVersion, "0.16.3");
  ASSERT_TRUE(seen.AcknowledgedAt.has_value());
  EXPECT_FALSE(seen.AcknowledgedAt->Before(before));

  EXPECT_TRUE(writeHealth(tmp_.Join("no-such-root"), "0.16.3"));
}

TEST_F(DiagnosticsTest, InspectHealthStatuses) {
  const Time since = Time::Now().Add(-1h);
  const Time ack = since.Add(10min);
  const std::string padded = marker("0.16.3", ack);
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
    std::string expected;
    HealthObservation want;
  };
  const Case cases[] = {
      {"fresh", marker("0.16.3", ack), "0.16.3", {"fresh", "0.16.3", ack}},
      {"no expected version", marker("0.17.0", ack), "", {"fresh", "0.17.0", ack}},
      {"another version", marker("0.17.0", ack), "0.16.3", {"version_mismatch", "0.17.0", ack}},
      {"stale before a mismatch", marker("0.17.0", since.Add(-1s)), "0.16.3", {"stale", "0.17.0", since.Add(-1s)}},
      {"acknowledged exactly at since", marker("0.16.3", since), "0.16.3", {"fresh", "0.16.3", since}},
      {"a version that is not reported", marker("v0.16.3", ack), "", {"fresh", "unknown", ack}},
      {"compared exactly", marker("v0.16.3", ack), "0.16.3", {"version_mismatch", "unknown", ack}},
      {"10 seconds in the future", marker("0.16.3", Time::Now().Add(10s)), "0.16.3", {"invalid", "unknown", {}}},
      {"schema 2", marker("0.16.3", ack, 2), "0.16.3", {"invalid", "unknown", {}}},
      {"no version", marker("", ack), "", {"invalid", "unknown", {}}},
      {"zero time", marker("0.16.3", Time()), "0.16.3", {"invalid", "unknown", {}}},
      {"not JSON", "{", "0.16.3", {"invalid", "unknown", {}}},
      {"70 000 bytes", padded + std::string(70000 - padded.size(), ' '), "0.16.3", {"invalid", "unknown", {}}},
      {"65 536 bytes", padded + std::string(65536 - padded.size(), ' '), "0.16.3", {"fresh", "0.16.3", ack}},
      {"65 537 bytes", padded + std::string(65537 - padded.size(), ' '), "0.16.3", {"invalid", "unknown", {}}},
      {"missing", std::nullopt, "0.16.3", {"missing", "unknown", {}}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(healthPath());
    if (c.text) writeText(healthPath(), *c.text);
    EXPECT_EQ(encoded(InspectHealth(root_, c.expected, since)), encoded(c.want)) << c.name;
  }
  std::filesystem::remove(healthPath());
  std::filesystem::create_directory(healthPath());
  EXPECT_EQ(encoded(InspectHealth(root_, "0.16.3", since)), encoded(HealthObservation{"unreadable", "unknown", {}}));
}

TEST_F(DiagnosticsTest, WaitHealthy) {
  const Time since = Time::Now().Add(-1min);
  // Fresh: done.
  writeText(healthPath(), marker("0.16.3", Time::Now()));
  EXPECT_FALSE(WaitHealthy(root_, "0.16.3", since, 10min).has_value());

  // Unreadable: fails at once, however long the wait could have been.
  std::filesystem::remove(healthPath());
  std::filesystem::create_directory(healthPath());
  auto unreadable = WaitHealthy(root_, "0.16.3", since, 10min);
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(unreadable->observation.Status, "unreadable");
  EXPECT_EQ(unreadable->error.Message(), "Vexil Host could not read the Bridge health acknowledgement marker");
  EXPECT_TRUE(Is(unreadable->error, ErrHealthWait));

  // Anything else until the deadline: the last observation.
  std::filesystem::remove(healthPath());
  writeText(healthPath(), marker("0.17.0", Time::Now()));
  auto mismatch = WaitHealthy(root_, "0.16.3", since, 0ms);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->observation.Status, "version_mismatch");
  EXPECT_EQ(mismatch->error.Message(), "Vexil Host did not receive a Bridge health acknowledgement before timeout");
  EXPECT_TRUE(SameError(mismatch->error, ErrHealthWait));

  // A marker that arrives while the supervisor's worker comes up ends the wait.
  std::filesystem::remove(healthPath());
  std::thread writer([&] { EXPECT_FALSE(writeHealth(root_, "0.16.3")); });
  auto arrived = WaitHealthy(root_, "0.16.3", since, 10min);
  writer.join();
  EXPECT_FALSE(arrived.has_value()) << arrived->observation.Status;
}

TEST(HealthWaitErrorTest, AsErrorKeepsTextIdentityAndObservation) {
  const HealthObservation seen{"unreadable", "0.16.3", Time::Date(2026, 1, 2, 3, 4, 5)};
  const Error unreadable = Error::Wrap(std::string(kHealthUnreadableText), {ErrHealthWait});
  const Error err = HealthWaitError{seen, unreadable}.AsError();
  EXPECT_EQ(err.Message(), kHealthUnreadableText);
  EXPECT_TRUE(Is(err, ErrHealthWait));

  // Read back through further wrapping and joining.
  const Error outer = Join(Error::New("other"), Errorf("wait: %w", err));
  auto back = AsHealthWaitError(outer);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->observation, seen);
  EXPECT_TRUE(SameError(back->error, unreadable));

  // A wait error without its own error reads as the timeout; other errors carry none.
  EXPECT_EQ((HealthWaitError{seen, {}}.AsError().Message()), ErrHealthWait.Message());
  EXPECT_FALSE(AsHealthWaitError(ErrHealthWait).has_value());
  EXPECT_FALSE(AsHealthWaitError(Error{}).has_value());
}

TEST(Redacted, KeepsOnlyAllowedStatusesAndDiagnosticVersions) {
  const Time t = Time::Date(2026, 1, 2);
  struct Case {
    HealthObservation in, want;
  };
  const Case cases[] = {
      {{"fresh", "0.16.3", t}, {"fresh", "0.16.3", t}},
      {{"stale", "0.016.3", t}, {"stale", "unknown", t}},
      {{"timeout: secret", "0.16.3", std::nullopt}, {"invalid", "0.16.3", std::nullopt}},
      {{"", "", std::nullopt}, {"invalid", "unknown", std::nullopt}},
      {{"Fresh", "0.16.3", t}, {"invalid", "0.16.3", t}},
  };
  for (const char* status : {"fresh", "stale", "missing", "unreadable", "version_mismatch", "invalid"}) {
    EXPECT_EQ(Redacted({status, "1.2.3", t}).Status, status);
  }
  for (const Case& c : cases) EXPECT_EQ(encoded(Redacted(c.in)), encoded(c.want)) << c.in.Status;
}

// ---- What enrollment reads.

TEST_F(DiagnosticsTest, SelectedVersion) {
  const std::string exe = hostupdate::executableName();
  struct Case {
    std::string path, fallback, version, source;
  };
  const Case cases[] = {
      {root_ + "/bin/" + exe, "0.16.3", "0.16.3", "installed_bootstrap_bytes"},
      {root_ + "/bin/../bin/" + exe, "0.16.3", "0.16.3", "installed_bootstrap_bytes"},
      {root_ + "/bin/" + exe, "v0.16.3", "unknown", "unknown"},  // the fallback must be reportable
      {root_ + "/BIN/" + exe, "0.16.3", "unknown", "unknown"},   // this file system tells case apart
      {root_ + "/versions/0.17.0/vexil-host", "0.16.3", "0.17.0", "activation_version_directory"},
      {root_ + "/versions/0.17.0/vexil-host.exe", "0.16.3", "0.17.0", "activation_version_directory"},
      {root_ + "/versions/0.17.0/other", "0.16.3", "unknown", "unknown"},
      {root_ + "/versions/v0.17.0/vexil-host", "0.16.3", "unknown", "unknown"},
      {root_ + "/versions/0.17.0/sub/vexil-host", "0.16.3", "unknown", "unknown"},
      {root_ + "/versions/vexil-host", "0.16.3", "unknown", "unknown"},
      {root_ + "/vexil-host", "0.16.3", "unknown", "unknown"},
      {tmp_.Join("elsewhere/versions/0.17.0/vexil-host"), "0.16.3", "unknown", "unknown"},
      {"", "0.16.3", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selectedVersion(root_, c.path, c.fallback), std::make_pair(c.version, c.source)) << c.path;
  }
}

TEST_F(DiagnosticsTest, InspectEnrollmentWithEverythingInPlace) {
  const Time since = Time::Date(2026, 1, 1);
  writeText(healthPath(), marker("0.17.0", Time::Date(2026, 1, 2, 3, 4, 5, 500000000)));
  hostupdate::ActivationState state{.Current = root_ + "/bin/" + hostupdate::executableName(),
                                    .Previous = root_ + "/bin/" + hostupdate::executableName(),
                                    .Pending = root_ + "/versions/0.17.0/" + hostupdate::executableName()};
  for (int i = 1; i <= 8; ++i) state.RejectedReleases.push_back({"", "0." + std::to_string(i) + ".0", "win-x64", ""});
  state.RejectedReleases[3].Version = "v0.4.0";
  state.RejectedReleases.push_back({"", "0.9.0", "win-x64", ""});
  state.RejectedReleases.push_back({"rel", "0.16.3", std::string(build::kPlatform), "ab"});  // the 10th
  writeText(path(hostupdate::kActiveStateFile), encoded(state));
  LocalDiagnostics local = journalWith(0);
  local.SupervisorVersion = "0.16.3";
  local.Events.push_back(event("0.17.0", Time::Date(2026, 1, 2, 3, 4, 6)));
  putJournal(local);

  const EnrollmentDiagnostics d = InspectEnrollment(root_, "0.16.3", "0.16.3", "0.17.0", since);
  EXPECT_EQ(encoded(d),
            R"({"health":{"status":"fresh","host_version":"0.17.0","acknowledged_at":"2026-01-02T03:04:05.5Z"},)"
            R"("activation_status":"available","selected_worker_version":"0.17.0",)"
            R"("selected_version_source":"activation_version_directory","pending_activation":true,)"
            R"("rejected_release_count":10,"bootstrap_rejected":true,)"
            R"("rejected_versions":["0.1.0","0.2.0","0.3.0","unknown","0.5.0","0.6.0","0.7.0","0.8.0"],)"
            R"("local_diagnostics_status":"current_attempt","local_diagnostics":{"version":1,)"
            R"("started_at":"2026-01-02T03:04:00Z","supervisor_version":"0.16.3","events":[{"at":"2026-01-02T03:04:06Z",)"
            R"("duration_ms":12,"worker_version":"0.17.0","attempt":1,"stage":"worker_start","code":"ok"}]}})");

  // Events before this attempt are history.
  EXPECT_EQ(InspectEnrollment(root_, "0.16.3", "0.16.3", "0.17.0", Time::Date(2026, 2, 1)).LocalDiagnosticsStatus,
            "historical");
}

TEST_F(DiagnosticsTest, InspectEnrollmentWithNothingInPlace) {
  const EnrollmentDiagnostics d = InspectEnrollment(root_, "0.16.3", "0.16.3", "", Time::Now());
  EXPECT_EQ(encoded(d),
            R"({"health":{"status":"missing","host_version":"unknown"},"activation_status":"missing",)"
            R"("selected_worker_version":"unknown","selected_version_source":"unknown","pending_activation":false,)"
            R"("rejected_release_count":0,"bootstrap_rejected":false,"local_diagnostics_status":"missing"})");

  // An activation record of another schema is not read further.
  writeText(path(hostupdate::kActiveStateFile), R"({"version":2,"current":"x","rejected_releases":[{"version":"0.16.3","platform":"win-x64"}]})");
  const EnrollmentDiagnostics v2 = InspectEnrollment(root_, "0.16.3", "0.16.3", "", Time::Now());
  EXPECT_EQ(v2.ActivationStatus, "invalid");
  EXPECT_EQ(v2.SelectedWorkerVersion, "unknown");
  EXPECT_EQ(v2.RejectedReleaseCount, 0);
  EXPECT_FALSE(v2.BootstrapRejected);
}

TEST_F(DiagnosticsTest, BootstrapRejectedOnlyForThisPlatformsCanonicalVersion) {
  const std::string platform(build::kPlatform);
  const std::string other = platform == "win-x64" ? "linux-x64" : "win-x64";
  struct Case {
    std::string rejectedVersion, rejectedPlatform, bootstrap;
    bool want;
  };
  const Case cases[] = {
      {"0.16.3", platform, "0.16.3", true},
      {"0.16.3", other, "0.16.3", false},
      {"v0.16.3", platform, "0.16.3", false},
      {"garbage", platform, "unknown", false},  // "unknown" never matches
      {"0.16.3", platform, "0.16.4", false},
  };
  for (const Case& c : cases) {
    hostupdate::ActivationState state{.Current = root_ + "/bin/" + hostupdate::executableName(),
                                      .RejectedReleases = {{"", c.rejectedVersion, c.rejectedPlatform, ""}}};
    writeText(path(hostupdate::kActiveStateFile), encoded(state));
    const EnrollmentDiagnostics d = InspectEnrollment(root_, c.bootstrap, "0.16.3", "", Time::Now());
    EXPECT_EQ(d.BootstrapRejected, c.want) << c.rejectedVersion << " " << c.rejectedPlatform << " " << c.bootstrap;
    EXPECT_EQ(d.SelectedVersionSource, "installed_bootstrap_bytes");
    EXPECT_FALSE(d.PendingActivation);
  }
}

}  // namespace
}  // namespace vexil::hostsupervisor
