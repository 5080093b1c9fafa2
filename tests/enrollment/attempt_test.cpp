// The enrollment attempt and its redacted report: categories of the failures the enrollment flow
// meets, the transport and host observations of a real state store under a temporary
// ProgramData, the recovery advice, and what never reaches the report.
#include "enrollment/attempt.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "base/context.hpp"
#include "enrollment/consume.hpp"
#include "hostupdate/release_store.hpp"
#include "support/enrolled_identity.hpp"

namespace vexil::enrollment {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGeneralAdvice =
    "Use the recorded startup/update stage and error category to check the Vexil service, protected state "
    "permissions and outbound HTTPS connectivity. Missing or historical diagnostics are not evidence of a captured "
    "current worker error. Keep this report for the technician; do not delete enrollment state or collect raw "
    "command output.";
constexpr std::string_view kRepairAdvicePrefix = "Repair replaces the bootstrap/supervisor bytes";
constexpr std::string_view kRelayAdvicePrefix = "Ask a technician to complete the supported, verified relay migration";
constexpr std::string_view kQuarantineAdvicePrefix = "This bootstrap version is in release quarantine.";

std::string formatted(const AttemptReport& report) {
  Result<std::string> text = FormatReport(report);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : std::string();
}

// The report a Fail left in its Failure.
AttemptReport reportOf(const Error& failed) {
  std::optional<Failure> failure = AsFailure(failed);
  EXPECT_TRUE(failure.has_value()) << failed.Message();
  return failure ? failure->Report : AttemptReport{};
}

Error healthWait(std::string status, std::string version) {
  return hostsupervisor::HealthWaitError{{std::move(status), std::move(version), Time::Now()},
                                         hostsupervisor::ErrHealthWait}
      .AsError();
}

TEST(AttemptTest, NewAttemptAndStages) {
  const Time before = Time::Now();
  Attempt a = NewAttempt("0.16.3");
  EXPECT_EQ(a.Stage, "verify");
  EXPECT_EQ(a.BootstrapVersion, "0.16.3");
  EXPECT_FALSE(a.StartedAt.Before(before));
  EXPECT_EQ(a.StageStartedAt, a.StartedAt);
  EXPECT_EQ(a.HealthSince, a.StartedAt);
  EXPECT_EQ(NewAttempt("v0.16.3").BootstrapVersion, "unknown");

  for (std::string_view stage : {"verify", "inspect", "register", "install", "connect", "cleanup", "complete"}) {
    a.SetStage(stage);
    EXPECT_EQ(a.Stage, stage);
  }
  const Time stageStart = a.StageStartedAt;
  for (std::string_view stage : {"", "Verify", "connect ", "repair", "../etc"}) {
    a.SetStage(stage);
    EXPECT_EQ(a.Stage, "unknown") << stage;
  }
  EXPECT_FALSE(a.StageStartedAt.Before(stageStart));
  EXPECT_FALSE(a.Fail(Error{})) << "nothing for nothing";
}

TEST(AttemptTest, FailureCategoriesTable) {
  struct Case {
    std::string name;
    std::string stage;
    Error err;
    std::string code;
    std::int64_t httpStatus;
  };
  const std::vector<Case> cases = {
      {"refused consume", "register", Errorf("consume: %w", ConsumeError(410)), "bridge_http_failure", 410},
      {"consume status below 100", "register", ConsumeError(99), "operation_failed", 0},
      {"consume status above 599", "register", ConsumeError(600), "operation_failed", 0},
      {"health wait", "connect", healthWait("missing", "unknown"), "health_not_confirmed", 0},
      {"wrapped health wait", "connect", Errorf("wait: %w", healthWait("stale", "0.16.3")), "health_not_confirmed", 0},
      {"timeout", "connect", Errorf("dial: %w", ErrDeadlineExceeded), "timeout", 0},
      {"not enrolled", "inspect", Errorf("load: %w", persistent::ErrNotEnrolled), "not_enrolled", 0},
      {"raw error", "install", Error::New("CreateService: access is denied"), "operation_failed", 0},
      {"unknown stage", "elsewhere", Error::New("x"), "operation_failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a = NewAttempt("0.16.3");
    a.SetStage(c.stage);
    const Error failed = a.Fail(c.err);
    const std::string stage = c.stage == "elsewhere" ? "unknown" : c.stage;
    EXPECT_EQ(failed.Message(), "Vexil enrollment failed at " + stage + " (" + c.code + ")");
    EXPECT_TRUE(Is(failed, c.err)) << "the cause stays reachable";
    std::optional<Failure> failure = AsFailure(Errorf("window: %w", failed));
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(SameError(failure->Cause, c.err));
    EXPECT_EQ(failure->Report.Stage, stage);
    EXPECT_EQ(failure->Report.ErrorCode, c.code);
    EXPECT_EQ(failure->Report.HTTPStatus, c.httpStatus);
    EXPECT_EQ(failure->Report.Operation, "enrollment");
    EXPECT_EQ(formatted(failure->Report).find("\"http_status\"") != std::string::npos, c.httpStatus != 0);
  }
  EXPECT_FALSE(AsFailure(Error::New("Vexil enrollment failed at register (timeout)")).has_value());
}

TEST(AttemptTest, ReportWithoutStore) {
  Attempt a = NewAttempt("0.16.3");
  a.SetStage("verify");
  const AttemptReport r = reportOf(a.Fail(Error::New("verify signed enrollment executable: NotSigned")));
  EXPECT_EQ(r.SchemaVersion, 1);
  EXPECT_EQ(r.StartedAt, a.StartedAt);
  EXPECT_EQ(r.HealthRequiredSince, a.HealthSince);
  EXPECT_FALSE(r.FinishedAt.Before(r.StartedAt));
  EXPECT_EQ(r.BootstrapVersion, "0.16.3");
  EXPECT_EQ(r.InstalledSupervisorVersion, "unknown");
  EXPECT_FALSE(r.Host.has_value());
  EXPECT_EQ(r.Recovery, std::vector<std::string>{std::string(kGeneralAdvice)});

  // Keys in order, two-space indentation, the transport object of a store that was never opened,
  // no "host" and no "http_status".
  const std::string text = formatted(r);
  const std::vector<std::string> keys = {
      "schema_version", "operation",   "stage",          "started_at",        "finished_at",
      "health_required_since", "duration_ms", "stage_duration_ms", "error_code", "bootstrap_version",
      "installed_supervisor_version", "transport", "recovery", "evidence_limits"};
  std::size_t at = 0;
  for (const std::string& key : keys) {
    const std::size_t found = text.find("\n  \"" + key + "\": ", at);
    ASSERT_NE(found, std::string::npos) << key << "\n" << text;
    at = found;
  }
  EXPECT_EQ(text.find("\"host\""), std::string::npos);
  EXPECT_EQ(text.find("\"http_status\""), std::string::npos);
  EXPECT_NE(text.find("  \"transport\": {\n"
                      "    \"status\": \"not_inspected\",\n"
                      "    \"active_transport\": \"unknown\",\n"
                      "    \"missing_transport_defaults_legacy\": false,\n"
                      "    \"migration_phase\": \"unknown\",\n"
                      "    \"legacy_migration_pending\": false,\n"
                      "    \"relay_runtime_blocked\": false\n"
                      "  },\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(
      "  \"evidence_limits\": \"Versions are labeled observations, not PE resources or executed probes. Bridge online "
      "presence is not fresh native health. Local events may predate this attempt; compare their timestamps. "
      "Recording is best-effort: a current-attempt event does not prove all later failures were saved. Rejected "
      "release metadata does not retain the historical failure reason. No raw error text, paths, credentials or "
      "command output is collected.\"\n}"))
      << text;
}

TEST(AttemptTest, ClockStepBackwardsGivesZeroDurations) {
  Attempt a = NewAttempt("0.16.3");
  // The attempt started (by the wall clock) an hour after the failure.
  a.StartedAt = Time::Now().Add(1h);
  a.StageStartedAt = a.StartedAt.Add(1min);
  const AttemptReport r = reportOf(a.Fail(Error::New("x")));
  EXPECT_EQ(r.DurationMS, 0);
  EXPECT_EQ(r.StageDurationMS, 0);

  // And forwards it counts whole milliseconds.
  a.StartedAt = Time::Now().Add(-90s);
  a.StageStartedAt = Time::Now().Add(-2s);
  const AttemptReport forwards = reportOf(a.Fail(Error::New("x")));
  EXPECT_GE(forwards.DurationMS, 90'000);
  EXPECT_GE(forwards.StageDurationMS, 2'000);
  EXPECT_LT(forwards.StageDurationMS, forwards.DurationMS);
}

class AttemptStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = programData_.HostRoot();
    auto store = testing::NewStoreUnder(programData_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
  }

  Attempt attempt(bool repair) {
    Attempt a = NewAttempt("0.16.3");
    a.Store = store_;
    a.Repair = repair;
    return a;
  }

  void writeText(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(root_);
    std::ofstream(root_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }

  testing::TempProgramData programData_;
  std::string root_;
  std::shared_ptr<persistent::Store> store_;
};

TEST_F(AttemptStoreTest, TransportObservationTable) {
  struct Case {
    std::string name;
    std::string active;
    std::string migrationPhase;
    std::string tailnetPhase;
    TransportObservation want;
  };
  const std::vector<Case> cases = {
      {"relay", "relay-v1", "", "", {"available", "relay-v1", false, "none", false, false}},
      {"empty transport counts as the retired one", "", "", "", {"available", "tailscale-v1", true, "none", false, true}},
      {"retired transport", "tailscale-v1", "", "", {"available", "tailscale-v1", false, "none", false, true}},
      {"staged migration", "relay-v1", "staged", "", {"available", "relay-v1", false, "staged", false, false}},
      // A migration away from the retired transport past its staged phase cannot run the relay.
      {"migration past staged", "relay-v1", "ssh-verified", "", {"available", "relay-v1", false, "ssh-verified", false, true}},
      {"rolled back", "relay-v1", "rolled-back", "", {"available", "relay-v1", false, "rolled-back", false, false}},
      {"unknown phase", "relay-v1", "half-done", "", {"available", "relay-v1", false, "unknown", false, false}},
      {"retired tailnet phase", "relay-v1", "", "pending", {"available", "relay-v1", false, "none", true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    persistent::Enrollment e = testing::SampleEnrollment();
    e.state.ActiveTransport = c.active;
    e.state.TransportMigrationPhase = c.migrationPhase;
    e.secrets.TailnetMigrationPhase = c.tailnetPhase;
    ASSERT_FALSE(store_->SaveEnrollment(e));
    const TransportObservation got = inspectTransport(*store_);
    EXPECT_EQ(json::Encode(got).value(), json::Encode(c.want).value());
  }
}

TEST_F(AttemptStoreTest, StoreThatDoesNotLoadChangesOnlyTheStatus) {
  const std::string untouched = json::Encode(TransportObservation{}).value();
  TransportObservation notEnrolled = inspectTransport(*store_);
  EXPECT_EQ(notEnrolled.Status, "not_enrolled");
  notEnrolled.Status = "not_inspected";
  EXPECT_EQ(json::Encode(notEnrolled).value(), untouched);

  writeText("host.json", "{ not json");
  TransportObservation unreadable = inspectTransport(*store_);
  EXPECT_EQ(unreadable.Status, "unreadable");
  unreadable.Status = "not_inspected";
  EXPECT_EQ(json::Encode(unreadable).value(), untouched);
}

TEST_F(AttemptStoreTest, NewEnrollmentFailureCarriesHostDiagnostics) {
  // Failed at "register" on a machine that is not enrolled: the host diagnostics are there, with
  // nothing found.
  Attempt a = attempt(false);
  a.SetStage("register");
  const AttemptReport r = reportOf(a.Fail(ConsumeError(410)));
  EXPECT_EQ(r.Operation, "enrollment");
  EXPECT_EQ(r.Stage, "register");
  EXPECT_EQ(r.ErrorCode, "bridge_http_failure");
  EXPECT_EQ(r.HTTPStatus, 410);
  EXPECT_EQ(r.Transport.Status, "not_enrolled");
  ASSERT_TRUE(r.Host.has_value());
  EXPECT_EQ(r.Host->Health.Status, "missing");
  EXPECT_EQ(r.Host->ActivationStatus, "missing");
  EXPECT_EQ(r.Host->LocalDiagnosticsStatus, "missing");
  EXPECT_EQ(r.Recovery, std::vector<std::string>{std::string(kGeneralAdvice)});
  const std::string text = formatted(r);
  EXPECT_LT(text.find("\"transport\""), text.find("\"host\""));
  EXPECT_LT(text.find("\"host\""), text.find("\"recovery\""));
  EXPECT_NE(text.find("\"http_status\": 410,\n  \"bootstrap_version\""), std::string::npos) << text;
}

TEST_F(AttemptStoreTest, RepairAdviceFirstAndHealthFromTheWaitError) {
  ASSERT_FALSE(store_->SaveEnrollment(testing::SampleEnrollment()));
  // A fresh marker on disk; the wait's own (later) observation is what the report shows.
  writeText("health.json", R"({"version":1,"host_version":"0.16.3","acknowledged_at":")" +
                               FormatRFC3339Nano(Time::Now()) + R"("})");
  Attempt a = attempt(true);
  a.HealthSince = Time::Now().Add(-1min);
  a.SetStage("connect");
  a.InstalledVersion = "0.16.3";
  const Time acknowledged = Time::Date(2026, 1, 2, 3, 4, 5);
  const Error waited =
      hostsupervisor::HealthWaitError{{"stale", "00.16.3", acknowledged}, hostsupervisor::ErrHealthWait}.AsError();
  const Error failed = a.Fail(waited);
  EXPECT_EQ(failed.Message(), "Vexil enrollment failed at connect (health_not_confirmed)");
  EXPECT_TRUE(Is(failed, hostsupervisor::ErrHealthWait));
  const AttemptReport r = reportOf(failed);
  EXPECT_EQ(r.Operation, "repair");
  EXPECT_EQ(r.InstalledSupervisorVersion, "0.16.3");
  ASSERT_TRUE(r.Host.has_value());
  EXPECT_EQ(r.Host->Health, (hostsupervisor::HealthObservation{"stale", "unknown", acknowledged}));
  EXPECT_EQ(r.Transport.Status, "available");
  ASSERT_GE(r.Recovery.size(), 2u);
  EXPECT_TRUE(r.Recovery.front().starts_with(kRepairAdvicePrefix));
  EXPECT_EQ(r.Recovery.back(), kGeneralAdvice);

  // Without a wait error the host's health is the marker on disk (any version, for a repair).
  const AttemptReport plain = reportOf(a.Fail(Error::New("x")));
  ASSERT_TRUE(plain.Host.has_value());
  EXPECT_EQ(plain.Host->Health.Status, "fresh");
}

TEST_F(AttemptStoreTest, RecoveryAdviceInOrder) {
  // A retired transport blocks the relay runtime; this bootstrap's version is quarantined.
  persistent::Enrollment e = testing::SampleEnrollment();
  e.state.ActiveTransport = "tailscale-v1";
  ASSERT_FALSE(store_->SaveEnrollment(e));
  hostupdate::ActivationState active;
  active.Current = root_ + "/bin/vexil-host";
  active.RejectedReleases.push_back({"r-1", "0.16.3", std::string(build::kPlatform), std::string(64, 'a')});
  writeText("active.json", json::Encode(active).value());

  Attempt a = attempt(true);
  a.SetStage("install");
  const AttemptReport r = reportOf(a.Fail(Error::New("x")));
  ASSERT_TRUE(r.Host.has_value());
  EXPECT_TRUE(r.Host->BootstrapRejected);
  EXPECT_TRUE(r.Transport.RelayRuntimeBlocked);
  ASSERT_EQ(r.Recovery.size(), 4u);
  EXPECT_TRUE(r.Recovery[0].starts_with(kRepairAdvicePrefix));
  EXPECT_TRUE(r.Recovery[1].starts_with(kRelayAdvicePrefix));
  EXPECT_TRUE(r.Recovery[2].starts_with(kQuarantineAdvicePrefix));
  EXPECT_EQ(r.Recovery[3], kGeneralAdvice);
}

TEST_F(AttemptStoreTest, ReportHoldsNoSecretFromTheCause) {
  const persistent::Enrollment e = testing::SampleEnrollment();
  ASSERT_FALSE(store_->SaveEnrollment(e));
  const std::string code = std::string(64, 'C');
  const std::string credential(e.secrets.DeviceCredential.begin(), e.secrets.DeviceCredential.end());
  const std::string executable = programData_.Dir() + "/Downloads/vexil-enroll-" + code + ".exe";
  const Error cause = Errorf("install enrolled Vexil Daemon (enrollment preserved for repair): %w",
                             Errorf("copy %s to %s: credential %s: %w", executable, root_, credential,
                                    Error::New("stderr: sc.exe failed with output 'secret-output-17'")));
  for (bool repair : {false, true}) {
    Attempt a = attempt(repair);
    a.SetStage("install");
    const Error failed = a.Fail(cause);
    const std::string text = formatted(reportOf(failed));
    for (const std::string& secret :
         {code, credential, executable, root_, programData_.Dir(), std::string("secret-output-17"),
          std::string("sc.exe"), cause.Message()}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
      EXPECT_EQ(failed.Message().find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace vexil::enrollment
