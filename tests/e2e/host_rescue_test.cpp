// The real vexil-host started under a Rescue file name against the development Bridge: the
// session's life from the customer's side (the technician's side is the demo test).
#include <gtest/gtest.h>

// g++ 12 inlines Asio's recycling allocator into some coroutine frames and then mistakes the
// frame's own operator delete for a mismatch with aligned_new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "rescue_process.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"
#include "support/run_process.hpp"
#include "support/technician_ssh.hpp"

namespace vexil {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs a program on a pseudo-terminal (its controlling terminal), types `keys` once it asks for
// a choice, and interrupts it once its session is ready. Prints what the program printed.
constexpr std::string_view kPtyDriver = R"PY(
import os, pty, select, signal, sys, time
exe, keys = sys.argv[1], sys.argv[2].encode().decode('unicode_escape')
pid, fd = pty.fork()
if pid == 0:
    os.execv(exe, [exe])
buf, typed, interrupted, deadline = b'', False, False, time.time() + 90
while True:
    ready, _, _ = select.select([fd], [], [], 0.2)
    if ready:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        buf += data
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
    if not typed and b'Choice' in buf:
        for key in keys:
            time.sleep(0.3)
            os.write(fd, key.encode('latin-1'))
        typed = True
    if not interrupted and b'rescue session is ready' in buf:
        os.kill(pid, signal.SIGINT)
        interrupted = True
    if time.time() > deadline:
        os.kill(pid, signal.SIGKILL)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
)PY";

class HostRescueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    Error err = bridge_.Start();
    ASSERT_FALSE(err) << err.Message();
    dir_ = fs::path(testing::DevBridgeStateDir()) / ("host-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ProgramData");
    ::setenv("ProgramData", (dir_ / "ProgramData").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  testing::DevBridgeCode NewCode(std::optional<std::int64_t> expiresIn = std::nullopt) {
    auto code = bridge_.CreateCode(testing::NewTechnicianKey(), expiresIn);
    EXPECT_TRUE(code) << code.error().Message();
    return code ? *code : testing::DevBridgeCode{};
  }
  // vexil-host copied under the Rescue name for the code.
  fs::path Install(const std::string& code) {
    const fs::path exe = dir_ / ("vexil-rescue-" + code + ".exe");
    if (!fs::exists(exe)) fs::copy_file(VEXIL_HOST_PATH, exe);
    return exe;
  }
  std::unique_ptr<testing::BackgroundProcess> Start(const fs::path& exe, const std::string& name) {
    return std::make_unique<testing::BackgroundProcess>(exe.string(), std::vector<std::string>{},
                                                        (dir_ / (name + ".out")).string(),
                                                        (dir_ / (name + ".err")).string());
  }
  fs::path SessionDir(const std::string& sessionCode) {
    return dir_ / "ProgramData" / "VexilRescue" / "sessions" / LowerASCII(sessionCode);
  }
  // The executable is deleted by a helper once the process has gone; wait for it (bounded).
  static bool GoneSoon(const fs::path& path) {
    for (int i = 0; i < 200 && fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !fs::exists(path);
  }
  vexil::testing::ProcessResult OnTerminal(const fs::path& exe, const std::string& keys) {
    const fs::path driver = dir_ / "pty_driver.py";
    std::ofstream(driver) << kPtyDriver;
    return vexil::testing::RunProcess("/usr/bin/python3", {driver.string(), exe.string(), keys}, "",
                                      std::chrono::seconds(120));
  }

  void AdminPost(const std::string& path, const std::string& body) {
    auto r = bridge_.Admin("POST", path, body);
    ASSERT_TRUE(r) << r.error().Message();
  }

  testing::DevBridge bridge_;
  fs::path dir_;
};

TEST_F(HostRescueTest, UnknownCodeFailsAtTheCapsuleStage) {
  auto r = vexil::testing::RunProcess(Install("AAAAAAAAAAAAAAAAAAAAAA").string(), {}, "", std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "error: redeem Rescue bootstrap: Bridge returned HTTP 410")) << r.out;
  EXPECT_TRUE(contains(r.err, "vexil-rescue: redeem Rescue bootstrap: Bridge returned HTTP 410")) << r.err;
}

TEST_F(HostRescueTest, OneOwnerPerSessionAndAnInterruptClosesIt) {
  auto code = NewCode();
  const fs::path exe = Install(code.code);
  auto owner = Start(exe, "owner");
  ASSERT_TRUE(owner->WaitOut("rescue session is ready")) << owner->Out() << owner->Err();
  EXPECT_TRUE(contains(owner->Out(), "transport=relay-v1")) << owner->Out();
  EXPECT_TRUE(contains(owner->Out(), "generation=1")) << owner->Out();
  EXPECT_TRUE(contains(owner->Out(), "resumed=false")) << owner->Out();
  const fs::path session = SessionDir(code.session_code);
  ASSERT_TRUE(fs::exists(session / "session.json"));
  const std::string log = testing::ReadText((session / "host.jsonl").string());
  EXPECT_TRUE(contains(log, "\"stage\":\"ready\"")) << log;
  EXPECT_EQ(fs::status(session / "host.jsonl").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto second = vexil::testing::RunProcess(exe.string(), {}, "", std::chrono::seconds(60));
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_TRUE(contains(second.out, "already_running")) << second.out;
  EXPECT_TRUE(contains(second.out, "Session already running; no second owner was started")) << second.out;
  EXPECT_TRUE(fs::exists(exe));

  owner->Signal(SIGINT);
  EXPECT_EQ(owner->Wait(), 0) << owner->Out() << owner->Err();
  EXPECT_TRUE(contains(owner->Out(), "closing session reason=interrupted")) << owner->Out();
  EXPECT_TRUE(contains(owner->Out(), "task complete task=rescue-relay")) << owner->Out();
  EXPECT_TRUE(contains(owner->Out(), "session closed and local state removed")) << owner->Out();
  EXPECT_FALSE(fs::exists(session));
  EXPECT_TRUE(GoneSoon(exe));

  // No secret reached the console or the log: not the bootstrap code (nor the file name that
  // carries it), the Host credential or the capsule.
  for (const std::string& text : {owner->Out(), owner->Err(), second.out, second.err, log}) {
    EXPECT_FALSE(contains(text, code.code)) << text;
    EXPECT_FALSE(contains(text, code.host_credential)) << text;
    EXPECT_FALSE(contains(text, code.capsule)) << text;
  }
}

TEST_F(HostRescueTest, AnExpiredCapsuleWithoutARecordIsCleanedUp) {
  auto code = NewCode(-60);
  const fs::path exe = Install(code.code);
  auto r = vexil::testing::RunProcess(exe.string(), {}, "", std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "session expired before startup")) << r.out;
  EXPECT_FALSE(contains(r.out, "ready")) << r.out;
  EXPECT_FALSE(fs::exists(SessionDir(code.session_code)));
  EXPECT_TRUE(GoneSoon(exe));
}

TEST_F(HostRescueTest, AnUnwritableLogLeavesTheConsole) {
  auto code = NewCode();
  const fs::path session = SessionDir(code.session_code);
  fs::create_directories(session / "host.jsonl");
  fs::permissions(session, fs::perms::owner_all, fs::perm_options::replace);
  auto owner = Start(Install(code.code), "owner");
  ASSERT_TRUE(owner->WaitOut("rescue session is ready")) << owner->Out() << owner->Err();
  EXPECT_TRUE(contains(owner->Out(), "  log  error: open session log: ")) << owner->Out();
  owner->Signal(SIGTERM);
  EXPECT_EQ(owner->Wait(), 0) << owner->Out() << owner->Err();
  EXPECT_FALSE(fs::exists(session));
}

TEST_F(HostRescueTest, TheBridgeRevokesARunningSession) {
  struct Case {
    std::string name;
    std::string refusal;  // refusals posted before the action, if any
    std::string action;
  };
  const Case cases[] = {
      {"rescue.revoked", "", "revoke"},
      {"close code 1008", "", "close-policy"},
      // The channel is cut by a message it does not know; its reconnection meets a 403.
      {"403 when reconnecting", R"({"status":403,"count":1})", "unknown-message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = NewCode();
    const fs::path exe = Install(code.code);
    auto owner = Start(exe, "owner");
    ASSERT_TRUE(owner->WaitOut("rescue session is ready")) << owner->Out() << owner->Err();
    if (!c.refusal.empty()) AdminPost("/admin/v1/rescue/refusals", c.refusal);
    AdminPost("/admin/v1/rescue/actions",
              R"({"session_id":")" + code.session_id + R"(","action":")" + c.action + R"(","count":1})");
    EXPECT_EQ(owner->Wait(), 0) << owner->Out() << owner->Err();
    EXPECT_TRUE(contains(owner->Out(), "closing session reason=revoked")) << owner->Out();
    EXPECT_TRUE(contains(owner->Out(), "session closed and local state removed")) << owner->Out();
    EXPECT_FALSE(fs::exists(SessionDir(code.session_code)));
    EXPECT_TRUE(GoneSoon(exe));
  }
}

// Failures to start: the fresh session's directory goes, the executable stays for another try.
TEST_F(HostRescueTest, ASessionTheRelayDoesNotConfirmFailsToStart) {
  struct Case {
    std::string name;
    std::string admin;
    std::string body;
    std::string error;
  };
  auto refused = NewCode();
  auto silent = NewCode();
  const Case cases[] = {
      {"a 403 at the first connection", "/admin/v1/rescue/refusals", R"({"status":403,"count":1})",
       "startup  error: Rescue relay credential expired or revoked"},
      // One real run of the 30-second limit.
      {"a Bridge that never confirms", "/admin/v1/rescue/confirm",
       R"({"session_id":")" + silent.session_id + R"(","confirm":false})",
       "startup  error: Rescue relay is unavailable; try again when Bridge is reachable"},
  };
  const testing::DevBridgeCode* codes[] = {&refused, &silent};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    AdminPost(c.admin, c.body);
    const fs::path exe = Install(codes[i]->code);
    auto r = vexil::testing::RunProcess(exe.string(), {}, "", std::chrono::seconds(90));
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.error)) << r.out;
    EXPECT_TRUE(contains(r.out, "task complete task=rescue-relay")) << r.out;
    EXPECT_FALSE(contains(r.out, "rescue session is ready")) << r.out;
    EXPECT_FALSE(fs::exists(SessionDir(codes[i]->session_code)));
    EXPECT_TRUE(fs::exists(exe));
  }
}

// A killed owner leaves its record; the next start from the same file asks the customer.
TEST_F(HostRescueTest, AKilledOwnerIsRecoveredThroughTheTerminal) {
  struct Case {
    std::string name;
    std::string keys;
    std::vector<std::string> expected;
    bool recordStays;
  };
  const Case cases[] = {
      {"Enter resumes",
       "\\r",
       {"resume_requested  customer chose to resume the unexpired session previous_generation=1",
        "resumed  existing session transport resumed generation=2", "generation=2 resumed=true",
        "session closed and local state removed"},
       false},
      {"clean up after confirming",
       "cy",
       {"Continue? [y/N]", "cleanup  customer confirmed recovery cleanup"},
       false},
      {"Escape cancels",
       "\\x1b",
       {"cancelled  customer cancelled session recovery; no state changed"},
       true},
      {"declining the confirmation keeps the choice open",
       "cn\\x1b",
       {"Continue? [y/N] no", "cancelled"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = NewCode();
    const fs::path exe = Install(code.code);
    {
      auto first = Start(exe, "first");
      ASSERT_TRUE(first->WaitOut("rescue session is ready")) << first->Out();
      first->Signal(SIGKILL);
      first->Wait();
    }
    const fs::path session = SessionDir(code.session_code);
    ASSERT_TRUE(fs::exists(session / "session.json"));
    auto r = OnTerminal(exe, c.keys);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& text : c.expected) EXPECT_TRUE(contains(r.out, text)) << text << "\n" << r.out;
    EXPECT_EQ(fs::exists(session / "session.json"), c.recordStays) << r.out;
    // The executable is removed by a detached helper after the process has exited.
    if (c.recordStays) {
      EXPECT_TRUE(fs::exists(exe));
    } else {
      EXPECT_TRUE(GoneSoon(exe));
    }
    (void)bridge_.EndSession(code.session_id);
  }
}

// The technician prepares a close, then the owner is killed: the record says "cleanup_requested",
// so the next start offers no resume. Enter then means clean up, which the customer confirms;
// the record, the directory and the executable go.
TEST_F(HostRescueTest, AnOwnerKilledAfterAPreparedCloseIsCleanedUpAtTheNextStart) {
  Result<ssh::PrivateKey> technician = ssh::PrivateKey::Generate();
  ASSERT_TRUE(technician);
  auto code = bridge_.CreateCode(technician->Public().AuthorizedKey() + " tech");
  ASSERT_TRUE(code) << code.error().Message();
  const fs::path exe = Install(code->code);
  const fs::path session = SessionDir(code->session_code);
  {
    auto first = Start(exe, "first");
    ASSERT_TRUE(first->WaitOut("rescue session is ready")) << first->Out() << first->Err();
    boost::asio::io_context io;
    std::optional<Result<testing::TechnicianRun>> prepare;
    testing::RunCo(io, [&]() -> boost::asio::awaitable<void> {
      prepare.emplace(co_await testing::RunTechnicianCommand(bridge_, code->session_id, *technician,
                                                             "vexil-rescue-close prepare"));
    }());
    ASSERT_TRUE(*prepare) << prepare->error().Message();
    EXPECT_EQ((*prepare)->exitStatus, std::optional<std::uint32_t>(0)) << (*prepare)->out;
    EXPECT_TRUE(contains((*prepare)->out, "\"status\":\"prepared\"")) << (*prepare)->out;
    const std::string record = testing::ReadText((session / "session.json").string());
    json::Value stored;
    EXPECT_FALSE(json::Decode(record, stored)) << record;
    const json::Value* stage = stored.Find("close_stage");
    EXPECT_TRUE(stage && stage->String() && *stage->String() == "cleanup_requested") << record;
    first->Signal(SIGKILL);
    first->Wait();
  }
  ASSERT_TRUE(fs::exists(session / "session.json"));
  auto r = OnTerminal(exe, "\\ry");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Continue? [y/N]")) << r.out;
  EXPECT_TRUE(contains(r.out, "cleanup  customer confirmed recovery cleanup")) << r.out;
  EXPECT_FALSE(contains(r.out, "resume_requested")) << r.out;
  EXPECT_FALSE(fs::exists(session));
  EXPECT_TRUE(GoneSoon(exe));
  (void)bridge_.EndSession(code->session_id);
}

}  // namespace
}  // namespace vexil
