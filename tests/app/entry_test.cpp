// The real vexil-host binary, started under the names that select its ways in.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "support/path_stand_in.hpp"
#include "support/run_process.hpp"

namespace vexil::app {
namespace {

namespace fs = std::filesystem;
using vexil::testing::RunProcess;

class HostBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vexil-entry-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A copy of vexil-host under `name`.
  std::string copyAs(const std::string& name) {
    fs::path target = dir_ / name;
    fs::copy_file(VEXIL_HOST_BINARY, target, fs::copy_options::overwrite_existing);
    return target.string();
  }

  fs::path dir_;
};

const std::string kHex64 = std::string(40, 'F') + std::string(24, '0');

TEST_F(HostBinary, RescueNameWithArgumentsIsRefused) {
  auto r = RunProcess(copyAs("vexil-rescue-abc"), {"status"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "{\"error\":\"enrolled Host commands are not allowed through a Rescue-named executable\",\"ok\":false}\n");
}

TEST_F(HostBinary, RescueNameWithoutAValidCodeFailsBeforeTheNetwork) {
  // A browser-renamed download: the code inside the name is not valid, so the capsule step
  // fails at once (the Bridge is never contacted).
  auto r = RunProcess(copyAs("vexil-rescue-AbCdEfGhIjKlMnOpQrStUv (1).exe"), {});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("  capsule  error: executable name does not contain a valid Rescue bootstrap code"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "vexil-rescue: executable name does not contain a valid Rescue bootstrap code\n");
}

TEST_F(HostBinary, EnrollmentNames) {
  struct Case {
    std::string name;
    std::string wantOut;
  };
  const std::string refusal = "{\"error\":\"commands are not allowed through an enrollment-named executable\",\"ok\":false}\n";
  const std::string ordinary = "{\"error\":\"unknown vexil-host command \\\"frobnicate\\\"\",\"ok\":false}\n";
  Case cases[] = {
      {"VEXIL-ENROLL-" + kHex64 + ".EXE", refusal},
      {"vexil-enroll-" + kHex64.substr(1) + ".exe", ordinary},        // 63 digits
      {"vexil-enroll-" + kHex64 + "A.exe", ordinary},                 // 65 digits
      {"vexil-enroll-" + kHex64.substr(1) + "g.exe", ordinary},       // a "g" among them
  };
  for (const auto& c : cases) {
    auto r = RunProcess(copyAs(c.name), {"frobnicate"});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, c.wantOut) << c.name;
  }
}

TEST_F(HostBinary, CommandFailuresAreOneEscapedJSONLine) {
  std::string host = copyAs("vexil-host");
  struct Case {
    std::vector<std::string> args;
    std::string wantOut;
  };
  Case cases[] = {
      {{"<a&b>"}, "{\"error\":\"unknown vexil-host command \\\"\\u003ca\\u0026b\\u003e\\\"\",\"ok\":false}\n"},
      // The worker's own failure line comes first; the result line never carries the cause.
      {{"worker", "--root", "/x"},
       "{\"supervisor_type\":\"worker_failure\",\"version\":\"0.16.3\",\"failure\":{\"stage\":\"worker\","
       "\"code\":\"operation_failed\"}}\n{\"error\":\"Host worker failed\",\"ok\":false}\n"},
      // No argument is "service": from a console the supervisor runs in the foreground, and refuses
      // an executable outside the Host root.
      {{}, "{\"error\":\"initial Host executable is outside the Host root\",\"ok\":false}\n"},
      {{"install"}, "{\"error\":\"--bridge-url is required\",\"ok\":false}\n"},
  };
  // The store and the journal go to a private ProgramData.
  testing::ScopedEnv programData("ProgramData", (dir_ / "ProgramData").string());
  for (const auto& c : cases) {
    auto r = RunProcess(host, c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, c.wantOut);
  }
}

}  // namespace
}  // namespace vexil::app

namespace vexil::app {
namespace {

TEST_F(HostBinary, NativeCleanupCommand) {
  std::string host = copyAs("vexil-host");
  std::string bootstrap = copyAs("vexil-rescue-AbCdEfGhIjKlMnOpQrStUv.exe");
  std::string other = copyAs("notes.exe");
  // A parent that no longer exists: an id above the kernel's maximum is never a live process.
  const std::string gonePid = "2147483647";

  struct Case {
    std::vector<std::string> args;
    int wantExit;
    std::string wantOut;
  };
  Case cases[] = {
      {{"cleanup", "--target", bootstrap, "--parent-pid", "x1"}, 1,
       "{\"error\":\"--parent-pid is required for native cleanup\",\"ok\":false}\n"},
      {{"cleanup", "--target", bootstrap}, 1, "{\"error\":\"--parent-pid is required for native cleanup\",\"ok\":false}\n"},
      {{"cleanup", "--target", bootstrap, "--parent-pid", "0"}, 1,
       "{\"error\":\"cleanup parent process id is required\",\"ok\":false}\n"},
      {{"cleanup", "--target", other, "--parent-pid", gonePid}, 1,
       "{\"error\":\"cleanup target is not a Vexil bootstrap executable\",\"ok\":false}\n"},
      {{"cleanup", "--target", bootstrap, "--parent-pid", gonePid}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(host, c.args);
    EXPECT_EQ(r.exitCode, c.wantExit) << c.args.back();
    EXPECT_EQ(r.out, c.wantOut) << c.args.back();
  }
  EXPECT_FALSE(fs::exists(bootstrap));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace vexil::app
