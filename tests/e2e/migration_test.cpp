// Identity migrations on the real binaries: an enrolled `vexil-host worker` and the development
// Bridge. Each migration is staged by a Bridge message, becomes the candidate after the worker's
// in-process restart, and is committed by its proof or rolled back; the stored state and the
// resume records are checked at each step, and the device still serves technicians afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "worker_fixture.hpp"

namespace vexil {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The 120-second proof deadlines, shortened.
const std::string kShortTimeout = "VEXIL_DEV_MIGRATION_TIMEOUT_MS=3000";

class MigrationTest : public EnrolledWorkerFixture {
 protected:
  // Sends the device any message through the Bridge.
  void send(const std::string& type, const std::string& payload) {
    Result<std::string> sent =
        DeviceAdmin(bridge_, "/admin/v1/device-channel/messages",
                    R"({"device_id":")" + deviceID_ + R"(","type":")" + type + R"(","payload":)" + payload + "}");
    ASSERT_TRUE(sent) << sent.error().Message();
  }

  // A field of the stored host.json; empty when absent.
  std::string stored(const char* key) {
    json::Value v;
    if (json::Decode(ssh::testing::ReadFile(root() + "/host.json"), v)) return {};
    const json::Value* f = v.Find(key);
    return f && f->String() ? *f->String() : std::string();
  }

  std::vector<DeviceMessageSeen> received(const std::string& type) {
    std::vector<DeviceMessageSeen> out;
    for (DeviceMessageSeen& m : view().received) {
      if (m.type == type) out.push_back(std::move(m));
    }
    return out;
  }

  // Waits for resume number n (1: the first connection) and gives its payload.
  std::optional<DeviceMessageSeen> waitResume(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::vector<DeviceMessageSeen> resumes;
    if (!eventually([&] { return (resumes = received("device.resume")).size() >= n; }, limit)) return std::nullopt;
    return resumes[n - 1];
  }

  // The first device message of the type and id, once it has arrived.
  std::optional<DeviceMessageSeen> waitMessage(const std::string& type, const std::string& id,
                                               std::chrono::milliseconds limit = 30s) {
    std::optional<DeviceMessageSeen> found;
    eventually(
        [&] {
          for (DeviceMessageSeen& m : received(type)) {
            if (m.message_id == id) {
              found = std::move(m);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // The transport probe through the relay, as a technician's tools run it.
  ProcessResult probe(std::uint16_t port, const ssh::testing::KeyFile& key, const std::string& hostKey) {
    json::Value config = json::Value::Object{};
    config["loopback_address"] = "127.0.0.1:" + std::to_string(port);
    config["private_key_path"] = key.path;
    config["host_public_key"] = hostKey;
    config["user"] = "vexil";
    return RunProcess(kHelper, {"-probe"}, *json::Encode(config), 60s);
  }

  void settings(const std::string& fields) {
    Result<std::string> set =
        DeviceAdmin(bridge_, "/admin/v1/device-channel/settings", R"({"device_id":")" + deviceID_ + "\"," + fields + "}");
    ASSERT_TRUE(set) << set.error().Message();
  }

  void transferTenant(const std::string& tenant, bool rejectNew) {
    Result<std::string> sent = DeviceAdmin(bridge_, "/admin/v1/device-channel/tenant-transfers",
                                           R"({"device_id":")" + deviceID_ + R"(","tenant_id":")" + tenant +
                                               R"(","reject_new":)" + (rejectNew ? "true" : "false") + "}");
    ASSERT_TRUE(sent) << sent.error().Message();
  }

  // The Bridge's report of an endpoint migration, once it has arrived: status, URL, error code.
  std::string bridgeReport(const std::string& id, std::chrono::milliseconds limit = 30s) {
    std::optional<DeviceMessageSeen> m = waitMessage("host.bridge_migration_result", id + "-result", limit);
    if (!m) return "none";
    return field(m->payload, "status") + " " + field(m->payload, "bridge_url") + " " + field(m->payload, "error_code");
  }

  // A technician command through the controller's port succeeds (the grant may still be on its way).
  bool serves(std::uint16_t port, const ssh::testing::KeyFile& key) {
    ssh::testing::ProcessOutput out;
    return eventually([&] { return (out = ssh(port, key, "echo served")).exitCode == 0 && out.out == "served\n"; },
                      60s);
  }
};

TEST_F(MigrationTest, TransportIsProvedThroughTheRelayRestartedAndConfirmed) {
  ssh::testing::KeyFile tech = ssh::testing::MakeKey(dir_, "tech");
  startWorker();
  waitResumed();
  const std::string hostKey = field(view().received[0].payload, "host_ssh_public_key");

  // Staged, then the candidate of the next run.
  send("host.transport_migrate", R"({"migration_id":"tm-1","target_transport":"relay-v1"})");
  std::optional<DeviceMessageSeen> candidate = waitResume(2);
  ASSERT_TRUE(candidate) << worker_->Stderr();
  EXPECT_EQ(field(candidate->payload, "transport_migration_id"), "tm-1");
  EXPECT_EQ(field(candidate->payload, "transport_migration_phase"), "candidate");
  EXPECT_EQ(field(candidate->payload, "active_transport"), "relay-v1");
  EXPECT_EQ(stored("transport_migration_phase"), "candidate");
  EXPECT_EQ(stored("previous_transport"), "relay-v1");
  std::optional<DeviceMessageSeen> state = waitMessage("device.transport_migration_result", "tm-1-state");
  ASSERT_TRUE(state);
  EXPECT_EQ(field(state->payload, "phase"), "candidate");

  // The probe through the relay proves SSH.
  ASSERT_TRUE(PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey()));
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();
  ASSERT_TRUE(serves(port, tech));
  ProcessResult proved = probe(port, tech, hostKey);
  EXPECT_EQ(proved.exitCode, 0) << proved.err;
  EXPECT_EQ(proved.out, "{\"ok\":true}\n");
  std::optional<DeviceMessageSeen> proof = waitMessage("device.transport_migration_result", "tm-1-proof");
  ASSERT_TRUE(proof) << worker_->Stderr();
  EXPECT_EQ(field(proof->payload, "phase"), "ssh-verified");
  EXPECT_EQ(field(proof->payload, "active_transport"), "relay-v1");
  EXPECT_EQ(stored("transport_migration_phase"), "ssh-verified");

  // A proof acknowledgement for another id is refused (the channel reconnects); the right one
  // restarts the worker into restart-verified.
  send("host.transport_proof_ack", R"({"migration_id":"tm-other"})");
  std::optional<DeviceMessageSeen> reconnected = waitResume(3);
  ASSERT_TRUE(reconnected);
  EXPECT_EQ(field(reconnected->payload, "transport_migration_phase"), "ssh-verified");
  send("host.transport_proof_ack", R"({"migration_id":"tm-1"})");
  std::optional<DeviceMessageSeen> restarted = waitResume(4);
  ASSERT_TRUE(restarted) << worker_->Stderr();
  EXPECT_EQ(field(restarted->payload, "transport_migration_phase"), "restart-verified");
  EXPECT_EQ(stored("transport_migration_phase"), "restart-verified");

  // Confirmed: committed, reported, and confirmed again without change.
  send("host.transport_confirm", R"({"migration_id":"tm-1"})");
  std::optional<DeviceMessageSeen> committed = waitMessage("device.transport_migration_result", "tm-1-committed");
  ASSERT_TRUE(committed) << worker_->Stderr();
  EXPECT_EQ(field(committed->payload, "phase"), "relay-verified");
  EXPECT_EQ(stored("transport_migration_phase"), "relay-verified");
  EXPECT_EQ(stored("candidate_transport"), "");
  EXPECT_EQ(stored("transport_migration_id"), "tm-1");
  const std::size_t reports = received("device.transport_migration_result").size();
  send("host.transport_confirm", R"({"migration_id":"tm-1"})");
  EXPECT_TRUE(eventually([&] { return received("device.transport_migration_result").size() > reports; }));
  EXPECT_EQ(stored("transport_migration_phase"), "relay-verified");

  // Past the candidate phase the probe is refused. Grants live in a run's memory: after the
  // restarts the Bridge grants the technician again, who is served as before.
  ASSERT_TRUE(PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey()));
  ASSERT_TRUE(serves(port, tech));
  ProcessResult refused = probe(port, tech, hostKey);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "vexil transport probe failed\n");
  EXPECT_TRUE(worker_->Running());
}

// A candidate that is never proven goes back: by its deadline, or when the worker dies before
// the proof (the next start rolls it back). A request for another transport changes nothing.
TEST_F(MigrationTest, AnUnprovenTransportCandidateRollsBack) {
  ssh::testing::KeyFile tech = ssh::testing::MakeKey(dir_, "tech");
  startWorker({}, {kShortTimeout});
  waitResumed();

  send("host.transport_migrate", R"({"migration_id":"tm-2"})");  // no target: refused
  ASSERT_TRUE(waitResume(2));
  EXPECT_EQ(stored("transport_migration_phase"), "");

  // The deadline passes in the candidate phase.
  send("host.transport_migrate", R"({"migration_id":"tm-2","target_transport":"relay-v1"})");
  std::optional<DeviceMessageSeen> candidate = waitResume(3);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(field(candidate->payload, "transport_migration_phase"), "candidate");
  std::optional<DeviceMessageSeen> rolledBack = waitResume(4);
  ASSERT_TRUE(rolledBack) << worker_->Stderr();
  EXPECT_EQ(field(rolledBack->payload, "transport_migration_phase"), "rolled-back");
  EXPECT_EQ(field(rolledBack->payload, "active_transport"), "relay-v1");
  EXPECT_EQ(stored("transport_migration_phase"), "rolled-back");
  EXPECT_EQ(stored("candidate_transport"), "");

  // Again, and the worker is killed in the candidate phase.
  send("host.transport_migrate", R"({"migration_id":"tm-3","target_transport":"relay-v1"})");
  std::optional<DeviceMessageSeen> again = waitResume(5);
  ASSERT_TRUE(again);
  EXPECT_EQ(field(again->payload, "transport_migration_phase"), "candidate");
  ::kill(worker_->Pid(), SIGKILL);
  worker_->Wait(30s);
  EXPECT_EQ(stored("transport_migration_phase"), "candidate");
  startWorker();
  std::optional<DeviceMessageSeen> next = waitResume(6);
  ASSERT_TRUE(next) << worker_->Stderr();
  EXPECT_EQ(field(next->payload, "transport_migration_id"), "tm-3");
  EXPECT_EQ(field(next->payload, "transport_migration_phase"), "rolled-back");
  EXPECT_EQ(stored("active_transport"), "relay-v1");

  ASSERT_TRUE(PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey()));
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();
  EXPECT_TRUE(serves(port, tech));
}

TEST_F(MigrationTest, BridgeEndpointIsCommittedByTheIssuersProof) {
  ssh::testing::KeyFile tech = ssh::testing::MakeKey(dir_, "tech");
  startWorker();
  waitResumed();
  const std::string next = bridge_.SecondURL();

  send("host.bridge_migrate", R"({"migration_id":"bm-1","target_url":")" + next + R"(/"})");
  std::optional<DeviceMessageSeen> candidate = waitResume(2);
  ASSERT_TRUE(candidate) << worker_->Stderr();
  EXPECT_EQ(field(candidate->payload, "bridge_migration_id"), "bm-1");
  EXPECT_EQ(field(candidate->payload, "bridge_url"), next);
  EXPECT_EQ(bridgeReport("bm-1"), "direct " + next + " ");
  EXPECT_TRUE(eventually([&] { return stored("bridge_migration_phase").empty() && stored("bridge_report_id").empty(); }))
      << ssh::testing::ReadFile(root() + "/host.json");
  EXPECT_EQ(stored("bridge_url"), next);
  EXPECT_EQ(stored("previous_bridge_url"), "");
  EXPECT_EQ(view().origin, next);

  // The same endpoint again is refused; technicians are served on the new one.
  send("host.bridge_migrate", R"({"migration_id":"bm-2","target_url":")" + next + R"("})");
  ASSERT_TRUE(waitResume(3));
  EXPECT_EQ(stored("bridge_migration_id"), "");
  ASSERT_TRUE(PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey()));
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();
  EXPECT_TRUE(serves(port, tech));
}

// An endpoint candidate goes back to the previous endpoint, with the reason reported after the
// next resumed session: an invalid proof, no proof before the deadline, a worker killed before
// the proof.
TEST_F(MigrationTest, AnUnprovenBridgeEndpointRollsBackAndReportsWhy) {
  ssh::testing::KeyFile tech = ssh::testing::MakeKey(dir_, "tech");
  startWorker({}, {kShortTimeout});
  waitResumed();
  const std::string first = bridge_.URL();
  const std::string next = bridge_.SecondURL();

  settings(R"("migration_proof":"invalid")");
  send("host.bridge_migrate", R"({"migration_id":"bm-2","target_url":")" + next + R"("})");
  std::optional<DeviceMessageSeen> candidate = waitResume(2);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(field(candidate->payload, "bridge_url"), next);
  std::optional<DeviceMessageSeen> back = waitResume(3);
  ASSERT_TRUE(back) << worker_->Stderr();
  EXPECT_EQ(field(back->payload, "bridge_url"), first);
  EXPECT_EQ(bridgeReport("bm-2"), "rolled_back " + first + " issuer_proof_invalid");

  settings(R"("migration_proof":"valid","health_ack":false)");
  send("host.bridge_migrate", R"({"migration_id":"bm-3","target_url":")" + next + R"("})");
  ASSERT_TRUE(waitResume(4));
  ASSERT_TRUE(waitResume(5)) << worker_->Stderr();
  EXPECT_EQ(bridgeReport("bm-3"), "rolled_back " + first + " health_timeout");

  send("host.bridge_migrate", R"({"migration_id":"bm-4","target_url":")" + next + R"("})");
  std::optional<DeviceMessageSeen> killed = waitResume(6);
  ASSERT_TRUE(killed);
  EXPECT_EQ(field(killed->payload, "bridge_url"), next);
  ::kill(worker_->Pid(), SIGKILL);
  worker_->Wait(30s);
  EXPECT_EQ(stored("bridge_migration_phase"), "candidate");
  settings(R"("health_ack":true)");
  startWorker();
  std::optional<DeviceMessageSeen> restarted = waitResume(7);
  ASSERT_TRUE(restarted) << worker_->Stderr();
  EXPECT_EQ(field(restarted->payload, "bridge_url"), first);
  EXPECT_EQ(bridgeReport("bm-4"), "rolled_back " + first + " restart_before_health_ack");
  EXPECT_EQ(stored("bridge_url"), first);
  EXPECT_TRUE(eventually([&] { return stored("bridge_report_id").empty(); }));

  ASSERT_TRUE(PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey()));
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();
  EXPECT_TRUE(serves(port, tech));
}

// A tenant transfer: the destination's credential is used at once and committed by the resumed
// session; a destination credential the Bridge refuses brings the previous tenant back.
TEST_F(MigrationTest, TenantTransferIsCommittedByAResumedSessionOrRolledBackWhenRefused) {
  ssh::testing::KeyFile tech = ssh::testing::MakeKey(dir_, "tech");
  startWorker();
  waitResumed();

  transferTenant("t-next", false);
  ASSERT_TRUE(waitResume(2)) << worker_->Stderr();
  EXPECT_TRUE(eventually([&] { return view().credential == "transferred"; }));
  EXPECT_EQ(stored("tenant_id"), "t-next");
  ASSERT_TRUE(PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey()));
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();
  EXPECT_TRUE(serves(port, tech));

  transferTenant("t-third", true);
  // The refused credential rolls back and the worker resumes on the previous one.
  bool restored = false;
  while (std::optional<std::string> line = worker_->ReadLine(60s)) {
    if ((restored = line->find("candidate rejected; previous credential restored") != std::string::npos)) break;
  }
  EXPECT_TRUE(restored) << worker_->Stderr();
  ASSERT_TRUE(waitResume(3, 90s)) << worker_->Stderr();
  EXPECT_EQ(stored("tenant_id"), "t-next");
  EXPECT_TRUE(worker_->Running());
  ASSERT_TRUE(PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey()));
  EXPECT_TRUE(serves(port, tech));
}

}  // namespace
}  // namespace vexil
