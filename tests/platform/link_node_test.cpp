// Link detection for paths a privileged removal walks, the detached interpreter that finishes a
// removal, and program files that stay startable when they are protected.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/detached_shell.hpp"
#include "platform/file_io.hpp"
#include "platform/link_node.hpp"
#include "platform/protected_node.hpp"
#include "platform/temp_dir.hpp"
#include "support/path_stand_in.hpp"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LinkNodeTest, WhatCountsAsALink) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  fs::create_directory(tmp.Join("dir"));
  std::ofstream(tmp.Join("file")) << "x";
  fs::create_directory_symlink(tmp.Join("dir"), tmp.Join("dirlink"));
  fs::create_symlink(tmp.Join("nowhere"), tmp.Join("dangling"));

  struct Case {
    std::string path;
    std::optional<bool> link;  // nullopt: missing
  };
  const Case cases[] = {
      {tmp.Join("dir"), false},
      {tmp.Join("file"), false},
      {tmp.Join("dirlink"), true},
      {tmp.Join("dangling"), true},
      {tmp.Join("dirlink/"), false},  // a trailing separator looks through the link
      {tmp.Join("missing"), std::nullopt},
      {tmp.Join("missing/below"), std::nullopt},
      {tmp.Join("file/below"), std::nullopt},
  };
  for (const Case& c : cases) {
    auto link = IsLinkNode(c.path);
    if (c.link) {
      ASSERT_TRUE(link.ok()) << c.path << ": " << link.error().Message();
      EXPECT_EQ(*link, *c.link) << c.path;
    } else {
      EXPECT_TRUE(Is(link.error(), ErrNotExist)) << c.path;
    }
  }
}

TEST(DetachedShellTest, RunsTheCommandInItsWorkingDirectoryAndSession) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  fs::create_directory(tmp.Join("work"));
  const std::string out = tmp.Join("out");
  // ps -o sid= would need procps; the session id is field 6 of /proc/self/stat.
  auto pid = SpawnDetachedShell("pwd > \"" + out + ".tmp\"; cut -d' ' -f6 /proc/self/stat >> \"" + out +
                                    ".tmp\"; mv \"" + out + ".tmp\" \"" + out + "\"",
                                tmp.Join("work"));
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  for (int i = 0; i < 6000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(out));
  std::istringstream lines(readFile(out));
  std::string dir;
  std::string session;
  std::getline(lines, dir);
  std::getline(lines, session);
  EXPECT_EQ(dir, tmp.Join("work"));
  EXPECT_NE(session, std::to_string(::getsid(0)));
}

TEST(DetachedShellTest, InAServiceTheShellStartsInAScopeOfItsOwn) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  fs::create_directory(tmp.Join("bin"));
  fs::create_directory(tmp.Join("work"));
  // systemd-run as a stand-in: records its arguments, then runs the command after "--".
  const std::string record = tmp.Join("systemd-run.args");
  vexil::testing::StandInOnPath runner(tmp.Join("bin"), "systemd-run",
                                       "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record +
                                           ".tmp\"\nmv \"" + record + ".tmp\" \"" + record +
                                           "\"\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
  const std::string out = tmp.Join("out");
  {
    vexil::testing::ScopedEnv service("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    auto pid = SpawnDetachedShell("pwd > ran.tmp && mv ran.tmp \"" + out + "\"", tmp.Join("work"));
    ASSERT_TRUE(pid.ok()) << pid.error().Message();
  }
  for (int i = 0; i < 6000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readFile(out), tmp.Join("work") + "\n");
  EXPECT_EQ(readFile(record), "--scope\n--quiet\n--collect\n--\n/bin/sh\n-c\npwd > ran.tmp && mv ran.tmp \"" + out +
                                  "\"\n");

  // Outside a service the stand-in is not used.
  fs::remove(record);
  fs::remove(out);
  ::unsetenv("INVOCATION_ID");
  auto pid = SpawnDetachedShell("pwd > ran.tmp && mv ran.tmp \"" + out + "\"", tmp.Join("work"));
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  for (int i = 0; i < 6000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(record));
}

TEST(DetachedShellTest, MissingWorkingDirectoryIsAStartFailure) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  auto pid = SpawnDetachedShell("true", tmp.Join("missing"));
  // posix_spawn reports the failed chdir of the child as its own failure.
  ASSERT_FALSE(pid.ok());
  EXPECT_TRUE(pid.error().Message().starts_with("start /bin/sh: ")) << pid.error().Message();
}

TEST(ProtectedProgramTest, ProgramFilesKeepTheirOwnersExecuteBit) {
  testing::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  struct Case {
    const char* name;
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {"program", 0755, 0700},
      {"owner-only program", 0700, 0700},
      {"data", 0644, 0600},
      {"group-executable data", 0654, 0600},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.Join(c.name);
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    ASSERT_FALSE(SecureNode(path)) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
    EXPECT_FALSE(VerifyNode(path)) << c.name;
  }
}

}  // namespace
}  // namespace vexil::platform
