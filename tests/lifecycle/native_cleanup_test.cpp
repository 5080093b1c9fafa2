#include "lifecycle/native_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/executable.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "support.hpp"

namespace vexil::lifecycle {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;
using testing::EnvOverride;
using testing::FrozenDir;
using testing::readFile;
using testing::waitForFile;
using testing::writeFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

platform::Child mustSpawn(const platform::SpawnOptions& options) {
  auto child = platform::Child::Spawn(options);
  EXPECT_TRUE(child.ok()) << child.error().Message();
  if (!child.ok()) std::abort();
  return std::move(*child);
}

// Short waits for the cases that are meant to give up.
NativeCleanupOptions quickOptions() {
  NativeCleanupOptions options = defaultNativeCleanupOptions();
  options.parentExitTimeout = 100ms;
  options.removeTimeout = 300ms;
  options.removeRetryInterval = 20ms;
  return options;
}

class NativeCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    downloads_ = tmp_.Join("Downloads");
    ASSERT_TRUE(std::filesystem::create_directory(downloads_));
    bootstrap_ = downloads_ + "/vexil-rescue-ABC234DEFGHJKMNPQRSTUV.exe";
    writeFile(bootstrap_, "MZ bootstrap");
  }

  // A process id that no longer names a process.
  platform::ProcessId goneProcess() {
    platform::Child gone = mustSpawn({.program = "/bin/true"});
    EXPECT_TRUE(gone.Wait(30s).ok());
    return gone.Pid();
  }

  TempDir tmp_;
  std::string downloads_;
  std::string bootstrap_;
};

TEST_F(NativeCleanupTest, RefusesBeforeTouchingAnything) {
  struct Case {
    std::string name;
    std::string fileName;
    std::int64_t pid;
    std::string want;
  };
  const std::string notBootstrap = "cleanup target is not a Vexil bootstrap executable";
  const std::vector<Case> cases = {
      {"no parent", "vexil-rescue-A.exe", 0, "cleanup parent process id is required"},
      {"negative parent", "vexil-rescue-A.exe", -4, "cleanup parent process id is required"},
      {"installed host", "vexil-host.exe", 1, notBootstrap},
      {"other program", "setup.exe", 1, notBootstrap},
      {"no .exe", "vexil-rescue-A", 1, notBootstrap},
      {"other ending", "vexil-enroll-A.exe.txt", 1, notBootstrap},
      {"prefix not at the start", "x-vexil-rescue-A.exe", 1, notBootstrap},
      {"cleanup copy", "vexil-host-cleanup.exe", 1, notBootstrap},
  };
  for (const auto& c : cases) {
    const std::string path = downloads_ + "/" + c.fileName;
    writeFile(path, "keep");
    // Process 1 never exits: a refusal must come before any wait.
    Error err = runNativeCleanup(path, c.pid, "", defaultNativeCleanupOptions());
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(readFile(path), "keep") << c.name;
  }
}

TEST_F(NativeCleanupTest, BootstrapNames) {
  for (const char* name : {"vexil-rescue-ABC.exe", "VEXIL-Rescue-abc.EXE", "vexil-enroll-00ff.exe",
                           "vexil-rescue-.exe"}) {
    EXPECT_TRUE(isBootstrapName(name)) << name;
  }
  for (const char* name : {"vexil-rescue-abc.ex", "vexil-host.exe", "vexil-rescue", ""}) {
    EXPECT_FALSE(isBootstrapName(name)) << name;
  }
}

TEST_F(NativeCleanupTest, DeletesTheBootstrapOnceItsProcessHasExited) {
  platform::Child parent = mustSpawn({.program = "/bin/sleep", .args = {"60"}});
  auto result = std::async(std::launch::async, [&] {
    return RunNativeCleanup(bootstrap_, parent.Pid(), "");
  });
  // While the parent runs, the file stays.
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(std::filesystem::exists(bootstrap_));

  EXPECT_FALSE(parent.Kill());
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  Error err = result.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(bootstrap_));
}

TEST_F(NativeCleanupTest, ParentAlreadyGoneOrFileAlreadyDeleted) {
  Error err = RunNativeCleanup(bootstrap_, goneProcess(), "");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(bootstrap_));
  // Nothing to delete is success too.
  err = RunNativeCleanup(bootstrap_, goneProcess(), "");
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(NativeCleanupTest, RelativeTargetIsTakenFromTheWorkingDirectory) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(downloads_);
  Error err = RunNativeCleanup("./sub/../vexil-rescue-ABC234DEFGHJKMNPQRSTUV.exe", goneProcess(), "");
  std::filesystem::current_path(old);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(bootstrap_));
}

TEST_F(NativeCleanupTest, ParentThatDoesNotExitInTime) {
  platform::Child parent = mustSpawn({.program = "/bin/sleep", .args = {"60"}});
  Error err = runNativeCleanup(bootstrap_, parent.Pid(), "", quickOptions());
  EXPECT_EQ(err.Message(), "timed out waiting for Vexil bootstrap process to exit");
  EXPECT_TRUE(std::filesystem::exists(bootstrap_));
}

TEST_F(NativeCleanupTest, FileThatCannotBeDeletedInTime) {
  Error err;
  {
    FrozenDir frozen(downloads_);
    if (!frozen.ok()) GTEST_SKIP() << "cannot make a directory read-only here";
    err = runNativeCleanup(bootstrap_, goneProcess(), "", quickOptions());
  }
  EXPECT_EQ(err.Message().rfind("remove Vexil bootstrap executable: remove " + bootstrap_ + ": ", 0),
            0u)
      << err.Message();
  EXPECT_TRUE(std::filesystem::exists(bootstrap_));
}

TEST_F(NativeCleanupTest, HelperPathMustNameThisProcess) {
  const std::string other = tmp_.Join("vexil-host-cleanup.exe");
  writeFile(other, "another file");
  std::vector<std::string> scheduled;
  NativeCleanupOptions options = quickOptions();
  options.scheduleDeleteAtReboot = [&](const std::string& path) {
    scheduled.push_back(path);
    return Error();
  };
  Error err = runNativeCleanup(bootstrap_, goneProcess(), other, options);
  EXPECT_EQ(err.Message(), "cleanup helper path does not name this process");
  EXPECT_FALSE(std::filesystem::exists(bootstrap_)) << "the target is deleted first";
  EXPECT_TRUE(scheduled.empty());
  EXPECT_EQ(readFile(other), "another file");

  // Through the real platform call as well (which on Linux would delete at once).
  writeFile(bootstrap_, "MZ");
  err = RunNativeCleanup(bootstrap_, goneProcess(), other);
  EXPECT_EQ(err.Message(), "cleanup helper path does not name this process");
  EXPECT_EQ(readFile(other), "another file");
}

TEST_F(NativeCleanupTest, OwnHelperCopyIsScheduledForDeletion) {
  // This process "runs from" a helper copy in a temporary directory.
  const std::string copyDir = tmp_.Join("vexil-native-cleanup-1");
  ASSERT_TRUE(std::filesystem::create_directory(copyDir));
  const std::string copy = copyDir + "/vexil-host-cleanup.exe";
  writeFile(copy, "copy");
  NativeCleanupOptions options = defaultNativeCleanupOptions();
  options.executablePath = [&]() -> Result<std::string> { return copy; };

  Error err = runNativeCleanup(bootstrap_, goneProcess(), copyDir + "/./x/../vexil-host-cleanup.exe",
                               options);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(bootstrap_));
  EXPECT_FALSE(std::filesystem::exists(copy)) << "Linux deletes the scheduled file at once";

  // A failing schedule is reported.
  writeFile(bootstrap_, "MZ");
  options.scheduleDeleteAtReboot = [](const std::string&) { return Error::New("access denied"); };
  err = runNativeCleanup(bootstrap_, goneProcess(), copy, options);
  EXPECT_EQ(err.Message(), "schedule native cleanup helper removal: access denied");
}

TEST_F(NativeCleanupTest, WaitForProcess) {
  EXPECT_FALSE(waitForProcess(goneProcess(), 30s));
  platform::Child running = mustSpawn({.program = "/bin/sleep", .args = {"60"}});
  EXPECT_EQ(waitForProcess(running.Pid(), 20ms).Message(),
            "timed out waiting for Vexil bootstrap process to exit");
}

TEST_F(NativeCleanupTest, TemporaryCleanupCopy) {
  EnvOverride tmpdir("TMPDIR", tmp_.Join("t"));
  ASSERT_TRUE(std::filesystem::create_directory(tmp_.Join("t")));
  std::string content(300 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  writeFile(bootstrap_, content);

  auto copy = temporaryCleanupCopy(bootstrap_);
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  const std::filesystem::path copyPath(*copy);
  EXPECT_EQ(copyPath.filename(), "vexil-host-cleanup.exe");
  EXPECT_EQ(copyPath.parent_path().parent_path(), tmp_.Join("t"));
  EXPECT_EQ(copyPath.parent_path().filename().string().rfind("vexil-native-cleanup-", 0), 0u);
  EXPECT_EQ(readFile(*copy), content);
  EXPECT_EQ(modeOf(*copy), 0700u);
  EXPECT_EQ(modeOf(copyPath.parent_path().string()), 0700u);

  // A missing source leaves nothing behind.
  auto missing = temporaryCleanupCopy(downloads_ + "/vexil-rescue-missing.exe");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist));
  EXPECT_EQ(dirEntries(tmp_.Join("t")).size(), 1u);
}

TEST_F(NativeCleanupTest, InstalledHostPath) {
  EXPECT_EQ(installedHostPath(std::nullopt), std::nullopt);
  EXPECT_EQ(installedHostPath(""), std::nullopt);
  EXPECT_EQ(installedHostPath("relative/dir"), std::nullopt);
  EXPECT_EQ(installedHostPath("/data/pd/"), "/data/pd/Vexil/Host/bin/vexil-host");
}

// The helper command line as the spawner receives it.
struct SpawnRecord {
  std::vector<platform::SpawnOptions> spawned;
  std::vector<std::string> copied;
};
SelfDeleteHooks recordingHooks(SpawnRecord& record, std::optional<std::string> installed) {
  SelfDeleteHooks hooks;
  hooks.installedHost = [installed] { return installed; };
  hooks.makeCopy = [&record](const std::string& path) -> Result<std::string> {
    record.copied.push_back(path);
    return std::string("/tmp/vexil-native-cleanup-42/vexil-host-cleanup.exe");
  };
  hooks.spawnDetached = [&record](const platform::SpawnOptions& o) -> Result<platform::ProcessId> {
    record.spawned.push_back(o);
    return platform::ProcessId{999};
  };
  hooks.parentPid = 4321;
  return hooks;
}

// An installed Host under `programData`: the Host root, its "bin" directory and the executable
// (a copy of `source`) with the given modes, or a symbolic link in place of a node.
struct PlantedHost {
  mode_t root = 0700;
  mode_t bin = 0700;
  mode_t exe = 0700;
  bool binIsLink = false;  // "bin" links to a protected directory holding the executable
  bool exeIsLink = false;  // the executable links to a protected copy
};
std::string plantHost(const std::string& programData, const PlantedHost& p, const std::string& source) {
  namespace fs = std::filesystem;
  const std::string root = programData + "/Vexil/Host";
  const std::string bin = root + "/bin";
  fs::create_directories(root);
  const std::string realBin = p.binIsLink ? programData + "/elsewhere" : bin;
  fs::create_directories(realBin);
  if (p.binIsLink) fs::create_directory_symlink(realBin, bin);
  const std::string exe = bin + "/vexil-host";
  const std::string realExe = p.exeIsLink ? realBin + "/real-host" : exe;
  fs::copy_file(source, realExe, fs::copy_options::overwrite_existing);
  if (p.exeIsLink) fs::create_symlink(realExe, exe);
  ::chmod(realExe.c_str(), p.exe);
  ::chmod(realBin.c_str(), p.bin);
  ::chmod(root.c_str(), p.root);
  return exe;
}

TEST_F(NativeCleanupTest, InstalledHostIsTrustedOnlyWhenEveryNodeIsProtected) {
  struct Case {
    std::string name;
    std::optional<PlantedHost> planted;  // nullopt: nothing installed
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"protected", PlantedHost{}, true},
      {"executable readable by others", PlantedHost{.exe = 0755}, false},
      {"executable writable by the group", PlantedHost{.exe = 0720}, false},
      {"bin open to others", PlantedHost{.bin = 0755}, false},
      {"Host root writable by all", PlantedHost{.root = 0777}, false},
      {"executable is a link to a protected file", PlantedHost{.exeIsLink = true}, false},
      {"bin is a link to a protected directory", PlantedHost{.binIsLink = true}, false},
      {"nothing installed", std::nullopt, false},
  };
  InstalledHostChecks checks = defaultInstalledHostChecks();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string programData = tmp_.Join("pd" + std::to_string(i));
    std::filesystem::create_directory(programData);
    const std::string exe = programData + "/Vexil/Host/bin/vexil-host";
    if (c.planted) plantHost(programData, *c.planted, bootstrap_);

    const std::optional<std::string> trusted = trustedInstalledHost(programData, checks);
    EXPECT_EQ(trusted, c.trusted ? std::optional<std::string>(exe) : std::nullopt) << c.name;

    // The helper command line follows: the installed executable, or the temporary copy exactly
    // as when no Host is installed.
    SpawnRecord record;
    SelfDeleteHooks hooks = recordingHooks(record, std::nullopt);
    hooks.installedHost = [&] { return trustedInstalledHost(programData, checks); };
    ASSERT_FALSE(scheduleSelfDelete(bootstrap_, hooks)) << c.name;
    ASSERT_EQ(record.spawned.size(), 1u) << c.name;
    if (c.trusted) {
      EXPECT_EQ(record.spawned[0].program, exe) << c.name;
      EXPECT_TRUE(record.copied.empty()) << c.name;
      EXPECT_EQ(record.spawned[0].args.size(), 5u) << c.name;
    } else {
      EXPECT_EQ(record.spawned[0].program, "/tmp/vexil-native-cleanup-42/vexil-host-cleanup.exe") << c.name;
      EXPECT_EQ(record.copied, std::vector<std::string>{bootstrap_}) << c.name;
      EXPECT_EQ(record.spawned[0].args.size(), 7u) << c.name;
    }
  }
}

TEST_F(NativeCleanupTest, InstalledHostChecksTheHostRootDownToTheExecutableAndTheService) {
  const std::string pd = "/pd";
  const std::string exe = "/pd/Vexil/Host/bin/vexil-host";
  std::vector<std::string> verified;
  std::vector<std::string> images;
  std::string failNode;
  bool failImage = false;
  InstalledHostChecks checks;
  checks.verifyNode = [&](const std::string& path) -> Error {
    verified.push_back(path);
    return path == failNode ? Error::New("acl of " + path + " is not protected from inheritance") : Error();
  };
  checks.verifyServiceImage = [&](const std::string& program) -> Error {
    images.push_back(program);
    return failImage ? Error::New("service VexilHost is not registered") : Error();
  };

  EXPECT_EQ(trustedInstalledHost(pd, checks), exe);
  EXPECT_EQ(verified, (std::vector<std::string>{"/pd/Vexil/Host", "/pd/Vexil/Host/bin", exe}));
  EXPECT_EQ(images, std::vector<std::string>{exe});

  for (const std::string& node : std::vector<std::string>{"/pd/Vexil/Host", "/pd/Vexil/Host/bin", exe}) {
    verified.clear();
    images.clear();
    failNode = node;
    EXPECT_EQ(trustedInstalledHost(pd, checks), std::nullopt) << node;
    EXPECT_EQ(verified.back(), node) << "stops at the first node that fails";
    EXPECT_TRUE(images.empty()) << node;
  }
  failNode.clear();
  failImage = true;
  EXPECT_EQ(trustedInstalledHost(pd, checks), std::nullopt) << "not the service's image";

  EXPECT_EQ(trustedInstalledHost(std::nullopt, checks), std::nullopt);
  EXPECT_EQ(trustedInstalledHost("relative", checks), std::nullopt);
}

TEST_F(NativeCleanupTest, HelperCommandLine) {
  {
    SpawnRecord record;
    ASSERT_FALSE(scheduleSelfDelete(bootstrap_, recordingHooks(record, "/pd/Vexil/Host/bin/vexil-host")));
    EXPECT_TRUE(record.copied.empty()) << "no copy with an installed Host";
    ASSERT_EQ(record.spawned.size(), 1u);
    EXPECT_EQ(record.spawned[0].program, "/pd/Vexil/Host/bin/vexil-host");
    EXPECT_EQ(record.spawned[0].args,
              (std::vector<std::string>{"cleanup", "--target", bootstrap_, "--parent-pid", "4321"}));
  }
  {
    SpawnRecord record;
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(downloads_);
    Error err = scheduleSelfDelete("vexil-rescue-ABC234DEFGHJKMNPQRSTUV.exe",
                                   recordingHooks(record, std::nullopt));
    std::filesystem::current_path(old);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(record.copied, std::vector<std::string>{bootstrap_}) << "made absolute first";
    ASSERT_EQ(record.spawned.size(), 1u);
    const std::string copy = "/tmp/vexil-native-cleanup-42/vexil-host-cleanup.exe";
    EXPECT_EQ(record.spawned[0].program, copy);
    EXPECT_EQ(record.spawned[0].args,
              (std::vector<std::string>{"cleanup", "--target", bootstrap_, "--parent-pid", "4321",
                                        "--cleanup-helper", copy}));
  }
  {
    SpawnRecord record;
    EXPECT_FALSE(scheduleSelfDelete("", recordingHooks(record, std::nullopt)));
    EXPECT_TRUE(record.spawned.empty()) << "an empty path does nothing";
    EXPECT_TRUE(record.copied.empty());
  }
  {
    SpawnRecord record;
    SelfDeleteHooks hooks = recordingHooks(record, std::nullopt);
    hooks.makeCopy = [](const std::string&) -> Result<std::string> { return Error::New("disk full"); };
    EXPECT_EQ(scheduleSelfDelete(bootstrap_, hooks).Message(),
              "prepare native cleanup helper: disk full");
    EXPECT_TRUE(record.spawned.empty());
  }
  {
    SpawnRecord record;
    SelfDeleteHooks hooks = recordingHooks(record, "/pd/Vexil/Host/bin/vexil-host");
    hooks.spawnDetached = [](const platform::SpawnOptions&) -> Result<platform::ProcessId> {
      return Error::New("start /pd/Vexil/Host/bin/vexil-host: permission denied");
    };
    EXPECT_EQ(scheduleSelfDelete(bootstrap_, hooks).Message(),
              "start native customer executable cleanup: start /pd/Vexil/Host/bin/vexil-host: "
              "permission denied");
  }
}

// End to end: a bootstrap process schedules its own deletion and exits; the detached helper (a
// copy of this test binary, or the "installed Host" that is this test binary) waits for it,
// deletes the file and, when it runs from a copy, its copy too.
class SelfDeleteEndToEndTest : public NativeCleanupTest {
 protected:
  // Runs a bootstrap process for `bootstrap_` and waits for the helper's result.
  std::string runBootstrapAndHelper() {
    auto self = platform::ExecutablePath();
    if (!self.ok()) return "no executable path";
    const std::string result = tmp_.Join("result");
    EnvOverride mode(testing::kChildVariable, "bootstrap:" + bootstrap_);
    EnvOverride resultFile(testing::kResultVariable, result);
    auto bootstrap = platform::Child::Spawn({.program = *self});
    if (!bootstrap.ok()) return bootstrap.error().Message();
    auto code = bootstrap->Wait(60s);
    if (!code.ok()) return code.error().Message();
    if (!waitForFile(result)) return "no result from the helper";
    return readFile(result);
  }
};

TEST_F(SelfDeleteEndToEndTest, InstalledHostRunsTheCleanup) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self.ok());
  // The installed Host is a protected copy of this binary.
  const std::string programData = tmp_.Join("ProgramData");
  plantHost(programData, {}, *self);
  EnvOverride pd("ProgramData", programData);
  EnvOverride tmpdir("TMPDIR", tmp_.Join("t"));
  ASSERT_TRUE(std::filesystem::create_directory(tmp_.Join("t")));

  EXPECT_EQ(runBootstrapAndHelper(), "ok");
  EXPECT_FALSE(std::filesystem::exists(bootstrap_));
  EXPECT_TRUE(dirEntries(tmp_.Join("t")).empty()) << "no helper copy was made";
}

TEST_F(SelfDeleteEndToEndTest, PlantedInstalledHostIsNotRun) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self.ok());
  // A file any user could have put there: it would run the cleanup too, but it must not be the
  // program that runs with this process's rights.
  const std::string programData = tmp_.Join("ProgramData");
  plantHost(programData, {.exe = 0755}, *self);
  std::filesystem::remove(bootstrap_);
  std::filesystem::copy_file(*self, bootstrap_);
  EnvOverride pd("ProgramData", programData);
  const std::string temp = tmp_.Join("t");
  ASSERT_TRUE(std::filesystem::create_directory(temp));
  EnvOverride tmpdir("TMPDIR", temp);

  EXPECT_EQ(runBootstrapAndHelper(), "ok");
  EXPECT_FALSE(std::filesystem::exists(bootstrap_));
  const std::vector<std::string> entries = dirEntries(temp);
  ASSERT_EQ(entries.size(), 1u) << "the temporary copy ran the cleanup";
  EXPECT_EQ(entries[0].rfind("vexil-native-cleanup-", 0), 0u) << entries[0];
}

TEST_F(SelfDeleteEndToEndTest, TemporaryCopyRunsTheCleanupAndGoesAway) {
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self.ok());
  // The bootstrap file is a copy of this binary, so its helper copy can run the command.
  std::filesystem::remove(bootstrap_);
  std::filesystem::copy_file(*self, bootstrap_);
  EnvOverride pd("ProgramData", std::nullopt);
  const std::string temp = tmp_.Join("t");
  ASSERT_TRUE(std::filesystem::create_directory(temp));
  EnvOverride tmpdir("TMPDIR", temp);

  EXPECT_EQ(runBootstrapAndHelper(), "ok");
  EXPECT_FALSE(std::filesystem::exists(bootstrap_));
  // The helper's directory stays, empty: its copy was deleted (at once, on Linux).
  const std::vector<std::string> entries = dirEntries(temp);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind("vexil-native-cleanup-", 0), 0u) << entries[0];
  EXPECT_TRUE(dirEntries(temp + "/" + entries[0]).empty());
}

}  // namespace
}  // namespace vexil::lifecycle
