// Script enrollment and status on the real vexil-host against the development Bridge, with a
// private ProgramData (the Host root and the machine key both live under it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "base/encoding.hpp"
#include "platform/protected_node.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_enrollment.hpp"
#include "support/run_process.hpp"

namespace vexil {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using namespace encoding;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class HostEnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    Error err = bridge_.Start();
    ASSERT_FALSE(err) << err.Message();
    programData_ = fs::temp_directory_path() / ("vexil-enroll-e2e-" + std::to_string(::getpid()));
    fs::remove_all(programData_);
    fs::create_directories(programData_);
  }
  void TearDown() override {
    if (bridge_.Running()) bridge_.Stop();
    fs::remove_all(programData_);
  }

  // vexil-host with ProgramData pointing at this test's directory.
  ProcessResult host(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"ProgramData=" + programData_.string(), VEXIL_HOST_PATH});
    return testing::RunProcess("/usr/bin/env", args, input);
  }

  std::string newCode() {
    auto code = testing::NewEnrollmentCode(bridge_, "t-enroll");
    EXPECT_TRUE(code) << code.error().Message();
    return code ? code->code : "";
  }

  testing::EnrollmentOverview overview() {
    auto o = testing::GetEnrollmentOverview(bridge_);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : testing::EnrollmentOverview{};
  }

  fs::path hostRoot() const { return programData_ / "Vexil" / "Host"; }

  testing::DevBridge bridge_;
  fs::path programData_;
};

TEST_F(HostEnrollTest, EnrollThenStatus) {
  // White space around the code is not part of it, a no-break space that came with a pasted
  // code included.
  ProcessResult enrolled =
      host({"enroll", "--bridge-url", bridge_.URL()}, "\u00a0 " + newCode() + " \u00a0\u3000\r\n");
  ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;

  testing::EnrollmentOverview o = overview();
  ASSERT_EQ(o.devices.size(), 1u);
  const testing::EnrolledDevice& device = o.devices[0];
  EXPECT_EQ(enrolled.out, "{\"device_id\":\"" + device.device_id + "\",\"ok\":true,\"service_installed\":false}\n");

  ProcessResult status = host({"status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "{\"device_id\":\"" + device.device_id + "\",\"host_version\":\"" +
                            std::string(build::kHostVersion) + "\",\"ok\":true,\"tenant_id\":\"t-enroll\"}\n");

  // The credential is sealed: neither its bytes nor any base64 form of them is on disk.
  Result<Bytes> credential = DecodeBase64URL(device.device_credential);
  ASSERT_TRUE(credential.ok());
  for (const char* name : {"credentials.bin", "host.json"}) {
    std::string stored = readFile(hostRoot() / name);
    ASSERT_FALSE(stored.empty()) << name;
    for (const std::string& form : {std::string(AsText(*credential)), Base64Std(*credential),
                                    Base64StdRaw(*credential), Base64URL(*credential), device.device_credential}) {
      EXPECT_EQ(stored.find(form), std::string::npos) << name;
    }
    Error verified = platform::VerifyNode((hostRoot() / name).string());
    EXPECT_FALSE(verified) << verified.Message();
  }
  Error rootVerified = platform::VerifyNode(hostRoot().string());
  EXPECT_FALSE(rootVerified) << rootVerified.Message();

  // A second enrollment is refused before the code on standard input is read: the code stays
  // unspent.
  std::size_t consumesBefore = overview().consumes.size();
  ProcessResult again = host({"enroll", "--bridge-url", bridge_.URL()}, newCode() + "\n");
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out,
            "{\"error\":\"Vexil Daemon is already enrolled; use vexil-host repair or uninstall first\",\"ok\":false}\n");
  EXPECT_EQ(overview().consumes.size(), consumesBefore);
}

TEST_F(HostEnrollTest, FailuresLeaveTheMachineUnenrolled) {
  std::string spent = newCode();
  ASSERT_EQ(host({"enroll", "--bridge-url", bridge_.URL()}, spent + "\n").exitCode, 0);
  fs::remove_all(hostRoot());

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string wantError;
  };
  Case cases[] = {
      {{"status"}, "", "Vexil Host is not enrolled"},
      {{"enroll"}, spent + "\n", "--bridge-url is required"},
      {{"enroll", "--bridge-url"}, spent + "\n", "--bridge-url is required"},
      {{"enroll", "--bridge-url", bridge_.URL()}, "", "read code from stdin: empty or oversized input"},
      {{"enroll", "--bridge-url", bridge_.URL()}, std::string(4095, 'a') + "\n",
       "read code from stdin: empty or oversized input"},
      // A spent code: the refusal carries the status, never the code.
      {{"enroll", "--bridge-url", bridge_.URL()}, spent + "\n", "consume enrollment: Bridge returned HTTP 410"},
  };
  for (const Case& c : cases) {
    ProcessResult r = host(c.args, c.input);
    EXPECT_EQ(r.exitCode, 1) << c.wantError;
    EXPECT_EQ(r.out, "{\"error\":\"" + c.wantError + "\",\"ok\":false}\n");
    EXPECT_EQ(r.out.find(spent), std::string::npos);
    EXPECT_FALSE(fs::exists(hostRoot() / "host.json")) << c.wantError;
  }
}

}  // namespace
}  // namespace vexil
