// Failure categories, version checks and the start-up failure that carries a stage.
#include <gtest/gtest.h>

#include "base/context.hpp"
#include "enrolledhost/worker_loop.hpp"
#include "hostsupervisor/failure.hpp"
#include "hostupdate/apply_error.hpp"
#include "hostupdate/release_store.hpp"
#include "persistent/store.hpp"
#include "platform/file_io.hpp"

namespace vexil::hostsupervisor {
namespace {

using enrolledhost::StartupFailure;

TEST(SafeFailure, KeepsOnlyTheAllowedVocabulary) {
  struct Case {
    std::string stage, code;
    std::optional<std::int64_t> exit;
    FailureMetadata want;
  };
  const Case cases[] = {
      {"update_download", "timeout", 3, {"update_download", "timeout", 3}},
      {"state_load", "not_enrolled", std::nullopt, {"state_load", "not_enrolled", std::nullopt}},
      {"no_such_stage", "no_such_code", std::nullopt, {"worker", "operation_failed", std::nullopt}},
      {"", "", std::nullopt, {"worker", "operation_failed", std::nullopt}},
      {"Worker", "OK", std::nullopt, {"worker", "operation_failed", std::nullopt}},  // exact comparison
      {"worker_exit", "unexpected_exit", -1, {"worker_exit", "unexpected_exit", -1}},
      {"worker_exit", "unexpected_exit", 4294967295, {"worker_exit", "unexpected_exit", 4294967295}},
      {"worker_exit", "unexpected_exit", 4294967296, {"worker_exit", "unexpected_exit", std::nullopt}},
      {"worker_exit", "unexpected_exit", -2, {"worker_exit", "unexpected_exit", std::nullopt}},
      {"worker_exit", "unexpected_exit", 0, {"worker_exit", "unexpected_exit", 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeFailure(c.stage, c.code, c.exit), c.want) << c.stage << " " << c.code;
  }
  for (std::string_view stage : kFailureStages) EXPECT_EQ(safeFailure(stage, "ok", std::nullopt).Stage, stage);
  for (std::string_view code : kFailureCodes) EXPECT_EQ(safeFailure("worker", code, std::nullopt).Code, code);
}

TEST(DiagnosticVersion, OnlyCanonicalShortVersions) {
  struct Case {
    std::string text, want;
  };
  const std::string long33 = "1.2." + std::string(29, '1');  // canonical but 33 characters
  const std::string long32 = "1.2." + std::string(28, '1');  // does not fit an int64: refused
  const Case cases[] = {
      {"0.16.3", "0.16.3"},
      {"10.200.3000", "10.200.3000"},
      {"0.0.0", "0.0.0"},
      {"0.016.3", "unknown"},   // leading zero
      {"v0.16.3", "unknown"},   // letter prefix
      {"0.16", "unknown"},      // two parts
      {"0.16.3.1", "unknown"},  // four parts
      {"0.16.3x", "unknown"},   // trailing characters
      {"+0.16.3", "unknown"},   // sign
      {"-1.16.3", "unknown"},   // negative
      {"0..3", "unknown"},
      {"", "unknown"},
      {long33, "unknown"},
      {long32, "unknown"},
      {"123456789012.123456789012.12345", "123456789012.123456789012.12345"},  // 31 characters
  };
  for (const auto& c : cases) EXPECT_EQ(DiagnosticVersion(c.text), c.want) << c.text;
}

TEST(ParseVersion, TextsOfTheTwoRefusals) {
  EXPECT_EQ(parseVersion("1.2").error().Message(), "version must be major.minor.patch");
  EXPECT_EQ(parseVersion("a.b.c").error().Message(), "version must be major.minor.patch");
  EXPECT_EQ(parseVersion("01.2.3").error().Message(), "version must be canonical major.minor.patch");
  EXPECT_EQ(parseVersion("1.2.3 ").error().Message(), "version must be canonical major.minor.patch");
  Result<Version> v = parseVersion("-1.2.3");  // parses; DiagnosticVersion refuses the negative part
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Major, -1);
  EXPECT_EQ(v->Patch, 3);
}

TEST(StartupFailure, TextAndUnwrapping) {
  Error err = StartupFailure{"state_load", persistent::ErrNotEnrolled}.Err();
  EXPECT_EQ(err.Message(), "Host startup state_load: Vexil Host is not enrolled");
  EXPECT_TRUE(Is(err, persistent::ErrNotEnrolled));
  Error wrapped = Errorf("run: %w", err);
  auto found = enrolledhost::AsStartupFailure(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Stage, "state_load");
  EXPECT_TRUE(SameError(found->Cause, persistent::ErrNotEnrolled));
  EXPECT_FALSE(enrolledhost::AsStartupFailure(Errorf("plain")).has_value());
  EXPECT_FALSE(enrolledhost::AsStartupFailure(Error{}).has_value());
}

TEST(FailureFor, StageAndCodeFromTheChain) {
  auto startup = [](std::string stage, Error cause) { return StartupFailure{std::move(stage), std::move(cause)}.Err(); };
  Error mismatch = Errorf("%w: requested %q, embedded %q", ErrWorkerVersionMismatch, "9.9.9", "0.16.3");
  Error missing = Errorf("open /x: %w", platform::ErrNotExist);
  struct Case {
    std::string name;
    Error err;
    FailureMetadata want;
  };
  const Case cases[] = {
      {"plain", Errorf("boom"), {"worker", "operation_failed", std::nullopt}},
      {"legacy transport", Errorf("x: %w", persistent::ErrLegacyTransport), {"worker", "legacy_transport_retired", {}}},
      {"not enrolled", persistent::ErrNotEnrolled, {"worker", "not_enrolled", {}}},
      {"file missing", missing, {"worker", "file_missing", {}}},
      {"timeout", Errorf("dial: %w", ErrDeadlineExceeded), {"worker", "timeout", {}}},
      {"cancelled", ErrCanceled, {"worker", "cancelled", {}}},
      {"version mismatch", mismatch, {"worker", "version_mismatch", {}}},
      {"startup stage and not enrolled", startup("state_load", persistent::ErrNotEnrolled),
       {"state_load", "not_enrolled", {}}},
      {"startup stage, plain cause", startup("bridge_prepare", Errorf("boom")), {"bridge_prepare", "operation_failed", {}}},
      {"startup stage outside the vocabulary", startup("nowhere", Errorf("boom")), {"worker", "operation_failed", {}}},
      // The first test in the order wins: legacy transport before not enrolled, not enrolled
      // before a missing file, a deadline before a cancellation.
      {"legacy before not enrolled", Join(persistent::ErrNotEnrolled, persistent::ErrLegacyTransport),
       {"worker", "legacy_transport_retired", {}}},
      {"not enrolled before file missing", Join(missing, persistent::ErrNotEnrolled), {"worker", "not_enrolled", {}}},
      {"timeout before cancelled", Join(ErrCanceled, ErrDeadlineExceeded), {"worker", "timeout", {}}},
      {"cancelled before version mismatch", Join(mismatch, ErrCanceled), {"worker", "cancelled", {}}},
      // Update errors show their phase; a release refused for an earlier failed trial.
      {"update phase", hostupdate::ApplyError{true, "update_download", Errorf("get: boom")}.AsError(),
       {"update_download", "operation_failed", {}}},
      {"update phase before a start-up stage",
       hostupdate::ApplyError{false, "update_health", startup("state_load", ErrCanceled)}.AsError(),
       {"update_health", "cancelled", {}}},
      {"release rejected",
       hostupdate::ApplyError{false, "update_policy", hostupdate::ErrReleasePreviouslyFailed}.AsError(),
       {"update_policy", "release_rejected", {}}},
      {"not enrolled before release rejected", Join(hostupdate::ErrReleasePreviouslyFailed, persistent::ErrNotEnrolled),
       {"worker", "not_enrolled", {}}},
      // A process's exit status becomes the exit code, within the kept range.
      {"process exit", Errorf("active: %w", ProcessExit{3}.Err()), {"worker", "operation_failed", 3}},
      {"process exit, unknown status", ProcessExit{-1}.Err(), {"worker", "operation_failed", -1}},
      {"process exit out of range", ProcessExit{-2}.Err(), {"worker", "operation_failed", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureFor(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace vexil::hostsupervisor
