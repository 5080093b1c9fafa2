// What a failed enrollment shows and copies: the friendly message chosen from the attempt's
// report (failures made by the real enrollment attempt, with a real state store where the
// report needs one) or from a few words of another error, and the technical details, which are
// the report or a fixed text. No raw error text ever comes out.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "enrollment/attempt.hpp"
#include "enrollmentui/texts.hpp"
#include "enrollmentui/window.hpp"
#include "hostupdate/release_store.hpp"
#include "persistent/store.hpp"
#include "platform/data_protection.hpp"
#include "platform/protected_node.hpp"
#include "support/enrolled_identity.hpp"

namespace vexil::enrollmentui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What a cause may hold and no customer-facing text may show.
const std::vector<std::string> kSecrets = {"ABCD-EFGH-1234", "/var/lib/secret-dir", "hunter2"};
const std::string kSecretText = "code ABCD-EFGH-1234 at /var/lib/secret-dir password=hunter2";

class FailureTextTest : public ::testing::Test {
 protected:
  void SetUp() override { newStore(); }

  // A store of its own under a new root, for each case that needs one.
  void newStore() {
    root_ = programData_.Dir() + "/case" + std::to_string(++stores_) + "/Vexil/Host";
    auto store = persistent::NewStoreWithGuards(root_, platform::MachineProtector(), platform::SecureNode,
                                                platform::VerifyNode);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
  }

  // A failure of the real attempt at `stage`; with the store when `withStore`.
  Error failure(std::string_view stage, const Error& cause, bool withStore = false) {
    enrollment::Attempt a = enrollment::NewAttempt(build::kHostVersion);
    if (withStore) {
      a.Store = store_;
      a.Repair = true;
    }
    a.SetStage(stage);
    return a.Fail(cause);
  }

  // An enrollment whose transport blocks the relay runtime (the retired one).
  void enrollOnRetiredTransport() {
    persistent::Enrollment e = testing::SampleEnrollment();
    e.state.ActiveTransport = "tailscale-v1";
    ASSERT_FALSE(store_->SaveEnrollment(e));
  }
  // An enrollment on the relay, with this bootstrap's version in release quarantine.
  void enrollWithQuarantinedBootstrap() {
    persistent::Enrollment e = testing::SampleEnrollment();
    e.state.ActiveTransport = "relay-v1";
    ASSERT_FALSE(store_->SaveEnrollment(e));
    hostupdate::ActivationState active;
    active.Current = root_ + "/bin/vexil-host";
    active.RejectedReleases.push_back(
        {"r-1", std::string(build::kHostVersion), std::string(build::kPlatform), std::string(64, 'a')});
    std::filesystem::create_directories(root_);
    std::ofstream(root_ + "/active.json", std::ios::binary | std::ios::trunc) << json::Encode(active).value();
  }

  testing::TempProgramData programData_;
  std::string root_;
  std::shared_ptr<persistent::Store> store_;
  int stores_ = 0;
};

TEST_F(FailureTextTest, FriendlyFailureInOrderOfPrecedence) {
  const Error secret = Error::New(kSecretText);
  struct Case {
    std::string name;
    std::function<Error()> err;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"no error", [] { return Error(); }, kMessageNoError},
      // Technician recovery comes before every stage.
      {"relay runtime blocked, at connect",
       [&] {
         enrollOnRetiredTransport();
         return failure("connect", secret, true);
       },
       kMessageTechnicianRecovery},
      {"bootstrap quarantined, at verify",
       [&] {
         enrollWithQuarantinedBootstrap();
         return failure("verify", secret, true);
       },
       kMessageTechnicianRecovery},
      // A Failure's stage comes before any word of its cause.
      {"connect", [&] { return failure("connect", Errorf("bridge timeout; signature: %w", secret)); }, kMessageConnect},
      {"connect on a sound enrollment",
       [&] {
         persistent::Enrollment e = testing::SampleEnrollment();
         e.state.ActiveTransport = "relay-v1";
         EXPECT_FALSE(store_->SaveEnrollment(e));
         return failure("connect", secret, true);
       },
       kMessageConnect},
      {"verify", [&] { return failure("verify", Errorf("health acknowledgement: %w", secret)); }, kMessageVerify},
      {"register",
       [&] { return failure("register", Errorf("invalid, expired, revoked, or already consumed: %w", secret)); },
       kMessageRegister},
      {"install", [&] { return failure("install", secret); }, kMessageOtherStage},
      {"inspect", [&] { return failure("inspect", secret); }, kMessageOtherStage},
      {"cleanup", [&] { return failure("cleanup", secret); }, kMessageOtherStage},
      {"complete", [&] { return failure("complete", secret); }, kMessageOtherStage},
      {"unknown stage", [&] { return failure("somewhere", secret); }, kMessageOtherStage},
      {"a Failure wrapped and joined",
       [&] { return Join(Error::New("bridge timeout"), Errorf("run: %w", failure("register", secret))); },
       kMessageRegister},
      // Other errors, by the words of their lower-cased text, first match wins.
      {"spent code (any case) before the rest",
       [] { return Error::New("Code Invalid, Expired, Revoked, or Already Consumed; health acknowledgement; bridge timeout"); },
       kMessageSpentInstaller},
      {"health acknowledgement before bridge",
       [] { return Error::New("no Health Acknowledgement from the bridge: timeout"); },
       kMessageHealthAcknowledgement},
      {"bridge and timeout", [] { return Error::New("Bridge request: i/o timeout"); }, kMessageBridgeUnreachable},
      {"bridge and connect, before signature",
       [] { return Error::New("bridge: connect: refused (signature)"); },
       kMessageBridgeUnreachable},
      {"bridge alone", [] { return Error::New("bridge said no"); }, kMessageRetryable},
      {"connect without bridge", [] { return Error::New("connect: connection refused"); }, kMessageRetryable},
      {"anything else", [&] { return Errorf("install service: %w", secret); }, kMessageRetryable},
      {"publisher", [] { return Error::New("unexpected Publisher"); }, kMessageUnverifiedInstaller},
      {"authenticode", [] { return Error::New("Authenticode status NotSigned"); }, kMessageUnverifiedInstaller},
      {"signature", [] { return Error::New("bad SIGNATURE"); }, kMessageUnverifiedInstaller},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newStore();
    const std::string got = FriendlyFailure(c.err());
    EXPECT_EQ(got, c.want);
    for (const auto& s : kSecrets) EXPECT_THAT(got, Not(HasSubstr(s)));
  }
}

TEST_F(FailureTextTest, TechnicalDetailsAreTheReportOrAFixedText) {
  const Error secret = Error::New(kSecretText);
  enrollOnRetiredTransport();
  const Error withStore = failure("connect", secret, true);
  const Error withoutStore = failure("register", secret);

  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  auto report = [](const Error& err) {
    auto f = enrollment::AsFailure(err);
    EXPECT_TRUE(f.has_value());
    auto text = enrollment::FormatReport(f->Report);
    EXPECT_TRUE(text) << text.error().Message();
    return text ? *text : std::string();
  };
  const std::vector<Case> cases = {
      {"a Failure without a store: its report", withoutStore, report(withoutStore)},
      {"a Failure with a store: its report", withStore, report(withStore)},
      {"a Failure inside other errors", Join(Error::New("other"), Errorf("enroll: %w", withStore)), report(withStore)},
      {"another error", secret, std::string(kDetailsUnclassified)},
      {"no error", Error(), std::string(kDetailsUnclassified)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = TechnicalDetails(c.err);
    EXPECT_EQ(got, c.want);
    for (const auto& s : kSecrets) EXPECT_THAT(got, Not(HasSubstr(s)));
  }
  // The report as the technician reads it: indented JSON with the stage and the diagnostics.
  const std::string text = TechnicalDetails(withStore);
  EXPECT_THAT(text, StartsWith("{\n  \"schema_version\": 1,\n  \"operation\": \"repair\",\n  \"stage\": \"connect\","));
  EXPECT_THAT(text, HasSubstr("\n  \"host\": {"));
  EXPECT_THAT(text, HasSubstr("\"relay_runtime_blocked\": true"));
  EXPECT_THAT(TechnicalDetails(withoutStore), HasSubstr("\"status\": \"not_inspected\""));
  // A report that cannot be serialised gives kDetailsUnavailable; FormatReport encodes only
  // strings, numbers, booleans and times, so no report built by the attempt reaches that branch.
}

}  // namespace
}  // namespace vexil::enrollmentui
