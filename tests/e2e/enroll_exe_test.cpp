// The enrollment executable on the real binaries: a signed copy of vexil-host named
// "vexil-enroll-<64 hex digits>.exe" enrolls with the code from its name at the build's own
// Bridge URL (the development Bridge on the build's port), installs the service under the stand-in
// systemctl into a private ProgramData, waits for the installed Daemon's health acknowledgment and
// deletes itself. Without a controlling terminal the setup window's progress and, on failure, its
// message and technical report go to standard error; each failure is checked there for every
// secret the test knows: the code, the device credential, the paths and the raw error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "service_fixture.hpp"
#include "support/pty_process.hpp"

namespace vexil::e2e {
namespace {

const std::string kFailureLine =
    R"({"error":"Vexil enrollment did not complete; copy technical details from the setup window","ok":false,)"
    R"("repair_path_preserved":true})"
    "\n";

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class EnrollExeTest : public ServiceFixture {
 protected:
  testing::DevBridgeOptions bridgeOptions() const override { return {.admin_port = 0}; }

  // A fresh code from the Bridge, upper case as the file name carries it.
  std::string newCode() {
    Result<testing::EnrollmentCode> code = testing::NewEnrollmentCode(bridge_, "t-enroll");
    EXPECT_TRUE(code) << code.error().Message();
    return code ? upper(code->code) : std::string(64, '0');
  }

  // `source` copied as the enrollment executable for `code`, in a downloads directory.
  std::string enrollmentCopy(const std::string& source, const std::string& code) {
    fs::create_directories(dir_.File("Downloads"));
    const std::string exe = dir_.File("Downloads/vexil-enroll-" + code + ".exe");
    fs::copy_file(source, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }

  // Double-clicked: no arguments and no controlling terminal (a session of its own).
  testing::ProcessResult run(const std::string& exe) {
    return testing::RunProcess("/usr/bin/setsid", {"-w", exe}, "", 180s);
  }

  std::vector<testing::ConsumeRecord> consumes() {
    Result<testing::EnrollmentOverview> seen = testing::GetEnrollmentOverview(bridge_);
    EXPECT_TRUE(seen) << seen.error().Message();
    return seen ? seen->consumes : std::vector<testing::ConsumeRecord>{};
  }
  std::vector<testing::EnrolledDevice> devices() {
    Result<testing::EnrollmentOverview> seen = testing::GetEnrollmentOverview(bridge_);
    return seen ? seen->devices : std::vector<testing::EnrolledDevice>{};
  }

  // What the program showed (its standard error) holds none of `secrets`, in any letter case
  // for the code.
  void expectNoSecrets(const testing::ProcessResult& r, std::vector<std::string> secrets) {
    secrets.push_back(programData_);
    secrets.push_back(dir_.File(""));
    for (const std::string& secret : secrets) {
      if (secret.empty()) continue;
      for (const std::string& form : {secret, lower(secret), upper(secret)}) {
        EXPECT_FALSE(contains(r.err, form)) << "\"" << form << "\" in\n" << r.err;
        EXPECT_FALSE(contains(r.out, form)) << "\"" << form << "\" in\n" << r.out;
      }
    }
  }

  // The report's stage and error code, as the technical details show them.
  void expectReport(const testing::ProcessResult& r, const std::string& stage, const std::string& code) {
    EXPECT_TRUE(contains(r.err, "\"schema_version\": 1")) << r.err;
    EXPECT_TRUE(contains(r.err, "\"stage\": \"" + stage + "\"")) << r.err;
    EXPECT_TRUE(contains(r.err, "\"error_code\": \"" + code + "\"")) << r.err;
  }

  // The headings appear in this order on standard error.
  void expectHeadingsInOrder(const std::string& err, const std::vector<std::string>& headings) {
    std::size_t at = 0;
    for (const std::string& heading : headings) {
      const std::size_t found = err.find(heading, at);
      ASSERT_NE(found, std::string::npos) << heading << " after offset " << at << " in\n" << err;
      at = found + heading.size();
    }
  }
};

TEST_F(EnrollExeTest, SignedCopyEnrollsInstallsWaitsForHealthAndDeletesItself) {
  const std::string code = newCode();
  const std::string exe = enrollmentCopy(signed_, code);

  testing::ProcessResult r = run(exe);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err << systemd_->Output(kUnit);
  EXPECT_EQ(r.out, R"({"installer_version":")" + kVersion +
                       R"(","ok":true,"service_ready":true,"source_cleanup_scheduled":true})" + "\n");
  expectHeadingsInOrder(r.err, {"Verifying Vexil installer…", "Vexil is checking the release signature before making changes.",
                                "Registering this device…",
                                "Vexil is consuming the one-use enrollment and creating a protected device identity.",
                                "Installing Vexil Daemon…", "Vexil is installing its automatic, silent service.",
                                "Waiting for secure connection…",
                                "The installed Daemon is connecting to Vexil Bridge and confirming its protected identity.",
                                "Vexil Daemon is ready"});
  EXPECT_FALSE(contains(r.err, "Repairing Vexil Daemon")) << r.err;

  // One consume of this code, the service installed and running the signed copy's bytes, and the
  // health acknowledgment that ended the wait.
  std::vector<testing::ConsumeRecord> seen = consumes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 201);
  EXPECT_EQ(seen[0].host_version, kVersion);
  EXPECT_EQ(seen[0].rescue_session_fingerprint, "");
  EXPECT_TRUE(fs::exists(systemd_->UnitPath(kUnit)));
  EXPECT_TRUE(systemd_->Enabled(kUnit));
  EXPECT_EQ(readFile(installed()), readFile(signed_));
  json::Value health;
  ASSERT_FALSE(json::Decode(readFile(root() + "/health.json"), health));
  EXPECT_EQ(*health.Find("host_version")->String(), kVersion);
  EXPECT_TRUE(fs::exists(root() + "/host.json"));

  // The enrollment executable goes once its process has ended.
  EXPECT_TRUE(eventually([&] { return !fs::exists(exe); })) << exe;
}

TEST_F(EnrollExeTest, UnsignedCopyFailsAtVerifyBeforeTheStoreIsOpened) {
  const std::string code = newCode();
  const std::string exe = enrollmentCopy(kHost, code);

  testing::ProcessResult r = run(exe);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, kFailureLine);
  EXPECT_TRUE(contains(r.err, "Vexil needs attention")) << r.err;
  EXPECT_TRUE(contains(r.err, "Vexil could not verify this installer. Copy technical details and download a fresh "
                              "signed copy from Vexil Bridge."))
      << r.err;
  expectReport(r, "verify", "operation_failed");
  EXPECT_TRUE(contains(r.err, "\"status\": \"not_inspected\"")) << r.err;
  EXPECT_FALSE(contains(r.err, "\"host\":")) << r.err;

  // Nothing of the machine's state was touched, nothing consumed, and the executable stays.
  EXPECT_FALSE(fs::exists(programData_ + "/Vexil"));
  EXPECT_TRUE(consumes().empty());
  EXPECT_TRUE(fs::exists(exe));
  expectNoSecrets(r, {code, exe, "verify signed enrollment executable", "NotSigned"});
}

TEST_F(EnrollExeTest, SpentCodeFailsAtRegisterWithoutEnrollmentOrService) {
  const std::string code = newCode();
  // Another machine spent the code first.
  {
    testing::ScopedEnv elsewhere("ProgramData", dir_.File("other-machine"));
    fs::create_directories(dir_.File("other-machine"));
    testing::ProcessResult spent = host(signed_, {"enroll", "--bridge-url", bridge_.URL()}, code + "\n");
    ASSERT_EQ(spent.exitCode, 0) << spent.out << spent.err;
  }
  std::vector<testing::EnrolledDevice> before = devices();
  ASSERT_EQ(before.size(), 1u);
  const std::string exe = enrollmentCopy(signed_, code);

  testing::ProcessResult r = run(exe);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, kFailureLine);
  expectHeadingsInOrder(r.err, {"Verifying Vexil installer…", "Registering this device…"});
  EXPECT_FALSE(contains(r.err, "Installing Vexil Daemon…")) << r.err;
  EXPECT_TRUE(contains(r.err, "Vexil could not register this device. Copy technical details and ask the installer "
                              "issuer to check connectivity and enrollment validity."))
      << r.err;
  expectReport(r, "register", "bridge_http_failure");
  EXPECT_TRUE(contains(r.err, "\"http_status\": 410")) << r.err;
  EXPECT_TRUE(contains(r.err, "\"status\": \"not_enrolled\"")) << r.err;

  // The refused consume left no enrollment and no service.
  std::vector<testing::ConsumeRecord> seen = consumes();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].status, 410);
  EXPECT_FALSE(fs::exists(root() + "/host.json"));
  EXPECT_FALSE(fs::exists(systemd_->UnitPath(kUnit)));
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(fs::exists(exe));
  expectNoSecrets(r, {code, before[0].device_credential, exe, "consume enrollment: Bridge returned HTTP 410",
                      "not redeemable"});
}

TEST_F(EnrollExeTest, WithheldHealthFailsAtConnectAndKeepsTheService) {
  // Every device channel is refused for a while, so no health acknowledgment can arrive within
  // the shortened wait.
  auto refused = bridge_.Admin("POST", "/admin/v1/device-channel/refusals", R"({"status":503,"count":16})");
  ASSERT_TRUE(refused && refused->status == 200);
  testing::ScopedEnv shortWait("VEXIL_DEV_ENROLLMENT_HEALTH_TIMEOUT_MS", "3000");
  const std::string code = newCode();
  const std::string exe = enrollmentCopy(signed_, code);

  testing::ProcessResult r = run(exe);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, kFailureLine);
  expectHeadingsInOrder(r.err, {"Registering this device…", "Installing Vexil Daemon…", "Waiting for secure connection…"});
  EXPECT_FALSE(contains(r.err, "Vexil Daemon is ready")) << r.err;
  EXPECT_TRUE(contains(r.err, "Vexil Daemon was installed but secure health was not confirmed. Copy technical details "
                              "for your technician before retrying."))
      << r.err;
  expectReport(r, "connect", "health_not_confirmed");
  EXPECT_TRUE(contains(r.err, "\"installed_supervisor_version\": \"" + kVersion + "\"")) << r.err;
  EXPECT_TRUE(contains(r.err, "\"host\": {")) << r.err;

  // The service stays installed, and so does the executable.
  EXPECT_TRUE(fs::exists(systemd_->UnitPath(kUnit)));
  EXPECT_TRUE(fs::exists(installed()));
  EXPECT_TRUE(fs::exists(root() + "/host.json"));
  EXPECT_TRUE(fs::exists(exe));
  std::vector<testing::EnrolledDevice> enrolled = devices();
  ASSERT_EQ(enrolled.size(), 1u);
  expectNoSecrets(r, {code, enrolled[0].device_credential, enrolled[0].device_id, exe,
                      "Vexil Host did not receive a Bridge health acknowledgement before timeout"});
}

TEST_F(EnrollExeTest, TryAgainAfterAnInstallFailureRepairsWithoutASecondConsume) {
  // A file where the installation's "bin" directory belongs: the installation fails after the
  // consume (the Host root is the store's own: root's, owner-only).
  fs::create_directories(root());
  fs::permissions(programData_ + "/Vexil", fs::perms::owner_all);
  fs::permissions(root(), fs::perms::owner_all);
  const std::string blocker = root() + "/bin";
  std::ofstream(blocker) << "not a directory";
  fs::permissions(blocker, fs::perms::owner_read | fs::perms::owner_write);
  const std::string code = newCode();
  const std::string exe = enrollmentCopy(signed_, code);

  // Double-clicked from a terminal: the failure's choice is asked there.
  auto started = testing::PtyProcess::Start(exe, {});
  ASSERT_TRUE(started) << started.error().Message();
  testing::PtyProcess& child = **started;
  std::optional<std::size_t> asked = child.WaitForTerminal("Choice (Enter: Try again): ", 0, 120s);
  ASSERT_TRUE(asked) << child.TerminalText() << child.Err();
  EXPECT_TRUE(contains(child.Err(), "Vexil needs attention\nVexil could not finish installing. Copy technical details; "
                                    "the existing enrollment is preserved for repair."))
      << child.Err();
  EXPECT_FALSE(contains(child.Err(), "\"stage\"")) << "with a terminal the report waits for the copy";
  ASSERT_TRUE(fs::exists(root() + "/host.json")) << child.Err();
  std::vector<testing::EnrolledDevice> enrolled = devices();
  ASSERT_EQ(enrolled.size(), 1u);

  // "Copy technical details" prints the report on the terminal; it holds no secret.
  ASSERT_FALSE(child.Type("c"));
  std::optional<std::size_t> copied = child.WaitForTerminal("Choice (Enter: Try again): ", *asked, 60s);
  ASSERT_TRUE(copied) << child.TerminalText();
  const std::string details = child.TerminalText().substr(*asked, *copied - *asked);
  testing::ProcessResult shown{-1, "", details + child.Err()};
  expectReport(shown, "install", "operation_failed");
  EXPECT_TRUE(contains(details, "\"operation\": \"enrollment\"")) << details;
  expectNoSecrets(shown, {code, enrolled[0].device_credential, exe, blocker, "install enrolled Vexil Daemon",
                          "not a directory", "file exists"});

  // "Try again" with the blocker gone: the repair path, no second consume.
  fs::remove(blocker);
  const std::size_t before = child.Err().size();
  ASSERT_FALSE(child.Type("t"));
  EXPECT_EQ(child.Wait(180s), 0) << child.Err() << systemd_->Output(kUnit);
  EXPECT_EQ(child.Out(), R"({"installer_version":")" + kVersion +
                             R"(","ok":true,"service_ready":true,"source_cleanup_scheduled":true})" + "\n");
  const std::string retried = child.Err().substr(before);
  expectHeadingsInOrder(retried, {"Verifying Vexil installer…", "Repairing Vexil Daemon…",
                                  "Vexil found an existing enrollment and is safely repairing its service.",
                                  "Waiting for secure connection…", "Vexil Daemon is ready"});
  EXPECT_FALSE(contains(retried, "Registering this device…")) << retried;
  EXPECT_EQ(consumes().size(), 1u);
  EXPECT_TRUE(fs::exists(systemd_->UnitPath(kUnit)));
  EXPECT_TRUE(eventually([&] { return !fs::exists(exe); })) << exe;
}

}  // namespace
}  // namespace vexil::e2e
