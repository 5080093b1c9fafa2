// Removal of the Host installation: the path checks, the request, the scheduling and the helper's
// own checks on real files and processes, and a whole removal by the built vexil-host with a
// private ProgramData and temporary directory.
#include "hostservice/removal.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/executable.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"
#include "platform/temp_dir.hpp"
#include "support/path_stand_in.hpp"
#include "support/run_process.hpp"

namespace vexil::hostservice {
namespace {

namespace fs = std::filesystem;

using platform::ProcessId;

// The test binary started as the scheduling process of a real removal: it schedules the removal
// of $ProgramData/Vexil/Host with the built vexil-host, prints "ok" or the error, and exits, so
// that the helper it started can go on.
constexpr const char* kChildVariable = "VEXIL_REMOVAL_TEST_CHILD";
constexpr const char* kChildTempVariable = "VEXIL_REMOVAL_TEST_TMPDIR";

const bool kChildMode = [] {
  const char* mode = std::getenv(kChildVariable);
  if (mode == nullptr || std::string(mode) != "schedule") return false;
  if (const char* tmp = std::getenv(kChildTempVariable)) ::setenv("TMPDIR", tmp, 1);
  const std::string root = platform::JoinPath({*platform::LookupEnv("ProgramData"), "Vexil", "Host"});
  Error err = scheduleRemoval(VEXIL_HOST_PATH, root, 0);
  std::printf("%s", err ? err.Message().c_str() : "ok");
  std::fflush(stdout);
  std::_Exit(err ? 1 : 0);
}();

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

// The program scheduled where only its copy matters (the built vexil-host is large).
const std::string kSmallProgram = "/bin/true";

// A sleeping child, killed (not reaped) on request, so that it is still there to be opened but
// has exited.
platform::Child sleeper(const std::string& program = "/bin/sleep") {
  auto child = platform::Child::Spawn({.program = program, .args = {"600"}});
  EXPECT_TRUE(child.ok()) << child.error().Message();
  return std::move(*child);
}

void endWithoutReaping(const platform::Child& child) { ASSERT_EQ(::kill(static_cast<pid_t>(child.Pid()), SIGKILL), 0); }

// A private ProgramData with an installed-looking Host root, and a private temporary directory
// for the helper directories.
class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    programData_ = tmp_.Join("ProgramData");
    vexil_ = programData_ + "/Vexil";
    root_ = vexil_ + "/Host";
    temp_ = tmp_.Join("tmp");
    outside_ = tmp_.Join("outside");
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/releases/1.2.3");
    fs::create_directories(temp_);
    fs::create_directories(outside_);
    writeFile(root_ + "/state.json", "{}");
    writeFile(root_ + "/releases/1.2.3/vexil-host", "release");
    writeFile(outside_ + "/keep", "keep");
    writeFile(vexil_ + "/sibling", "sibling");
    // A link inside the tree: removing the tree must not reach what it points at.
    fs::create_directory_symlink(outside_, root_ + "/releases/escape");
    programDataEnv_.emplace("ProgramData", programData_);
    tmpEnv_.emplace("TMPDIR", temp_);
  }

  void TearDown() override {
    // Whatever a test left writable-only-by-owner, the fixture's directory removal can handle.
    tmpEnv_.reset();
    programDataEnv_.reset();
  }

  std::string target(std::string_view hex = "0123456789abcdef0123456789abcdef") const {
    return vexil_ + "/Host.removing-" + std::string(hex);
  }

  void expectRootIntact(const std::string& label) {
    EXPECT_EQ(readFile(root_ + "/state.json"), "{}") << label;
    EXPECT_EQ(readFile(root_ + "/releases/1.2.3/vexil-host"), "release") << label;
  }
  void expectOutsideIntact(const std::string& label) {
    EXPECT_EQ(readFile(outside_ + "/keep"), "keep") << label;
    EXPECT_EQ(readFile(vexil_ + "/sibling"), "sibling") << label;
  }

  platform::testing::TempDir tmp_;
  std::string programData_, vexil_, root_, temp_, outside_;
  std::optional<vexil::testing::ScopedEnv> programDataEnv_;
  std::optional<vexil::testing::ScopedEnv> tmpEnv_;
};

// ---- Path checks.

TEST_F(RemovalTest, HostRootMustBeExactlyProgramDataVexilHost) {
  struct Case {
    std::string root;
    bool accepted;
  };
  const Case cases[] = {
      {root_, true},
      {root_ + "/", true},
      {vexil_ + "/./Host", true},
      {vexil_ + "/bin/../Host", true},
      {vexil_ + "//Host", true},
      {vexil_ + "/host", false},  // Linux names differ in letter case
      {vexil_, false},
      {root_ + "/bin", false},
      {vexil_ + "/Host2", false},
      {programData_ + "/Host", false},
      {tmp_.Join("Vexil/Host"), false},
      {"ProgramData/Vexil/Host", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Error err = validateHostRoot(c.root);
    if (c.accepted) {
      EXPECT_FALSE(err) << c.root << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "refusing unsafe Host removal target " + Quote(c.root)) << c.root;
    }
  }
}

TEST_F(RemovalTest, UnsetProgramDataMeansVarLib) {
  ASSERT_EQ(::unsetenv("ProgramData"), 0);
  EXPECT_FALSE(validateHostRoot("/var/lib/Vexil/Host"));
  EXPECT_TRUE(validateHostRoot(root_));
  ASSERT_EQ(::setenv("ProgramData", "", 1), 0);
  EXPECT_FALSE(validateHostRoot("/var/lib/Vexil/Host"));
}

TEST_F(RemovalTest, RemovalTargetsHaveOneShape) {
  struct Case {
    std::string target;
    bool accepted;
  };
  const Case cases[] = {
      {target(), true},
      {target("0123456789ABCDEF0123456789ABCDEF"), true},
      {target() + "/", true},
      {target("0123456789abcdef0123456789abcde"), false},    // 31 digits
      {target("0123456789abcdef0123456789abcdef0"), false},  // 33 digits
      {target("0123456789abcdef0123456789abcdeg"), false},
      {target(""), false},
      {vexil_ + "/host.removing-" + kHex32, false},
      {vexil_ + "/Host.removal-" + kHex32, false},
      {root_ + "/Host.removing-" + kHex32, false},              // below the root, not beside it
      {programData_ + "/Other/Host.removing-" + kHex32, false},  // outside the Vexil directory
      {tmp_.Join("Host.removing-" + kHex32), false},
      {"/Host.removing-" + kHex32, false},
      {"Vexil/Host.removing-" + kHex32, false},
      {vexil_, false},
      {root_, false},
  };
  for (const Case& c : cases) {
    Error err = validateRemovalTarget(c.target);
    if (c.accepted) {
      EXPECT_FALSE(err) << c.target << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "refusing unrecognized Host removal target") << c.target;
    }
  }
}

TEST_F(RemovalTest, LinksAnywhereOnThePathAreRefused) {
  // A second ProgramData whose parts are links, one case each.
  const std::string real = tmp_.Join("real");
  fs::create_directories(real + "/Vexil/Host");
  fs::create_directories(tmp_.Join("pd-vexil"));
  fs::create_directory_symlink(real + "/Vexil", tmp_.Join("pd-vexil/Vexil"));
  fs::create_directories(tmp_.Join("pd-host/Vexil"));
  fs::create_directory_symlink(real + "/Vexil/Host", tmp_.Join("pd-host/Vexil/Host"));
  fs::create_directory_symlink(real, tmp_.Join("pd-link"));

  const std::string crosses = "Host cleanup path crosses a reparse point";
  for (const std::string& pd : {tmp_.Join("pd-vexil"), tmp_.Join("pd-host"), tmp_.Join("pd-link")}) {
    vexil::testing::ScopedEnv env("ProgramData", pd);
    const std::string root = pd + "/Vexil/Host";
    EXPECT_EQ(rejectRemovalLinks(root).Message(), crosses) << pd;
    EXPECT_EQ(rejectRemovalLinks(root + "/missing/below").Message(), crosses) << pd;
    // A target lies beside the root: only a link above the root is on its path.
    const bool targetCrosses = pd != tmp_.Join("pd-host");
    EXPECT_EQ(validateRemovalTarget(pd + "/Vexil/Host.removing-" + kHex32).Message(), targetCrosses ? crosses : "")
        << pd;
    bool spawned = false;
    ScheduleOptions options = defaultScheduleOptions();
    options.spawn = [&](const std::string&, const std::string&) -> Result<ProcessId> {
      spawned = true;
      return ProcessId{1};
    };
    EXPECT_EQ(scheduleRemoval(kSmallProgram, root, 0, options).Message(), crosses) << pd;
    EXPECT_FALSE(spawned) << pd;
  }
  EXPECT_TRUE(entries(temp_).empty());
  EXPECT_TRUE(fs::exists(real + "/Vexil/Host"));

  // Missing elements are skipped; a path without links passes.
  EXPECT_FALSE(rejectRemovalLinks(root_ + "/missing/below"));
  EXPECT_FALSE(rejectRemovalLinks(root_));
}

TEST(CleanupCommandTest, PosixCommandHasTheInterpreterShape) {
  auto command = posixCleanupCommand("/tmp/x/vexil-host-removal-123");
  ASSERT_TRUE(command.ok()) << command.error().Message();
  const std::string dir = "/tmp/x/vexil-host-removal-123";
  const std::string helper = dir + "/vexil-host-cleanup";
  EXPECT_EQ(*command, "\"" + helper + "\" cleanup-host; /bin/rm -f -- \"" + dir + "/request.json\" \"" + dir +
                          "/ready\" \"" + helper + "\"; cd \"/tmp/x\"; /bin/rmdir -- \"" + dir + "\"");
  EXPECT_EQ(*posixCleanupCommand("/vexil-host-removal-1"),
            "\"/vexil-host-removal-1/vexil-host-cleanup\" cleanup-host; /bin/rm -f -- "
            "\"/vexil-host-removal-1/request.json\" \"/vexil-host-removal-1/ready\" "
            "\"/vexil-host-removal-1/vexil-host-cleanup\"; cd \"/\"; /bin/rmdir -- \"/vexil-host-removal-1\"");
}

TEST(CleanupCommandTest, WindowsCommandIsTheCmdText) {
  const std::string dir = "C:\\Windows\\Temp\\vexil-host-removal-42";
  auto command = windowsCleanupCommand(dir);
  ASSERT_TRUE(command.ok()) << command.error().Message();
  // The helper's name on Linux carries no ".exe"; the Windows build's does.
  const std::string helper = dir + "\\vexil-host-cleanup" + std::string(platform::kExecutableSuffix);
  EXPECT_EQ(*command, "start \"\" /b /wait \"" + helper + "\" cleanup-host & del /f /q \"" + dir +
                          "\\request.json\" \"" + dir + "\\ready\" \"" + helper + "\" & cd /d \"C:\\Windows\\Temp\" & rd \"" +
                          dir + "\"");
  auto top = windowsCleanupCommand("D:\\vexil-host-removal-1");
  ASSERT_TRUE(top.ok());
  EXPECT_NE(top->find("cd /d \"D:\\\" & rd \"D:\\vexil-host-removal-1\""), std::string::npos) << *top;
}

TEST(CleanupCommandTest, DirectoriesWithShellSyntaxOrAnotherShapeAreRefused) {
  const std::string syntax = "cleanup directory must be a local path without shell syntax";
  const std::string invalid = "invalid generated cleanup directory";
  struct Case {
    std::string dir;
    std::string windows;  // expected error, "" for accepted
    std::string posix;
  };
  const std::vector<Case> cases = {
      {"C:\\T\\vexil-host-removal-a&b", syntax, syntax},
      {"C:\\T\\vexil-host-removal-%TEMP%", syntax, syntax},
      {"C:\\T\\vexil-host-removal-a!b", syntax, syntax},
      {"C:\\T\\vexil-host-removal-a\"b", syntax, syntax},
      {"C:\\T\\vexil-host-removal-a:b", syntax, syntax},
      {"C:\\T\\vexil-host-removal-a|b", syntax, syntax},
      {"C:\\T\\vexil-host-removal-a<b", syntax, syntax},
      {"C:\\T\\vexil-host-removal-a>b", syntax, syntax},
      {"C:\\T\\vexil-host-removal-a^b", syntax, syntax},
      {"C:\\T\\vexil-host-removal-a\rb", syntax, syntax},
      {"C:\\T\\vexil-host-removal-a\nb", syntax, syntax},
      {"\\\\server\\share\\vexil-host-removal-1", syntax, syntax},
      {"C:relative\\vexil-host-removal-1", invalid, syntax},
      {"C:\\T\\other-1", invalid, syntax},
      {"/tmp/vexil-host-removal-a&b", syntax, syntax},
      {"/tmp/vexil-host-removal-%x", syntax, syntax},
      // What sh still reads inside double quotes.
      {"/tmp/vexil-host-removal-$HOME", syntax, syntax},
      {"/tmp/vexil-host-removal-`id`", syntax, syntax},
      {"/tmp/vexil-host-removal-a\\b", syntax, syntax},
      {"/tmp/vexil-host-removal-1", syntax, ""},
      {"relative/vexil-host-removal-1", syntax, invalid},
      {"/tmp/other-1", syntax, invalid},
      {"/tmp/vexil-host-removal-1/", syntax, invalid},
  };
  for (const Case& c : cases) {
    auto windows = windowsCleanupCommand(c.dir);
    EXPECT_EQ(windows.ok() ? "" : windows.error().Message(), c.windows) << "windows: " << c.dir;
    auto posix = posixCleanupCommand(c.dir);
    EXPECT_EQ(posix.ok() ? "" : posix.error().Message(), c.posix) << "posix: " << c.dir;
  }
}

// ---- The request.

TEST(RemovalRequestTest, CompactJsonWithTheFileTimeSplit) {
  RemovalRequest request{"/pd/Vexil/Host.removing-" + kHex32, {{12, 0x0123456789ABCDEFULL}, {4294967295U, 7}}};
  auto text = encodeRemovalRequest(request);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"target\":\"/pd/Vexil/Host.removing-" + kHex32 +
                       "\",\"processes\":[{\"pid\":12,\"created\":{\"LowDateTime\":2309737967,\"HighDateTime\":"
                       "19088743}},{\"pid\":4294967295,\"created\":{\"LowDateTime\":7,\"HighDateTime\":0}}]}");
  auto back = decodeRemovalRequest(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->target, request.target);
  ASSERT_EQ(back->processes.size(), 2u);
  EXPECT_EQ(back->processes[0].pid, 12u);
  EXPECT_EQ(back->processes[0].created, 0x0123456789ABCDEFULL);
  EXPECT_EQ(back->processes[1].created, 7u);

  EXPECT_FALSE(decodeRemovalRequest("{\"processes\":[{\"pid\":-1}]}").ok());
  EXPECT_FALSE(decodeRemovalRequest("not json").ok());
}

// ---- The helper's checks (RunNativeHostCleanup), in this process.

class NativeHostCleanupTest : public RemovalTest {
 protected:
  void SetUp() override {
    RemovalTest::SetUp();
    auto dir = platform::MakeTempDir(kRemovalDirPrefix);
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    ASSERT_FALSE(platform::SecureNode(dir_));
    fs::create_directories(target() + "/bin");
    writeFile(target() + "/bin/vexil-host", "old");
    fs::create_directory_symlink(outside_, target() + "/escape");
  }

  void writeRequest(const std::string& targetPath, const std::vector<RemovalProcess>& processes) {
    auto text = encodeRemovalRequest(RemovalRequest{targetPath, processes});
    ASSERT_TRUE(text.ok());
    writeFile(dir_ + "/request.json", *text);
  }

  CleanupOptions options(const std::string& name) const {
    CleanupOptions o = defaultCleanupOptions();
    const std::string self = dir_ + "/" + name;
    o.executablePath = [self]() -> Result<std::string> { return self; };
    o.removeRetry = std::chrono::milliseconds(1);
    return o;
  }

  RemovalProcess self() const {
    auto id = platform::CurrentProcessIdentity();
    EXPECT_TRUE(id.ok());
    return RemovalProcess{static_cast<std::uint32_t>(id->pid), id->created};
  }

  std::string dir_;
};

TEST_F(NativeHostCleanupTest, RefusalsLeaveTheTargetAndCreateNoMarker) {
  const RemovalProcess me = self();
  RemovalProcess changed = me;
  changed.created += 1;
  struct Case {
    const char* name;
    std::string helper;
    std::string target;
    std::vector<RemovalProcess> processes;
    std::string error;
  };
  const std::string helper = cleanupHelperName();
  const std::vector<Case> cases = {
      {"running as the Host itself", "vexil-host", target(), {me}, "cleanup must run from its private helper"},
      {"another letter case", "Vexil-Host-Cleanup", target(), {me}, "cleanup must run from its private helper"},
      {"the Windows name on Linux", "vexil-host-cleanup.exe", target(), {me},
       "cleanup must run from its private helper"},
      {"31 hex digits", helper, target("0123456789abcdef0123456789abcde"), {me},
       "refusing unrecognized Host removal target"},
      {"outside the Vexil directory", helper, tmp_.Join("Host.removing-" + kHex32), {me},
       "refusing unrecognized Host removal target"},
      {"the Host root itself", helper, root_, {me}, "refusing unrecognized Host removal target"},
      {"no processes", helper, target(), {}, "invalid retiring Host processes"},
      {"three processes", helper, target(), {me, me, me}, "invalid retiring Host processes"},
      {"identity changed", helper, target(), {me, changed}, "retiring Host process identity changed"},
  };
  for (const Case& c : cases) {
    writeRequest(c.target, c.processes);
    Error err = runNativeHostCleanup(options(c.helper));
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(dir_ + "/ready")) << c.name;
    EXPECT_EQ(readFile(target() + "/bin/vexil-host"), "old") << c.name;
  }
}

TEST_F(NativeHostCleanupTest, HelperDirectoryMustBeProtected) {
  writeRequest(target(), {self()});
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Error err = runNativeHostCleanup(options(cleanupHelperName()));
  EXPECT_EQ(err.Message(), "acl of " + dir_ + " grants access to group or others");
  EXPECT_FALSE(fs::exists(dir_ + "/ready"));
}

TEST_F(NativeHostCleanupTest, GoneProcessCannotBeBoundToItsIdentity) {
  platform::Child child = sleeper();
  auto created = platform::ProcessCreationTime(child.Pid());
  ASSERT_TRUE(created.ok());
  ASSERT_FALSE(child.Kill());
  ASSERT_TRUE(child.Wait(std::chrono::seconds(30)).ok());
  writeRequest(target(), {self(), {static_cast<std::uint32_t>(child.Pid()), *created}});
  Error err = runNativeHostCleanup(options(cleanupHelperName()));
  EXPECT_TRUE(err.Message().starts_with("open retiring Host: ")) << err.Message();
  EXPECT_TRUE(Is(err, platform::ErrNoSuchProcess)) << err.Message();
}

TEST_F(NativeHostCleanupTest, ProcessesThatDoNotEndInTime) {
  platform::Child child = sleeper();
  auto created = platform::ProcessCreationTime(child.Pid());
  ASSERT_TRUE(created.ok());
  writeRequest(target(), {{static_cast<std::uint32_t>(child.Pid()), *created}});
  CleanupOptions o = options(cleanupHelperName());
  o.exitTimeout = std::chrono::milliseconds(0);
  EXPECT_EQ(runNativeHostCleanup(o).Message(), "retiring Host processes did not exit within one minute");
  EXPECT_TRUE(fs::exists(dir_ + "/ready"));
  EXPECT_EQ(readFile(target() + "/bin/vexil-host"), "old");
}

TEST_F(NativeHostCleanupTest, RemovesTheTargetOnceTheProcessesHaveEnded) {
  platform::Child first = sleeper();
  platform::Child second = sleeper();
  std::vector<RemovalProcess> processes;
  for (const platform::Child* c : {&first, &second}) {
    auto created = platform::ProcessCreationTime(c->Pid());
    ASSERT_TRUE(created.ok());
    processes.push_back({static_cast<std::uint32_t>(c->Pid()), *created});
  }
  writeRequest(target(), processes);
  // Ended, not yet reaped: the ids still name them.
  endWithoutReaping(first);
  endWithoutReaping(second);
  Error err = runNativeHostCleanup(options(cleanupHelperName()));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::exists(dir_ + "/ready"));
  EXPECT_FALSE(fs::exists(target()));
  expectOutsideIntact("after the removal");
  expectRootIntact("after the removal");
}

// ---- Scheduling, with the interpreter replaced.

struct SpawnRecord {
  int calls = 0;
  std::string command;
  std::string dir;
};

TEST_F(RemovalTest, MissingRootStartsNothing) {
  fs::remove_all(root_);
  SpawnRecord record;
  ScheduleOptions options = defaultScheduleOptions();
  options.spawn = [&](const std::string&, const std::string&) -> Result<ProcessId> {
    ++record.calls;
    return ProcessId{1};
  };
  EXPECT_FALSE(scheduleRemoval(kSmallProgram, root_, 0, options));
  EXPECT_FALSE(scheduleRemoval(kSmallProgram, root_, 0, options));
  EXPECT_EQ(record.calls, 0);
  EXPECT_TRUE(entries(temp_).empty());
  EXPECT_EQ(entries(vexil_), std::vector<std::string>{"sibling"});
}

TEST_F(RemovalTest, FailuresBeforeTheHelperRunsLeaveNothingBehind) {
  platform::Child gone = sleeper();
  const ProcessId gonePid = gone.Pid();
  ASSERT_FALSE(gone.Kill());
  ASSERT_TRUE(gone.Wait(std::chrono::seconds(30)).ok());

  struct Case {
    const char* name;
    std::string executable;
    ProcessId supervisor;
    bool spawnFails;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"unsafe root is refused first", kSmallProgram, 0, false, ""},
      {"a supervisor that is not the installed Host", kSmallProgram, platform::CurrentProcessId(), false,
       "revoked worker parent is not the installed Host supervisor"},
      {"a supervisor that is gone", kSmallProgram, gonePid, false, "open Host supervisor: "},
      {"an executable that cannot be read", tmp_.Join("missing"), 0, false, "copy cleanup helper: "},
      {"the interpreter does not start", kSmallProgram, 0, true, "start native Host cleanup: no shell here"},
  };
  for (const Case& c : cases) {
    SpawnRecord record;
    ScheduleOptions options = defaultScheduleOptions();
    options.spawn = [&](const std::string&, const std::string&) -> Result<ProcessId> {
      ++record.calls;
      if (c.spawnFails) return Error::New("no shell here");
      return ProcessId{1};
    };
    const bool unsafe = c.error.empty();
    Error err = scheduleRemoval(c.executable, unsafe ? vexil_ : root_, c.supervisor, options);
    if (unsafe) {
      EXPECT_EQ(err.Message(), "refusing unsafe Host removal target " + Quote(vexil_)) << c.name;
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << c.name << ": " << err.Message();
    }
    EXPECT_EQ(record.calls, c.spawnFails ? 1 : 0) << c.name;
    EXPECT_TRUE(entries(temp_).empty()) << c.name;
    expectRootIntact(c.name);
  }
}

TEST_F(RemovalTest, HelperThatNeverReportsReadyLeavesTheRootInPlace) {
  SpawnRecord record;
  ScheduleOptions options = defaultScheduleOptions();
  options.spawn = [&](const std::string& command, const std::string& dir) -> Result<ProcessId> {
    ++record.calls;
    record.command = command;
    record.dir = dir;
    return ProcessId{1};
  };
  options.readyTimeout = std::chrono::milliseconds(0);
  EXPECT_EQ(scheduleRemoval(kSmallProgram, root_, 0, options).Message(), "native Host cleanup did not become ready");
  expectRootIntact("not ready");

  // The directory now belongs to the helper: the copy, the request, nothing else.
  ASSERT_EQ(record.calls, 1);
  ASSERT_EQ(entries(temp_).size(), 1u);
  EXPECT_EQ(record.dir, temp_ + "/" + entries(temp_)[0]);
  EXPECT_TRUE(entries(temp_)[0].starts_with("vexil-host-removal-"));
  EXPECT_EQ(record.command, *cleanupCommand(record.dir));
  EXPECT_EQ(entries(record.dir), (std::vector<std::string>{"request.json", "vexil-host-cleanup"}));
  EXPECT_FALSE(platform::VerifyNode(record.dir));
  EXPECT_EQ(readFile(record.dir + "/vexil-host-cleanup"), readFile(kSmallProgram));
  struct stat st {};
  ASSERT_EQ(::stat((record.dir + "/vexil-host-cleanup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((record.dir + "/request.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto self = platform::CurrentProcessIdentity();
  ASSERT_TRUE(self.ok());
  const std::string request = readFile(record.dir + "/request.json");
  const std::regex shape("\\{\"target\":\"" + vexil_ +
                         "/Host\\.removing-[0-9a-f]{32}\",\"processes\":\\[\\{\"pid\":" + std::to_string(self->pid) +
                         ",\"created\":\\{\"LowDateTime\":[0-9]+,\"HighDateTime\":[0-9]+\\}\\}\\]\\}");
  EXPECT_TRUE(std::regex_match(request, shape)) << request;
  auto decoded = decodeRemovalRequest(request);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->processes[0].created, self->created);
  EXPECT_FALSE(validateRemovalTarget(decoded->target));
}

TEST_F(RemovalTest, ReadyHelperGetsTheRootMovedAndTheSupervisorRecorded) {
  // The supervisor: a process whose image is the installed executable.
  ASSERT_TRUE(fs::copy_file("/bin/sleep", root_ + "/bin/vexil-host"));
  platform::Child supervisor = sleeper(root_ + "/bin/vexil-host");
  auto supervisorCreated = platform::ProcessCreationTime(supervisor.Pid());
  ASSERT_TRUE(supervisorCreated.ok());

  std::string dir;
  ScheduleOptions options = defaultScheduleOptions();
  options.spawn = [&](const std::string&, const std::string& helperDir) -> Result<ProcessId> {
    dir = helperDir;
    writeFile(helperDir + "/ready", "");  // what the helper does once its checks passed
    return ProcessId{1};
  };
  Error err = scheduleRemoval(kSmallProgram, root_, supervisor.Pid(), options);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(root_));

  auto request = decodeRemovalRequest(readFile(dir + "/request.json"));
  ASSERT_TRUE(request.ok());
  ASSERT_EQ(request->processes.size(), 2u);
  EXPECT_EQ(request->processes[0].pid, static_cast<std::uint32_t>(platform::CurrentProcessId()));
  EXPECT_EQ(request->processes[1].pid, static_cast<std::uint32_t>(supervisor.Pid()));
  EXPECT_EQ(request->processes[1].created, *supervisorCreated);
  EXPECT_EQ(readFile(request->target + "/state.json"), "{}");
  EXPECT_EQ(entries(vexil_), (std::vector<std::string>{fs::path(request->target).filename().string(), "sibling"}));

  // A second scheduling finds nothing to remove.
  EXPECT_FALSE(scheduleRemoval(kSmallProgram, root_, supervisor.Pid(), options));
}

// ---- Removing the tree.

TEST_F(RemovalTest, RemoveHostTreeStaysInsideTheTarget) {
  fs::rename(root_, target());
  EXPECT_FALSE(removeHostTree(target()));
  EXPECT_FALSE(fs::exists(target()));
  expectOutsideIntact("after removal");
  EXPECT_FALSE(removeHostTree(target())) << "nothing there";
  EXPECT_EQ(removeHostTree(root_).Message(), "refusing unrecognized Host removal target");

  // No Vexil directory at all: nothing to remove.
  fs::remove_all(vexil_);
  EXPECT_FALSE(removeHostTree(target()));
}

// ---- Retiring the service, with a service manager stand-in.

class FakeService : public platform::Service {
 public:
  FakeService(platform::ServiceConfig config, Error deleteResult, int* deletes)
      : config_(std::move(config)), deleteResult_(std::move(deleteResult)), deletes_(deletes) {}
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
  Result<platform::ServiceState> Query() override { return platform::ServiceState::kRunning; }
  Result<platform::ServiceConfig> QueryConfig() override { return config_; }
  Error ChangeConfig(const platform::ServiceDefinition&) override { return {}; }
  Error SetRecovery(const platform::ServiceRecovery&) override { return {}; }
  Error SetNonCrashRecovery() override { return {}; }
  Error Delete() override {
    ++*deletes_;
    return deleteResult_;
  }

 private:
  platform::ServiceConfig config_;
  Error deleteResult_;
  int* deletes_;
};

class FakeManager : public platform::ServiceManager {
 public:
  Error openResult;
  std::string commandLine;
  Error deleteResult;
  int deletes = 0;
  std::string opened;

  Result<std::unique_ptr<platform::Service>> Open(const std::string& name) override {
    opened = name;
    if (openResult) return openResult;
    return std::unique_ptr<platform::Service>(
        std::make_unique<FakeService>(platform::ServiceConfig{commandLine, "Vexil Host", ""}, deleteResult, &deletes));
  }
  Result<std::unique_ptr<platform::Service>> Create(const platform::ServiceDefinition&) override {
    return Error::New("not here");
  }
};

TEST_F(RemovalTest, RetireDeletesOnlyTheInstalledServiceImage) {
  const std::string exe = root_ + "/bin/vexil-host";
  const std::string unexpected = "refusing to remove an unexpected Host service image";
  const Error other = Error::New("access denied");
  struct Case {
    const char* name;
    Error openResult;
    std::string commandLine;
    Error deleteResult;
    int deletes;
    std::string error;
  };
  const Case cases[] = {
      {"install form", {}, exe + " service", {}, 1, ""},
      {"repair form", {}, "\"" + exe + "\" service", {}, 1, ""},
      {"uncleaned path", {}, vexil_ + "/./Host/bin/vexil-host service", {}, 1, ""},
      {"already marked when deleted", {}, exe + " service", platform::ErrServiceMarkedForDelete, 1, ""},
      {"not installed", platform::ErrServiceDoesNotExist, "", {}, 0, ""},
      {"marked for deletion", Errorf("open: %w", platform::ErrServiceMarkedForDelete), "", {}, 0, ""},
      {"open fails", other, "", {}, 0, "access denied"},
      {"extra arguments", {}, exe + " service --debug", {}, 0, unexpected},
      {"no argument", {}, exe, {}, 0, unexpected},
      {"another word", {}, exe + " run", {}, 0, unexpected},
      {"another program", {}, "/usr/bin/vexil-host service", {}, 0, unexpected},
      {"a release, not the installed copy", {}, root_ + "/releases/1.2.3/vexil-host service", {}, 0, unexpected},
      {"letter case differs", {}, vexil_ + "/host/bin/vexil-host service", {}, 0, unexpected},
      {"relative program", {}, "bin/vexil-host service", {}, 0, unexpected},
      {"unsplittable", {}, "\"" + exe + " service", {}, 0, unexpected},
      {"empty", {}, "", {}, 0, unexpected},
      {"delete fails", {}, exe + " service", other, 1, "delete Vexil Host service: access denied"},
  };
  for (const Case& c : cases) {
    FakeManager manager;
    manager.openResult = c.openResult;
    manager.commandLine = c.commandLine;
    manager.deleteResult = c.deleteResult;
    Error err = retireHostService(manager, root_, "VexilHost");
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_EQ(manager.deletes, c.deletes) << c.name;
    EXPECT_EQ(manager.opened, "VexilHost") << c.name;
  }

  FakeManager manager;
  manager.commandLine = exe + " service";
  EXPECT_EQ(retireHostService(manager, vexil_, "VexilHost").Message(),
            "refusing unsafe Host removal target " + Quote(vexil_));
  EXPECT_EQ(manager.opened, "");
}

// ---- A whole removal by the built vexil-host.

TEST_F(RemovalTest, EndToEndTheHelperRemovesTheRootAndItself) {
  const std::string self = *platform::ExecutablePath();
  vexil::testing::ScopedEnv child(kChildVariable, "schedule");
  vexil::testing::ScopedEnv childTemp(kChildTempVariable, temp_);
  vexil::testing::ProcessResult scheduled = vexil::testing::RunProcess(self, {});
  ASSERT_EQ(scheduled.exitCode, 0) << scheduled.out << scheduled.err;
  EXPECT_EQ(scheduled.out, "ok");

  // The root was moved before the scheduling process ended.
  EXPECT_FALSE(fs::exists(root_));

  // The helper waited for that process, removed the moved tree, and the interpreter removed the
  // helper and its directory. Wait for that outcome (bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((entries(vexil_) != std::vector<std::string>{"sibling"} || !entries(temp_).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(entries(vexil_), std::vector<std::string>{"sibling"});
  EXPECT_TRUE(entries(temp_).empty());
  expectOutsideIntact("after the removal");
}

}  // namespace
}  // namespace vexil::hostservice
