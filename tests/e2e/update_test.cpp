// Self-update of the installed service on the real binaries: releases made by scripts/make-release
// from the built vexil-host (another version without a second build), published on the
// development Bridge, announced to the enrolled device; the supervisor downloads, checks the
// digest, the signed manifest and the publisher, stages the release, restarts the worker on it
// and commits once the Bridge acknowledged the candidate's health, or rolls back. The update's
// waits are shortened through the development-build environment.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "hostupdate/release_store.hpp"
#include "service_fixture.hpp"

namespace vexil::e2e {
namespace {

const std::string kMakeRelease = VEXIL_MAKE_RELEASE_SCRIPT;
const std::string kBuildDir = VEXIL_BUILD_DIR;
const std::string kNewVersion = "0.17.0";  // as long as the build's version: make-release's rule

using Object = json::Value::Object;

std::string encoded(const json::Value& v) { return *json::Encode(v); }

struct JournalEvent {
  std::string stage;
  std::string code;
  std::string version;
  std::int64_t attempt = 0;
};

class UpdateTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // Before the install: the service inherits the environment of the systemctl call.
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("VEXIL_DEV_UPDATE_HEALTH_TIMEOUT_MS", "5000"));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("VEXIL_DEV_UPDATE_RETRY_DELAYS_MS", "300,600,900"));
    ServiceFixture::SetUp();
  }

  // The service's output holds the line: the supervisor writes it after the journal event the
  // tests wait for, so it may still be on its way.
  bool logged(const std::string& line) {
    return eventually([&] { return contains(systemd_->Output(kUnit), line); });
  }

  // A release directory of `version` (the built vexil-host, or `executable` in its place).
  std::string makeRelease(const std::string& version, const std::string& releaseID,
                          const std::string& executable = "") {
    const std::string out = dir_.File("release-" + releaseID);
    std::vector<std::string> args = {"--build", kBuildDir, "--out", out, "--version", version, "--release-id", releaseID};
    if (!executable.empty()) args.insert(args.end(), {"--executable", executable});
    testing::ProcessResult r = testing::RunProcess(kMakeRelease, args, "", 120s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Result<std::string> published = testing::DeviceAdmin(bridge_, "/admin/v1/releases", encoded(Object{{"dir", out}}));
    EXPECT_TRUE(published) << published.error().Message();
    return out;
  }

  // Announces a published release to the device (`urls` replace the Bridge's); the notice sent.
  json::Value announce(const std::string& releaseID, const Object& urls = {}) {
    Object body{{"device_id", deviceID_}, {"release_id", releaseID}};
    body.insert(urls.begin(), urls.end());
    Result<std::string> sent = testing::DeviceAdmin(bridge_, "/admin/v1/device-channel/update-notices", encoded(body));
    EXPECT_TRUE(sent) << sent.error().Message();
    json::Value answer;
    if (sent) (void)json::Decode(*sent, answer);
    const json::Value* payload = answer.Find("payload");
    return payload ? *payload : json::Value();
  }

  // Sends a notice as given.
  void sendNotice(const json::Value& notice) {
    Result<std::string> sent = testing::DeviceAdmin(
        bridge_, "/admin/v1/device-channel/messages",
        encoded(Object{{"device_id", deviceID_}, {"type", "host.update_notice"}, {"payload", notice}}));
    EXPECT_TRUE(sent) << sent.error().Message();
  }

  void healthAckOnlyFor(const std::string& version) {
    Result<std::string> r = testing::DeviceAdmin(bridge_, "/admin/v1/device-channel/settings",
                                                 encoded(Object{{"device_id", deviceID_}, {"health_ack_version", version}}));
    ASSERT_TRUE(r) << r.error().Message();
  }

  void fault(const std::string& releaseID, const std::string& mode, int count, int status = 0) {
    Object body{{"release_id", releaseID}, {"file", "vexil-host"}, {"mode", mode}, {"count", count}};
    if (status != 0) body["status"] = status;
    Result<std::string> r = testing::DeviceAdmin(bridge_, "/admin/v1/release-faults", encoded(body));
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The requests the Bridge saw for a release's executable.
  int packageRequests(const std::string& releaseID) {
    Result<devbridge::AdminResponse> events = bridge_.Admin("GET", "/admin/v1/events", "");
    if (!events) return -1;
    json::Value v;
    if (json::Decode(events->body, v)) return -1;
    const json::Value* requests = v.Find("release_requests");
    int n = 0;
    if (requests && requests->GetArray()) {
      for (const json::Value& r : *requests->GetArray()) {
        const json::Value* path = r.Find("path");
        if (path && path->String() && *path->String() == "/releases/" + releaseID + "/vexil-host") ++n;
      }
    }
    return n;
  }

  std::vector<JournalEvent> updateEvents() {
    std::vector<JournalEvent> found;
    json::Value v = diagnostics();
    const json::Value* events = v.Find("events");
    if (!events || !events->GetArray()) return found;
    for (const json::Value& e : *events->GetArray()) {
      JournalEvent j;
      j.stage = *e.Find("stage")->String();
      if (!j.stage.starts_with("update")) continue;
      j.code = *e.Find("code")->String();
      j.version = *e.Find("worker_version")->String();
      if (const json::Value* a = e.Find("attempt")) j.attempt = a->Int().value_or(0);
      found.push_back(j);
    }
    return found;
  }

  hostupdate::ActivationState active() {
    Result<hostupdate::ActivationState> s = hostupdate::ReadActivationState(root());
    return s ? *s : hostupdate::ActivationState{};
  }

  std::string staged(const std::string& version) const { return root() + "/versions/" + version + "/vexil-host"; }

  std::vector<std::string> workerArgsOf(const std::string& version, const std::string& releaseID = "") const {
    std::vector<std::string> args = {"worker", "--root", root(), "--worker-version", version};
    if (!releaseID.empty()) args.insert(args.end(), {"--release-id", releaseID});
    return args;
  }

  // Nothing downloaded stays behind.
  std::vector<std::string> stagingLeftovers() {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() + "/staging", ec)) left.push_back(e.path().string());
    return left;
  }

  // How often a worker resumed the device channel: a notice reaches the worker of the latest one.
  int resumes() {
    Result<testing::DeviceChannelView> v = testing::GetDeviceChannel(bridge_, deviceID_);
    return v && v->connected ? v->resumes : -1;
  }

  bool rejected(const std::string& version) {
    for (const auto& r : active().RejectedReleases) {
      if (r.Version == version) return true;
    }
    return false;
  }
};

TEST_F(UpdateTest, AReleaseIsDownloadedVerifiedStagedAndCommittedAfterItsHealth) {
  ASSERT_NO_FATAL_FAILURE(installAndWaitResumed());
  const std::string release = makeRelease(kNewVersion, "r-next");
  announce("r-next");

  // The candidate runs with the release id, the Bridge acknowledges its health, the store commits.
  EXPECT_TRUE(eventually([&] { return !processesRunning(workerArgsOf(kNewVersion, "r-next")).empty(); }))
      << systemd_->Output(kUnit);
  ASSERT_TRUE(eventually([&] { return active().Current == staged(kNewVersion) && active().Pending.empty(); }))
      << readFile(root() + "/active.json") << systemd_->Output(kUnit);
  EXPECT_EQ(readFile(staged(kNewVersion)), readFile(release + "/vexil-host"));
  EXPECT_TRUE(active().RejectedReleases.empty());
  std::vector<JournalEvent> updates = updateEvents();
  ASSERT_EQ(updates.size(), 1u) << readFile(root() + "/startup-diagnostics.json");
  EXPECT_EQ(updates[0].stage, "update");
  EXPECT_EQ(updates[0].code, "ok");
  EXPECT_EQ(updates[0].version, kNewVersion);
  EXPECT_EQ(updates[0].attempt, 1);
  EXPECT_EQ(packageRequests("r-next"), 1);
  EXPECT_TRUE(stagingLeftovers().empty()) << joinLines(stagingLeftovers());

  // The new worker reports its version: to the Bridge when it resumes, and through status.
  EXPECT_TRUE(eventually([&] {
    Result<testing::DeviceChannelView> v = testing::GetDeviceChannel(bridge_, deviceID_);
    if (!v) return false;
    for (const auto& m : v->received) {
      if (m.type == "device.resume" && contains(m.payload.Text(), "\"host_version\":\"" + kNewVersion + "\"")) return true;
    }
    return false;
  }));
  const testing::ProcessResult status = host(installed(), {"status"});
  EXPECT_TRUE(contains(status.out, "\"host_version\":\"" + kNewVersion + "\"")) << status.out << status.err;
}

// No health acknowledgement within the time-out, and a candidate that ends at once: both roll back
// to the installed executable and reject their release; the same notice again is refused.
TEST_F(UpdateTest, CandidatesWithoutHealthAreRolledBackAndTheirReleasesRefused) {
  ASSERT_NO_FATAL_FAILURE(installAndWaitResumed());
  healthAckOnlyFor(kVersion);
  makeRelease(kNewVersion, "r-silent");
  const int installedResumes = resumes();
  announce("r-silent");
  EXPECT_TRUE(eventually([&] { return !processesRunning(workerArgsOf(kNewVersion, "r-silent")).empty(); }));
  ASSERT_TRUE(eventually([&] { return rejected(kNewVersion); }, 90s)) << readFile(root() + "/active.json");
  EXPECT_EQ(active().Current, installed());
  EXPECT_TRUE(eventually([&] { return !processesRunning(workerArgs()).empty(); })) << systemd_->Output(kUnit);
  EXPECT_TRUE(processesRunning(workerArgsOf(kNewVersion, "r-silent")).empty());
  // The candidate's resume and then the installed worker's again.
  ASSERT_TRUE(eventually([&] { return resumes() == installedResumes + 2; })) << systemd_->Output(kUnit);

  // A release whose executable ends at once.
  const std::string quitter = dir_.File("quitter");
  std::ofstream(quitter) << "#!/bin/sh\nexit 3\n";
  fs::permissions(quitter, fs::perms::owner_all);
  makeRelease("0.18.0", "r-quits", quitter);
  announce("r-quits");
  ASSERT_TRUE(eventually([&] { return rejected("0.18.0"); }, 90s)) << readFile(root() + "/active.json");
  EXPECT_EQ(active().Current, installed());
  EXPECT_TRUE(eventually([&] { return !processesRunning(workerArgs()).empty(); })) << systemd_->Output(kUnit);
  ASSERT_TRUE(eventually([&] { return resumes() == installedResumes + 3; })) << systemd_->Output(kUnit);

  // The first release again: refused before anything is downloaded.
  const int requests = packageRequests("r-silent");
  announce("r-silent");
  ASSERT_TRUE(eventually([&] { return updateEvents().size() == 3; })) << readFile(root() + "/startup-diagnostics.json");
  std::vector<JournalEvent> updates = updateEvents();
  EXPECT_EQ(updates[0].stage, "update_health");
  EXPECT_EQ(updates[1].stage, "update_health");
  EXPECT_EQ(updates[2].stage, "update_policy");
  EXPECT_EQ(updates[2].code, "release_rejected");
  EXPECT_TRUE(logged("Host release previously failed activation; publish a newer version")) << systemd_->Output(kUnit);
  EXPECT_EQ(packageRequests("r-silent"), requests);
  EXPECT_TRUE(stagingLeftovers().empty()) << joinLines(stagingLeftovers());
  EXPECT_EQ(systemd_->State(kUnit), "active");
}

// The service killed while a candidate is on trial: the next start ends the trial and runs the
// committed release.
TEST_F(UpdateTest, ASupervisorKilledDuringATrialComesBackOnTheCommittedRelease) {
  ASSERT_NO_FATAL_FAILURE(installAndWaitResumed());
  healthAckOnlyFor(kVersion);
  makeRelease(kNewVersion, "r-trial");
  announce("r-trial");
  int candidate = 0;
  ASSERT_TRUE(eventually([&] {
    std::vector<int> found = processesRunning(workerArgsOf(kNewVersion, "r-trial"));
    candidate = found.empty() ? 0 : found.front();
    return candidate != 0;
  })) << systemd_->Output(kUnit);
  EXPECT_EQ(active().Pending, staged(kNewVersion));

  // The service manager would take the worker down with the service.
  ASSERT_EQ(::kill(systemd_->MainPid(kUnit), SIGKILL), 0);
  ::kill(candidate, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !systemd_->Exits(kUnit).empty(); })) << systemd_->Output(kUnit);
  testing::ProcessResult start = testing::RunProcess(dir_.File("systemd/bin/systemctl"), {"start", kUnit}, "", 60s);
  ASSERT_EQ(start.exitCode, 0) << start.err;

  EXPECT_TRUE(eventually([&] { return !processesRunning(workerArgs()).empty(); })) << systemd_->Output(kUnit);
  hostupdate::ActivationState state = active();
  EXPECT_EQ(state.Current, installed());
  EXPECT_TRUE(state.Pending.empty());
  EXPECT_TRUE(rejected(kNewVersion)) << readFile(root() + "/active.json");
}

// Download faults: a corrupted package fails its digest and is not retried; a Bridge answering 503
// is tried four times on the shortened schedule; notices that break the policy are refused before
// any download. (Nothing waits for a retry that must not come: the counts at the end would show
// one, the retry delays being far shorter than what follows.)
TEST_F(UpdateTest, DownloadFaultsAndRefusedNotices) {
  ASSERT_NO_FATAL_FAILURE(installAndWaitResumed());
  makeRelease(kNewVersion, "r-faulty");

  fault("r-faulty", "corrupt", 1);
  const json::Value notice = announce("r-faulty");
  ASSERT_TRUE(eventually([&] { return updateEvents().size() == 1; })) << readFile(root() + "/startup-diagnostics.json");
  EXPECT_EQ(updateEvents()[0].stage, "update_verify");
  EXPECT_TRUE(logged("Host release SHA-256 mismatch: expected ")) << systemd_->Output(kUnit);

  fault("r-faulty", "status", 0, 503);
  announce("r-faulty");
  ASSERT_TRUE(eventually([&] { return updateEvents().size() == 5; })) << readFile(root() + "/startup-diagnostics.json");
  std::vector<JournalEvent> updates = updateEvents();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_EQ(updates[attempt].stage, "update_download");
    EXPECT_EQ(updates[attempt].attempt, attempt);
  }
  ASSERT_TRUE(bridge_.Admin("DELETE", "/admin/v1/release-faults", ""));

  // Policy refusals, each before any download: URLs that are not credential-free HTTPS, an older
  // version, another publisher.
  const std::string origin = bridge_.URL();  // https://host:port
  const std::string path = "/releases/r-faulty/";
  const std::vector<Object> urls = {
      {{"package_url", "http" + origin.substr(5) + path + "vexil-host"}},
      {{"package_url", "https://user@" + origin.substr(8) + path + "vexil-host"}},
      {{"package_url", origin + path + "vexil-host?x=1"}},
      {{"signature_url", "http" + origin.substr(5) + path + "release-manifest.sig"}},
  };
  for (const Object& u : urls) announce("r-faulty", u);
  json::Value older = notice;
  older["version"] = "0.16.2";
  sendNotice(older);
  json::Value foreign = notice;
  foreign["publisher"] = "CN=Somebody Else";
  sendNotice(foreign);
  const std::size_t want = 5 + urls.size() + 2;
  ASSERT_TRUE(eventually([&] { return updateEvents().size() == want; }))
      << readFile(root() + "/startup-diagnostics.json") << systemd_->Output(kUnit);
  updates = updateEvents();
  for (std::size_t i = 5; i < want; ++i) EXPECT_EQ(updates[i].stage, "update_policy") << i;
  EXPECT_TRUE(logged("Host release 0.16.2 is not newer than active version " + kVersion)) << systemd_->Output(kUnit);
  EXPECT_EQ(packageRequests("r-faulty"), 5);  // the corrupted one and four 503s
  EXPECT_TRUE(stagingLeftovers().empty()) << joinLines(stagingLeftovers());
  EXPECT_EQ(active().Current, installed());
}

}  // namespace
}  // namespace vexil::e2e
