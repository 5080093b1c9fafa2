// The real vexil-host started under a Rescue file name against the development Bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/devbridge.hpp"
#include "support/run_process.hpp"

namespace vexil {
namespace {

namespace fs = std::filesystem;

class HostRescueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    Error err = bridge_.Start();
    ASSERT_FALSE(err) << err.Message();
    dir_ = fs::path(testing::DevBridgeStateDir()) / ("host-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "ProgramData");
    ::setenv("ProgramData", (dir_ / "ProgramData").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Copies vexil-host under the Rescue name for code and runs it without arguments.
  vexil::testing::ProcessResult runRescue(const std::string& code) {
    const fs::path exe = dir_ / ("vexil-rescue-" + code + ".exe");
    fs::copy_file(VEXIL_HOST_PATH, exe, fs::copy_options::overwrite_existing);
    return vexil::testing::RunProcess(exe.string(), {}, "", std::chrono::seconds(60));
  }

  testing::DevBridge bridge_;
  fs::path dir_;
};

TEST_F(HostRescueTest, ValidCodeIsAcceptedUntilTheMissingSessionOwner) {
  Result<testing::DevBridgeCode> code = bridge_.CreateCode(testing::NewTechnicianKey());
  ASSERT_TRUE(code) << code.error().Message();
  auto r = runRescue(code->code);
  EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("session capsule accepted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("session=" + code->session_code), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("vexil-rescue: Rescue session owner is not available in this build"), std::string::npos)
      << r.err;
}

TEST_F(HostRescueTest, UnknownCodeFailsAtTheCapsuleStage) {
  auto r = runRescue("AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("capsule"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error: redeem Rescue bootstrap: Bridge returned HTTP 410"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("vexil-rescue: redeem Rescue bootstrap: Bridge returned HTTP 410"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vexil
