// The direct enrollment flow with its outside steps replaced (signature check, Bridge, service
// manager, health wait, self-delete) over a real state store under a temporary ProgramData: the
// order of the steps and updates, the stage every failure is reported at, and the repair path.
#include "app/host/direct_enrollment.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "enrollment/attempt.hpp"
#include "enrollment/consume.hpp"
#include "platform/data_protection.hpp"
#include "platform/protected_node.hpp"
#include "support/enrolled_identity.hpp"

namespace vexil::app {
namespace {

const std::string kPublisher = "CN=Vexil Test Publisher";
const std::string kExe = "/downloads/vexil-enroll-X.exe";
const std::string kCode(64, 'A');

struct Recorder final : enrollmentui::Reporter {
  void Report(const enrollmentui::Update& u) override { updates.push_back(u.stage + "|" + u.heading + "|" + u.detail); }
  std::vector<std::string> updates;
};

class DirectEnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(programData_.Dir().empty());
    root_ = programData_.Dir() + "/Vexil/Host";
    out_ = std::tmpfile();
    emitter_.emplace(out_);
    steps_.service.expectedPublisher = kPublisher;
    steps_.service.verify = [this](const std::string& path) -> Result<std::string> {
      calls_.push_back("verify " + path);
      if (verifyError_) return verifyError_;
      return signer_;
    };
    steps_.service.preflight = [this] {
      calls_.push_back("preflight");
      return Error{};
    };
    steps_.service.install = [this](const std::string& exe, const std::string& root) {
      calls_.push_back("install " + exe + " " + root);
      return installError_;
    };
    steps_.service.repair = [this](const std::string& exe, const std::string& root) {
      calls_.push_back("repair " + exe + " " + root);
      return Error{};
    };
    steps_.openStore = [this]() -> Result<std::shared_ptr<persistent::Store>> {
      calls_.push_back("open store");
      return persistent::NewStoreWithGuards(root_, platform::MachineProtector(), platform::SecureNode,
                                            platform::VerifyNode);
    };
    steps_.consume = [this](const std::string& url, std::string code) -> Result<persistent::Enrollment> {
      calls_.push_back("consume " + url + " " + code);
      if (consumeError_) return consumeError_;
      persistent::Enrollment e = testing::SampleEnrollment();
      e.state.DisplayName = "New PC";
      return e;
    };
    steps_.waitHealthy = [this](const std::string& root, const std::string& expected, Time,
                                std::chrono::milliseconds timeout) -> std::optional<hostsupervisor::HealthWaitError> {
      calls_.push_back("wait " + root + " [" + expected + "] " + std::to_string(timeout.count()));
      return healthFailure_;
    };
    steps_.scheduleSelfDelete = [this](const std::string& exe) {
      calls_.push_back("self-delete " + exe);
      return Error{};
    };
  }
  void TearDown() override {
    emitter_.reset();
    if (out_) std::fclose(out_);
  }

  Result<std::string> run(const std::string& bridgeURL = "https://bridge.example") {
    return runDirectEnrollmentAt(kExe, kCode, bridgeURL, reporter_, *emitter_, steps_);
  }

  std::string output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out_)) text.append(buf, n);
    return text;
  }

  // The failure's stage and code, checking that it is a Failure wrapping a cause whose text is `cause`.
  std::pair<std::string, std::string> failedAt(const Result<std::string>& r, const std::string& cause) {
    EXPECT_FALSE(r);
    if (r) return {};
    std::optional<enrollment::Failure> failure = enrollment::AsFailure(r.error());
    EXPECT_TRUE(failure.has_value()) << r.error().Message();
    if (!failure) return {};
    EXPECT_EQ(failure->Cause.Message(), cause);
    EXPECT_EQ(r.error().Message(),
              "Vexil enrollment failed at " + failure->Report.Stage + " (" + failure->Report.ErrorCode + ")");
    return {failure->Report.Stage, failure->Report.ErrorCode};
  }

  testing::TempProgramData programData_;
  std::string root_;
  std::FILE* out_ = nullptr;
  std::optional<lockedEmitter> emitter_;
  DirectEnrollmentSteps steps_;
  Recorder reporter_;
  std::vector<std::string> calls_;
  std::string signer_ = kPublisher;
  Error verifyError_;
  Error consumeError_;
  Error installError_;
  std::optional<hostsupervisor::HealthWaitError> healthFailure_;
};

const std::string kVerify = "verify|Verifying Vexil installer…|Vexil is checking the release signature before making changes.";
const std::string kRegister =
    "register|Registering this device…|Vexil is consuming the one-use enrollment and creating a protected device identity.";
const std::string kInstall = "install|Installing Vexil Daemon…|Vexil is installing its automatic, silent service.";
const std::string kRepair =
    "install|Repairing Vexil Daemon…|Vexil found an existing enrollment and is safely repairing its service.";
const std::string kConnect =
    "connect|Waiting for secure connection…|The installed Daemon is connecting to Vexil Bridge and confirming its protected identity.";
const std::string kComplete = "complete|Vexil Daemon is ready|This device is securely enrolled and online.";

TEST_F(DirectEnrollmentTest, NewEnrollmentStepsUpdatesAndSuccessLine) {
  Result<std::string> name = run();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "New PC");
  EXPECT_EQ(reporter_.updates, (std::vector<std::string>{kVerify, kRegister, kInstall, kConnect, kComplete}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"verify " + kExe, "open store", "preflight",
                                              "consume https://bridge.example " + kCode,
                                              "install " + kExe + " " + root_,
                                              "wait " + root_ + " [" + std::string(build::kHostVersion) + "] 120000",
                                              "self-delete " + kExe}));
  EXPECT_EQ(output(), R"({"installer_version":")" + std::string(build::kHostVersion) +
                          R"(","ok":true,"service_ready":true,"source_cleanup_scheduled":true})" + "\n");
  auto stored = (*steps_.openStore())->Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state.DeviceID, "d-1");
}

TEST_F(DirectEnrollmentTest, EnrolledMachineRepairsWithoutConsumeAndWaitsForAnyVersion) {
  ASSERT_FALSE((*steps_.openStore())->SaveEnrollment(testing::SampleEnrollment()));
  calls_.clear();
  Result<std::string> name = run();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "Front desk <PC>");
  EXPECT_EQ(reporter_.updates, (std::vector<std::string>{kVerify, kRepair, kConnect, kComplete}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"verify " + kExe, "open store", "repair " + kExe + " " + root_,
                                              "wait " + root_ + " [] 120000", "self-delete " + kExe}));
}

TEST_F(DirectEnrollmentTest, FailuresCarryTheirStage) {
  // Nothing embedded: verify, before anything runs.
  EXPECT_EQ(failedAt(run(""), "Bridge URL is not embedded in this Vexil Daemon"),
            (std::pair<std::string, std::string>{"verify", "operation_failed"}));
  steps_.service.expectedPublisher.clear();
  EXPECT_EQ(failedAt(run(), "signed installer publisher is not embedded").first, "verify");
  steps_.service.expectedPublisher = kPublisher;
  EXPECT_TRUE(calls_.empty());

  verifyError_ = Error::New("NotSigned");
  EXPECT_EQ(failedAt(run(), "verify signed enrollment executable: NotSigned").first, "verify");
  verifyError_ = {};
  signer_ = "CN=Someone Else";
  EXPECT_EQ(failedAt(run(), R"(enrollment executable publisher "CN=Someone Else" is not expected publisher ")" +
                                kPublisher + "\"")
                .first,
            "verify");
  signer_ = kPublisher;
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "open store"), 0) << "the store is opened only after verify";

  // A refused consume: register, nothing stored, nothing installed.
  calls_.clear();
  consumeError_ = enrollment::ConsumeError(410);
  EXPECT_EQ(failedAt(run(), "consume enrollment: Bridge returned HTTP 410"),
            (std::pair<std::string, std::string>{"register", "bridge_http_failure"}));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/host.json"));
  EXPECT_EQ(calls_.back(), "consume https://bridge.example " + kCode);
  consumeError_ = {};

  // A failed install keeps the enrollment; the next run repairs.
  installError_ = Error::New("create Vexil Host service: denied");
  EXPECT_EQ(failedAt(run(), "install enrolled Vexil Daemon (enrollment preserved for repair): create Vexil Host "
                            "service: denied")
                .first,
            "install");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/host.json"));

  // Health never confirmed: connect, and the stage of the attempt that repaired.
  healthFailure_ = hostsupervisor::HealthWaitError{{"missing", "unknown", std::nullopt}, hostsupervisor::ErrHealthWait};
  calls_.clear();
  Result<std::string> r = run();
  EXPECT_EQ(failedAt(r, "Vexil Host did not receive a Bridge health acknowledgement before timeout"),
            (std::pair<std::string, std::string>{"connect", "health_not_confirmed"}));
  EXPECT_TRUE(Is(r.error(), hostsupervisor::ErrHealthWait));
  EXPECT_EQ(enrollment::AsFailure(r.error())->Report.Operation, "repair");
  EXPECT_EQ(std::count_if(calls_.begin(), calls_.end(), [](const std::string& c) { return c.starts_with("consume"); }), 0);
  EXPECT_TRUE(output().empty()) << "no success line for a failure";
}

}  // namespace
}  // namespace vexil::app
