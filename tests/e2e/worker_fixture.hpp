#pragma once
// Test support for the enrolled worker on the real binaries: `vexil-host enroll` against the
// development Bridge (kernel-picked ports, a private ProgramData), then `vexil-host worker` as a
// child process, with the Bridge's view of the device channel, the development controller and
// stock ssh through it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "base/json.hpp"
#include "ssh/test_util.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_device.hpp"
#include "support/devbridge_enrollment.hpp"
#include "support/eventually.hpp"
#include "support/run_process.hpp"
#include "techhelper/helper_process.hpp"

namespace vexil::testing {

namespace fs = std::filesystem;
using techhelper::test::ChildProcess;
using namespace std::chrono_literals;

inline const std::string kHost = VEXIL_HOST_PATH;
inline const std::string kHelper = VEXIL_HELPER_PATH;
inline const std::string kDevBridge = VEXIL_DEVBRIDGE_PATH;
inline const std::string kVersion(build::kHostVersion);

template <class F>
inline bool eventually(F cond, std::chrono::milliseconds limit = 30s) {
  return testing::Eventually(cond, limit, 20ms);
}

// A string or integer field of a message payload, as text; empty when absent.
inline std::string field(const json::RawValue& payload, const char* key) {
  json::Value v;
  if (json::Decode(payload.Text(), v)) return {};
  const json::Value* f = v.Find(key);
  if (f == nullptr) return {};
  if (f->String()) return *f->String();
  if (f->Int()) return std::to_string(*f->Int());
  return {};
}

class EnrolledWorkerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(bridge_.Start({.port = 0, .admin_port = 0, .second_port = 0}));  // a second origin to move to
    programData_ = dir_.File("ProgramData");
    fs::create_directories(programData_);
    Result<testing::EnrollmentCode> code = testing::NewEnrollmentCode(bridge_, "t-worker");
    ASSERT_TRUE(code) << code.error().Message();
    testing::ProcessResult enrolled = testing::RunProcess(
        "/usr/bin/env", {"ProgramData=" + programData_, kHost, "enroll", "--bridge-url", bridge_.URL()},
        code->code + "\n");
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    json::Value answer;
    ASSERT_FALSE(json::Decode(enrolled.out, answer)) << enrolled.out;
    deviceID_ = *answer.Find("device_id")->String();
  }

  void TearDown() override {
    controller_.reset();
    worker_.reset();
  }

  // extra: more arguments of the worker; env: more NAME=value settings of its environment.
  void startWorker(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args{"ProgramData=" + programData_};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), {kHost, "worker", "--root", root(), "--worker-version", kVersion});
    args.insert(args.end(), extra.begin(), extra.end());
    worker_.emplace("/usr/bin/env", args);
    ASSERT_TRUE(worker_->Started());
  }

  std::string root() const { return programData_ + "/Vexil/Host"; }

  // The worker's next line that is not a progress event ({"fields":…,"message":…,"stage":…}).
  std::optional<std::string> nextLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> line = worker_->ReadLine(left);
      if (!line || !line->starts_with(R"({"fields":)")) return line;
    }
  }

  testing::DeviceChannelView view() {
    Result<testing::DeviceChannelView> v = testing::GetDeviceChannel(bridge_, deviceID_);
    return v ? *v : testing::DeviceChannelView{};
  }

  // Waits for the Bridge to see the worker's resume, and trusts the host key it announced.
  void waitResumed() {
    ASSERT_TRUE(eventually([&] { return view().resumed; })) << worker_->Stderr();
    testing::DeviceChannelView seen = view();
    ASSERT_FALSE(seen.received.empty());
    ssh::testing::WriteFile(dir_.File("known_hosts"),
                            "device " + field(seen.received[0].payload, "host_ssh_public_key") + "\n");
  }

  std::uint16_t startController() {
    controller_.emplace(kDevBridge, std::vector<std::string>{"controller", "--device", deviceID_, "--helper", kHelper,
                                                             "--admin-port", std::to_string(bridge_.AdminPort())});
    return testing::ControllerReadyPort(*controller_);
  }

  std::vector<std::string> sshArgs(std::uint16_t port, const ssh::testing::KeyFile& key) {
    return ssh::testing::SshClientArgs(dir_.File("known_hosts"), port, {key.path}, {"-o", "HostKeyAlias=device"});
  }

  ssh::testing::ProcessOutput ssh(std::uint16_t port, const ssh::testing::KeyFile& key, const std::string& command) {
    std::vector<std::string> args = sshArgs(port, key);
    args.push_back("vexil@127.0.0.1");
    args.push_back(command);
    return ssh::testing::RunProgram("/usr/bin/ssh", args, "", 120s);
  }

  ssh::testing::TempDir dir_;
  testing::DevBridge bridge_;
  std::string programData_;
  std::string deviceID_;
  std::optional<ChildProcess> worker_;
  std::optional<ChildProcess> controller_;
};

}  // namespace vexil::testing
