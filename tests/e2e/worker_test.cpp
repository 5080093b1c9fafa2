// The enrolled worker on the real binaries: `vexil-host enroll` against the development Bridge
// (kernel-picked ports, a private ProgramData), then `vexil-host worker`. The Bridge sees the
// resume first and then heartbeats; a pushed grant admits stock ssh and sftp through
// vexil-transport-helper and the development controller; revocations and a replaced grant end
// open sessions; an invalid grant admits nobody; the commands' events arrive acknowledged; a
// credential the Bridge refuses ends the worker as revoked; "stop" on standard input ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "worker_fixture.hpp"

namespace vexil {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class WorkerTest : public EnrolledWorkerFixture {};

// Resume first, then the first heartbeat after the default 30 seconds; "stop" ends the worker
// with status 0 and no result line. (About 30 seconds.)
TEST_F(WorkerTest, ResumesThenBeatsEveryThirtySecondsAndStopsOnCommand) {
  startWorker();
  waitResumed();
  std::optional<std::string> line = nextLine(30s);
  ASSERT_TRUE(line) << worker_->Stderr();
  EXPECT_EQ(*line, R"({"supervisor_type":"health_ack","version":")" + kVersion + "\"}");

  ASSERT_TRUE(eventually([&] { return view().heartbeats >= 1; }, 45s));
  testing::DeviceChannelView seen = view();
  ASSERT_GE(seen.received.size(), 3u);
  const testing::DeviceMessageSeen& resume = seen.received[0];
  EXPECT_EQ(resume.type, "device.resume");
  const std::string bootID = field(resume.payload, "boot_id");
  EXPECT_FALSE(bootID.empty());
  EXPECT_EQ(resume.message_id, bootID + "-resume");
  EXPECT_EQ(field(resume.payload, "platform"), "linux-x64");
  EXPECT_EQ(field(resume.payload, "device_id"), deviceID_);
  EXPECT_EQ(field(resume.payload, "host_version"), kVersion);
  EXPECT_EQ(field(resume.payload, "active_transport"), "relay-v1");
  EXPECT_EQ(field(resume.payload, "bridge_url"), bridge_.URL());
  EXPECT_EQ(resume.payload.Text().find("tailnet_hostname"), std::string::npos);
  bool sawHealth = false, sawBeat = false;
  for (const auto& m : seen.received) {
    if (m.type == "host.health") {
      sawHealth = true;
      EXPECT_EQ(m.message_id, bootID + "-health");
      EXPECT_EQ(field(m.payload, "status"), "healthy");
    }
    if (m.type == "device.heartbeat" && !sawBeat) {
      sawBeat = true;
      EXPECT_EQ(m.message_id, bootID + "-heartbeat-1");
      EXPECT_EQ(field(m.payload, "uptime_seconds"), "30");
      EXPECT_EQ(field(m.payload, "boot_id"), bootID);
    }
  }
  EXPECT_TRUE(sawHealth);
  EXPECT_TRUE(sawBeat);

  // Closed input alone does not stop it; "stop" does.
  ASSERT_TRUE(worker_->WriteLine(R"({"supervisor_type":"stop"})"));
  EXPECT_EQ(worker_->Wait(30s), 0) << worker_->Stderr();
  EXPECT_EQ(nextLine(1s), std::nullopt);
  EXPECT_EQ(worker_->PendingOutput(), "");
}

TEST_F(WorkerTest, GrantsAdmitTechniciansAndEndTheirSessions) {
  ssh::testing::KeyFile tech = ssh::testing::MakeKey(dir_, "tech");
  ssh::testing::KeyFile other = ssh::testing::MakeKey(dir_, "other");
  startWorker();
  waitResumed();
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();

  // No grant: nobody.
  EXPECT_EQ(ssh(port, tech, "echo no").exitCode, 255);

  Result<testing::PushedGrant> grant = testing::PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey());
  ASSERT_TRUE(grant) << grant.error().Message();
  ssh::testing::ProcessOutput exec;
  ASSERT_TRUE(eventually([&] { return (exec = ssh(port, tech, "echo enrolled-$((6*7)); exit 3")).exitCode == 3; }))
      << exec.err;
  EXPECT_EQ(exec.out, "enrolled-42\n");
  EXPECT_EQ(ssh(port, other, "echo no").exitCode, 255);

  // sftp: a put and a get, byte-exact.
  const Bytes random = RandomBytes(1 << 20);
  const std::string payload(random.begin(), random.end());
  ssh::testing::WriteFile(dir_.File("up.bin"), payload);
  const std::string remote = dir_.File("remote.bin");
  const std::vector<std::string> sftpArgs{"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                                          "-o", "IdentityAgent=none", "-o", "LogLevel=ERROR", "-o",
                                          "UserKnownHostsFile=" + dir_.File("known_hosts"), "-o", "HostKeyAlias=device",
                                          "-i", tech.path, "-P", std::to_string(port), "-b", "-", "vexil@127.0.0.1"};
  ssh::testing::ProcessOutput sftp = ssh::testing::RunProgram(
      "/usr/bin/sftp", sftpArgs,
      "put " + dir_.File("up.bin") + " " + remote + "\nget " + remote + " " + dir_.File("down.bin") + "\n", 120s);
  EXPECT_EQ(sftp.exitCode, 0) << sftp.err;
  EXPECT_EQ(ssh::testing::ReadFile(dir_.File("down.bin")), payload);

  // The command's events reach the Bridge, acknowledged.
  EXPECT_TRUE(eventually([&] {
    auto r = bridge_.Admin("GET", "/admin/v1/events");
    return r && r->body.find("\"exec\"") != std::string::npos && r->body.find("\"succeeded\"") != std::string::npos;
  })) << bridge_.Admin("GET", "/admin/v1/events")->body;

  // A grant replaced by one with the same lease and key keeps the open session; a revocation of
  // the lease ends it.
  auto countAuthorizations = [&] {
    auto r = bridge_.Admin("GET", "/admin/v1/events");
    std::size_t n = 0;
    for (std::size_t at = 0; r && (at = r->body.find(R"("operation":"authorization")", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return countAuthorizations() >= 1; }));
  ChildProcess open("/usr/bin/ssh", [&] {
    std::vector<std::string> a = sshArgs(port, tech);
    a.insert(a.end(), {"vexil@127.0.0.1", "echo open; sleep 120"});
    return a;
  }());
  ASSERT_EQ(open.ReadLine(60s), "open");
  const std::size_t before = countAuthorizations();
  ASSERT_TRUE(testing::PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey(), "", grant->lease_id));
  ASSERT_TRUE(eventually([&] { return countAuthorizations() > before; }));  // the worker has applied it
  EXPECT_TRUE(open.Running()) << "a grant of the same lease and key ended the session";
  ASSERT_TRUE(testing::DeviceAdmin(bridge_, "/admin/v1/device-channel/revocations",
                                   R"({"device_id":")" + deviceID_ + R"(","lease_id":")" + grant->lease_id + "\"}"));
  EXPECT_NE(open.Wait(60s), -1) << "the session outlived the revocation";
  EXPECT_EQ(ssh(port, tech, "echo no").exitCode, 255);

  // A grant replaced by one for another key ends the sessions of the first.
  ASSERT_TRUE(testing::PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey()));
  ASSERT_TRUE(eventually([&] { return ssh(port, tech, "true").exitCode == 0; }));
  ChildProcess second("/usr/bin/ssh", [&] {
    std::vector<std::string> a = sshArgs(port, tech);
    a.insert(a.end(), {"vexil@127.0.0.1", "echo open; sleep 120"});
    return a;
  }());
  ASSERT_EQ(second.ReadLine(60s), "open");
  ASSERT_TRUE(testing::PushDeviceGrant(bridge_, deviceID_, other.key.Public().AuthorizedKey()));
  EXPECT_NE(second.Wait(60s), -1) << "the session outlived its grant";
  ASSERT_TRUE(eventually([&] { return ssh(port, other, "true").exitCode == 0; }));
  EXPECT_EQ(ssh(port, tech, "true").exitCode, 255);

  // An invalid grant admits nobody and ends the channel with its text; the worker reconnects.
  for (const char* fault : {"bad-signature", "wrong-device", "too-long"}) {
    SCOPED_TRACE(fault);
    const int connections = view().connections;
    ASSERT_TRUE(testing::PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey(), fault));
    ASSERT_TRUE(eventually([&] { return view().connections > connections && view().resumed; }, 60s));
    EXPECT_EQ(ssh(port, tech, "true").exitCode, 255);
  }
  EXPECT_TRUE(worker_->Running());
}

// Lost connections are retried with back-off: one disconnect event each, but one "retrying"
// observation per minute at most. (The refusals cost 1 + 2 seconds of back-off.)
TEST_F(WorkerTest, RefusedHandshakesAreRetriedAndObservedOnce) {
  ASSERT_TRUE(testing::DeviceAdmin(bridge_, "/admin/v1/device-channel/refusals", R"({"status":503,"count":2})"));
  startWorker();
  int disconnects = 0;
  while (std::optional<std::string> line = worker_->ReadLine(60s)) {
    if (line->find("device channel disconnected") != std::string::npos) {
      ++disconnects;
      EXPECT_NE(line->find("Bridge returned 503"), std::string::npos) << *line;
    }
    if (line->starts_with(R"({"supervisor_type":"health_ack")")) break;
  }
  EXPECT_EQ(disconnects, 2);
  EXPECT_TRUE(view().resumed);
  auto retrying = [&] {
    auto r = bridge_.Admin("GET", "/admin/v1/events");
    std::size_t n = 0;
    const std::string needle = R"("operation":"device_channel","outcome":"retrying")";
    for (std::size_t at = 0; r && (at = r->body.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return retrying() >= 1; })) << bridge_.Admin("GET", "/admin/v1/events")->body;
  // The recovery is observed too; by then every earlier event has been delivered.
  ASSERT_TRUE(eventually([&] {
    auto r = bridge_.Admin("GET", "/admin/v1/events");
    return r && r->body.find(R"("operation":"device_channel","outcome":"recovered")") != std::string::npos;
  }));
  EXPECT_EQ(retrying(), 1u);
}

// Events spooled while the Bridge refuses them survive a worker killed with SIGKILL: the next
// worker delivers them, and the Bridge counts each once.
TEST_F(WorkerTest, SpooledEventsSurviveAKilledWorker) {
  ssh::testing::KeyFile tech = ssh::testing::MakeKey(dir_, "tech");
  startWorker();
  waitResumed();
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();
  ASSERT_TRUE(testing::PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey()));
  auto post = [&](const std::string& method, const std::string& body) {
    auto r = bridge_.Admin(method, "/admin/v1/event-faults", body);
    return r && r->status >= 200 && r->status < 300;
  };
  ASSERT_TRUE(post("POST", R"({"status":503,"count":1000})"));
  ssh::testing::ProcessOutput exec;
  ASSERT_TRUE(eventually([&] { return (exec = ssh(port, tech, "echo spooled")).exitCode == 0; })) << exec.err;

  const std::string spool = root() + "/observability/t-worker/events.json";
  ASSERT_TRUE(eventually([&] {
    const std::string text = ssh::testing::ReadFile(spool);
    return text.find(R"("operation":"exec","outcome":"succeeded")") != std::string::npos;
  })) << ssh::testing::ReadFile(spool);
  ::kill(worker_->Pid(), SIGKILL);
  worker_->Wait(30s);
  worker_.reset();

  auto execEvents = [&] {
    auto r = bridge_.Admin("GET", "/admin/v1/events");
    std::size_t n = 0;
    for (std::size_t at = 0; r && (at = r->body.find(R"("operation":"exec")", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(execEvents(), 0u);
  ASSERT_TRUE(post("DELETE", ""));
  startWorker();
  ASSERT_TRUE(eventually([&] { return execEvents() >= 2; }, 60s)) << bridge_.Admin("GET", "/admin/v1/events")->body;
  EXPECT_EQ(execEvents(), 2u);  // started and succeeded, each once
}

// The Bridge refuses the credential: the worker ends as revoked. The removal of the Host is not
// part of this build, so the failure line and the result line follow.
TEST_F(WorkerTest, ARefusedCredentialEndsTheWorkerAsRevoked) {
  startWorker();
  waitResumed();
  ASSERT_EQ(nextLine(30s), R"({"supervisor_type":"health_ack","version":")" + kVersion + "\"}");
  ASSERT_TRUE(testing::DeviceAdmin(bridge_, "/admin/v1/device-channel/credentials",
                                   R"({"device_id":")" + deviceID_ + R"(","accepted":false})"));
  EXPECT_EQ(nextLine(60s), R"({"supervisor_type":"device_revoked"})") << worker_->Stderr();
  std::optional<std::string> failure = nextLine(10s);
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find(R"("supervisor_type":"worker_failure")"), std::string::npos) << *failure;
  EXPECT_EQ(nextLine(10s), R"({"error":"Host worker failed","ok":false})");
  EXPECT_EQ(worker_->Wait(30s), 1);
}

}  // namespace
}  // namespace vexil
