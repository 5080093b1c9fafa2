// A Rescue session promoted to an enrolled Daemon on the real binaries: a signed copy of vexil-host
// under a Rescue name runs a session through the development Bridge (on the build's own port, the
// Bridge URL compiled in), the technician reaches it through the development controller and
// vexil-transport-helper, and paramiko sends requests on the "vexil-control" subsystem. The commit
// enrolls the machine with a fresh code, installs the service under the stand-in systemctl into a
// private ProgramData, and the installed Daemon's worker connects to the Bridge. The refusals come
// first and spend nothing; the enrollment code appears in no output or log.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "hostservice/service.hpp"
#include "rescue_process.hpp"
#include "service_fixture.hpp"

namespace vexil::e2e {
namespace {

// One SSH connection through the helper's loopback port; each step of the JSON list on standard
// input runs on a channel of its own and prints one JSON line: the control subsystem (the request
// written, the channel kept open for the answer) or a command.
constexpr std::string_view kTechnicianScript = R"PY(
import json, socket, sys
import paramiko

port, key_file = int(sys.argv[1]), sys.argv[2]
key = paramiko.Ed25519Key.from_private_key_file(key_file)
sock = socket.create_connection(("127.0.0.1", port), timeout=60)
t = paramiko.Transport(sock)
t.start_client(timeout=60)
t.auth_publickey("vexil-rescue", key)
for step in json.load(sys.stdin):
    ch = t.open_session(timeout=60)
    ch.settimeout(180)
    try:
        if "command" in step:
            ch.exec_command(step["command"])
        else:
            ch.invoke_subsystem("vexil-control")
    except Exception:
        print(json.dumps({"refused": True}), flush=True)
        continue
    if "request" in step:
        try:
            ch.sendall(step["request"].encode())
        except Exception:
            pass  # the Host answered before taking all of it
    out = ch.makefile("rb").read().decode()
    print(json.dumps({"refused": False, "out": out, "status": ch.recv_exit_status()}), flush=True)
    ch.close()
t.close()
)PY";

struct Answer {
  bool refused = false;
  std::string out;
  int status = -1;
};

class PromotionTest : public ServiceFixture {
 protected:
  // The Rescue executable redeems its code at the Bridge URL compiled into the build.
  testing::DevBridgeOptions bridgeOptions() const override { return {.admin_port = 0}; }

  void startSession() {
    key_.emplace(ssh::testing::MakeKey(dir_, "technician"));
    other_.emplace(ssh::testing::MakeKey(dir_, "other"));
    Result<testing::DevBridgeCode> code = bridge_.CreateCode(key_->key.Public().AuthorizedKey() + " technician");
    ASSERT_TRUE(code) << code.error().Message();
    session_ = *code;
    fingerprint_ = key_->key.Public().Fingerprint();
    exe_ = dir_.File("Downloads/vexil-rescue-" + session_.code + ".exe");
    fs::create_directories(dir_.File("Downloads"));
    fs::copy_file(signed_, exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    rescue_ = std::make_unique<testing::BackgroundProcess>(exe_, std::vector<std::string>{}, dir_.File("rescue.out"),
                                                           dir_.File("rescue.err"));
    ASSERT_TRUE(rescue_->WaitOut("rescue session is ready")) << rescue_->Out() << rescue_->Err();
    controller_.emplace(kDevBridge, std::vector<std::string>{"controller", "--session", session_.session_id, "--helper",
                                                             kHelper, "--admin-port",
                                                             std::to_string(bridge_.AdminPort())});
    port_ = testing::ControllerReadyPort(*controller_);
    ASSERT_NE(port_, 0) << controller_->Stderr();
    std::ofstream(dir_.File("technician.py")) << kTechnicianScript;
  }

  // The steps on one technician connection, and what each was answered.
  std::vector<Answer> technician(const std::vector<json::Value>& steps) {
    Result<std::string> input = json::Encode(json::Value(json::Value::Array(steps.begin(), steps.end())));
    EXPECT_TRUE(input);
    testing::ProcessResult r = testing::RunProcess(
        "/usr/bin/python3", {dir_.File("technician.py"), std::to_string(port_), key_->path}, *input, 300s);
    outputs_.push_back(r.out);
    outputs_.push_back(r.err);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<Answer> answers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      json::Value v;
      if (json::Decode(line, v)) continue;
      Answer a;
      a.refused = v.Find("refused") && v.Find("refused")->Bool().value_or(false);
      if (const json::Value* out = v.Find("out"); out && out->String()) a.out = *out->String();
      if (const json::Value* status = v.Find("status")) a.status = static_cast<int>(status->Int().value_or(-1));
      answers.push_back(a);
    }
    EXPECT_EQ(answers.size(), steps.size()) << r.out << r.err;
    answers.resize(steps.size());
    return answers;
  }

  static json::Value control(const std::string& request) {
    json::Value step;
    step["request"] = request;
    return step;
  }
  static json::Value command(const std::string& text) {
    json::Value step;
    step["command"] = text;
    return step;
  }
  std::string request(const std::string& type, const std::string& id, const std::string& fingerprint,
                      const std::string& code = "") const {
    std::string text = R"({"version":1,"type":")" + type + R"(","request_id":")" + id +
                       R"(","session_fingerprint":")" + fingerprint + "\"";
    if (!code.empty()) text += R"(,"bridge_url":")" + bridge_.URL() + R"(","enrollment_code":")" + code + "\"";
    return text + "}";
  }

  std::optional<ssh::testing::KeyFile> key_;
  std::optional<ssh::testing::KeyFile> other_;
  testing::DevBridgeCode session_;
  std::string fingerprint_;
  std::string exe_;
  std::unique_ptr<testing::BackgroundProcess> rescue_;
  std::uint16_t port_ = 0;
  std::vector<std::string> outputs_;
};

std::string refusal(const std::string& type, const std::string& id, const std::string& code,
                    const std::string& message) {
  return R"({"version":1,"type":")" + type + R"(.result","request_id":")" + id + R"(","ok":false,"error_code":")" +
         code + R"(","message":")" + message + "\"}\n";
}

TEST_F(PromotionTest, ATechnicianPromotesTheRescueSessionToAnEnrolledDaemon) {
  ASSERT_NO_FATAL_FAILURE(startSession());
  Result<testing::EnrollmentCode> code = testing::NewEnrollmentCode(bridge_, "t-promote");
  ASSERT_TRUE(code) << code.error().Message();
  const std::string commit = request("rescue.enroll.commit", "c1", fingerprint_, code->code);
  const std::string enrolledFile = root() + "/host.json";

  // Refusals, each answered on its own channel with the protocol's texts; nothing is spent or
  // installed, and the session goes on.
  {
    struct Case {
      std::string name;
      std::string request;
      std::string answer;
      int status = 0;
    };
    std::string oversized = request("rescue.enroll.preflight", "big", fingerprint_);
    oversized.insert(1, 70000, ' ');
    const Case cases[] = {
        {"a preflight",
         request("rescue.enroll.preflight", "p1", fingerprint_),
         R"({"version":1,"type":"rescue.enroll.preflight.result","request_id":"p1","ok":true,)"
         R"("result":{"already_enrolled":false,"service_ready":false}})"
         "\n"},
        {"another session's fingerprint", request("rescue.enroll.preflight", "p2", other_->key.Public().Fingerprint()),
         refusal("rescue.enroll.preflight", "p2", "session_mismatch", "promotion is not bound to this Rescue session")},
        {"a commit bound to another session",
         request("rescue.enroll.commit", "c0", other_->key.Public().Fingerprint(), code->code),
         refusal("rescue.enroll.commit", "c0", "session_mismatch", "promotion is not bound to this Rescue session")},
        {"an unknown key", R"({"version":1,"unexpected":true,"type":"rescue.enroll.preflight","request_id":"p3"})",
         refusal("", "", "invalid_request", "control request is invalid")},
        {"a request over 64 KiB", oversized, refusal("", "", "invalid_request", "control request is invalid")},
    };
    std::vector<json::Value> steps;
    for (const Case& c : cases) steps.push_back(control(c.request));
    std::vector<Answer> answers = technician(steps);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_FALSE(answers[i].refused);
      EXPECT_EQ(answers[i].out, cases[i].answer);
      EXPECT_EQ(answers[i].status, 0);
    }
    EXPECT_FALSE(fs::exists(enrolledFile));
    EXPECT_FALSE(fs::exists(systemd_->UnitPath(kUnit)));
  }

  // A second lifecycle operation at the same moment (this test holds the lock) is refused, and
  // the technician may try again.
  {
    Result<hostservice::ReleaseFunc> lock = hostservice::AcquireLifecycleLock();
    ASSERT_TRUE(lock) << lock.error().Message();
    std::vector<Answer> answers = technician({control(commit)});
    (*lock)();
    EXPECT_EQ(answers[0].out,
              R"({"version":1,"type":"rescue.enroll.commit.result","request_id":"c1","ok":false,)"
              R"("error_code":"promotion_failed","message":"another Vexil lifecycle operation is already running",)"
              R"("recoverable":true})"
              "\n");
    EXPECT_FALSE(fs::exists(enrolledFile));
  }

  // The commit: enrolled with the code (still unspent), installed, and the Daemon connects.
  std::string deviceID;
  {
    std::vector<Answer> answers = technician({control(commit)});
    json::Value answer;
    ASSERT_FALSE(json::Decode(answers[0].out, answer)) << answers[0].out << systemd_->Output(kUnit);
    const json::Value* result = answer.Find("result");
    ASSERT_TRUE(result && result->Find("device_id") && result->Find("device_id")->String()) << answers[0].out;
    deviceID = *result->Find("device_id")->String();
    EXPECT_EQ(answers[0].out, R"({"version":1,"type":"rescue.enroll.commit.result","request_id":"c1","ok":true,)"
                              R"("result":{"device_id":")" +
                                  deviceID + R"(","tenant_id":"t-promote","already_enrolled":false,"service_ready":true}})"
                                  "\n");
    EXPECT_EQ(answers[0].status, 0);
    EXPECT_TRUE(fs::exists(enrolledFile));
    EXPECT_TRUE(fs::exists(installed()));
    EXPECT_TRUE(systemd_->Enabled(kUnit));
    EXPECT_TRUE(eventually([&] {
      Result<testing::DeviceChannelView> v = testing::GetDeviceChannel(bridge_, deviceID);
      return v && v->connected;
    })) << systemd_->Output(kUnit);
    Result<testing::EnrollmentOverview> seen = testing::GetEnrollmentOverview(bridge_);
    ASSERT_TRUE(seen) << seen.error().Message();
    ASSERT_EQ(seen->consumes.size(), 1u);
    EXPECT_EQ(seen->consumes[0].rescue_session_fingerprint, fingerprint_);
    EXPECT_EQ(seen->consumes[0].status, 201);
  }

  // Now the machine is enrolled: the preflight says so, and a commit repairs the service without
  // spending a code. The technician then prepares the close, after which the control subsystem is
  // no longer offered.
  {
    std::vector<Answer> answers =
        technician({control(request("rescue.enroll.preflight", "p4", fingerprint_)),
                    control(request("rescue.enroll.commit", "c2", fingerprint_, "a-code-that-is-never-sent")),
                    command("vexil-rescue-close prepare"),
                    control(request("rescue.enroll.preflight", "p5", fingerprint_))});
    EXPECT_EQ(answers[0].out, R"({"version":1,"type":"rescue.enroll.preflight.result","request_id":"p4","ok":true,)"
                              R"("result":{"device_id":")" +
                                  deviceID + R"(","tenant_id":"t-promote","already_enrolled":true,"service_ready":false}})"
                                  "\n");
    EXPECT_EQ(answers[1].out, R"({"version":1,"type":"rescue.enroll.commit.result","request_id":"c2","ok":true,)"
                              R"("result":{"device_id":")" +
                                  deviceID + R"(","tenant_id":"t-promote","already_enrolled":true,"service_ready":true}})"
                                  "\n")
        << systemd_->Output(kUnit);
    EXPECT_TRUE(contains(answers[2].out, "\"status\":\"prepared\"")) << answers[2].out;
    EXPECT_TRUE(answers[3].refused) << answers[3].out;
    Result<testing::EnrollmentOverview> seen = testing::GetEnrollmentOverview(bridge_);
    ASSERT_TRUE(seen) << seen.error().Message();
    EXPECT_EQ(seen->consumes.size(), 1u);
    EXPECT_EQ(systemd_->State(kUnit), "active");
  }

  const fs::path session =
      fs::path(programData_) / "VexilRescue" / "sessions" / LowerASCII(session_.session_code) / "host.jsonl";
  const std::string log = readFile(session.string());
  rescue_->Signal(SIGINT);
  EXPECT_EQ(rescue_->Wait(), 0) << rescue_->Out() << rescue_->Err();
  // The installed (and repaired) Daemon runs on beside the ended session.
  EXPECT_TRUE(eventually([&] {
    Result<testing::DeviceChannelView> v = testing::GetDeviceChannel(bridge_, deviceID);
    return v && v->connected;
  })) << systemd_->Output(kUnit);

  // Neither enrollment code reached what the programs wrote.
  std::vector<std::string> texts = outputs_;
  for (const std::string& text : {rescue_->Out(), rescue_->Err(), log, systemd_->Output(kUnit),
                                  controller_->Stderr(), readFile(enrolledFile)}) {
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    EXPECT_FALSE(contains(text, code->code)) << text;
    EXPECT_FALSE(contains(text, "a-code-that-is-never-sent")) << text;
  }
}

}  // namespace
}  // namespace vexil::e2e
