// OpenSSH's sftp client against the engine, run as `sftp -D <stdio server> <root>` (no ssh).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vexil::sftp::testing {
namespace {

// Runs a program as the unprivileged user (uid and gid 65534).
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// `server` is the stdio server to run (default: the one in the build tree).
ProcessOutput runSftp(const std::string& root, const std::string& batch, bool unprivileged = false,
                      const std::string& server = SFTP_STDIO_SERVER) {
  std::vector<std::string> argv;
  if (unprivileged) argv = kAsNobody;
  argv.insert(argv.end(), {"sftp", "-q", "-b", "-", "-D", server + " " + root});
  return RunProgram(argv, batch, std::chrono::seconds(300));
}

mode_t modeOf(const std::string& path) {
  struct stat s {};
  if (lstat(path.c_str(), &s) != 0) return 0;
  return s.st_mode;
}

TEST(OpenSshSftp, LargeFileRoundTripIsByteExact) {
  TempDir local, remote;
  const std::string data = RandomBytes(64 * 1024 * 1024 + 12345);
  WriteFile(local.File("big"), data);
  ProcessOutput r = runSftp(remote.Path(), "put " + local.File("big") + " big\nget big " + local.File("back") + "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(ReadFile(remote.File("big")) == data) << "uploaded file differs";
  EXPECT_TRUE(ReadFile(local.File("back")) == data) << "downloaded file differs";
}

TEST(OpenSshSftp, ResumedTransfersCompleteTheFile) {
  TempDir local, remote;
  const std::string data = RandomBytes(3 * 1024 * 1024 + 7);
  WriteFile(remote.File("down"), data);
  WriteFile(local.File("down"), data.substr(0, 1000000));
  WriteFile(local.File("up"), data);
  WriteFile(remote.File("up"), data.substr(0, 777777));
  ProcessOutput r = runSftp(remote.Path(), "reget down " + local.File("down") + "\nreput " + local.File("up") + " up\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(ReadFile(local.File("down")) == data);
  EXPECT_TRUE(ReadFile(remote.File("up")) == data);
}

TEST(OpenSshSftp, DirectoriesLinksRenamesAndModes) {
  TempDir local, remote;
  WriteFile(local.File("a"), "first");
  WriteFile(remote.File("existing"), "old content");
  const std::string batch =
      "mkdir sub\n"
      "put " + local.File("a") + " sub/a\n"
      "chmod 640 sub/a\n"
      "ls -l sub\n"
      "ln -s sub/a link\n"
      "ln existing hard\n"
      "rename sub/a existing\n"
      "mkdir gone\n"
      "rmdir gone\n"
      "put " + local.File("a") + " removed\n"
      "rm removed\n"
      "df\n"
      "pwd\n"
      "cd sub\n"
      "pwd\n";
  ProcessOutput r = runSftp(remote.Path(), batch);
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  // ls -l: mode, owner, size and name in the usual columns.
  EXPECT_NE(r.out.find("-rw-r-----"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" root "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 5 "), std::string::npos) << r.out;
  // df prints the statvfs figures under its header.
  EXPECT_NE(r.out.find("Avail"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Remote working directory: " + remote.Path() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Remote working directory: " + remote.Path() + "/sub\n"), std::string::npos) << r.out;
  // The link points at the target the client named (OpenSSH sends target first).
  EXPECT_EQ(std::filesystem::read_symlink(remote.File("link")).string(), "sub/a");
  // rename onto an existing file replaces it (posix-rename); the hard link keeps the old data.
  EXPECT_EQ(ReadFile(remote.File("existing")), "first");
  EXPECT_EQ(ReadFile(remote.File("hard")), "old content");
  EXPECT_FALSE(std::filesystem::exists(remote.File("sub/a")));
  EXPECT_FALSE(std::filesystem::exists(remote.File("gone")));
  EXPECT_FALSE(std::filesystem::exists(remote.File("removed")));
  EXPECT_EQ(modeOf(remote.File("existing")) & 07777, 0640u);
}

TEST(OpenSshSftp, ErrorsArriveAsStatusCodes) {
  TempDir remote;
  ProcessOutput r = runSftp(remote.Path(), "-rm missing\n-rmdir missing\n-ls missing\n-chmod 600 missing\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  // Creating a directory where a file exists fails with a failure status, not success.
  WriteFile(remote.File("x"), "x");
  r = runSftp(remote.Path(), "-mkdir x\n");
  EXPECT_NE(r.err.find("Failure"), std::string::npos) << r.err;
}

TEST(OpenSshSftp, PermissionDeniedForAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // The build tree may lie where the unprivileged user cannot go (a clone in root's home, mode
  // 0700): it runs a copy of the server from a temporary directory that only root can change.
  TempDir tools;
  chmod(tools.Path().c_str(), 0755);
  const std::string server = tools.File("sftp_stdio_server");
  std::error_code ec;
  std::filesystem::copy_file(SFTP_STDIO_SERVER, server, ec);
  ASSERT_FALSE(ec) << ec.message();
  chmod(server.c_str(), 0755);
  std::vector<std::string> probe = kAsNobody;
  probe.insert(probe.end(), {"test", "-x", server});
  if (RunProgram(probe).exitCode != 0) {
    GTEST_SKIP() << "the unprivileged user cannot reach the temporary directory " << tools.Path()
                 << " (TMPDIR inside a private directory?): no place to run the server from";
  }
  TempDir secret;  // mode 0700, owned by root
  WriteFile(secret.File("file"), "secret", 0600);
  chmod(secret.Path().c_str(), 0700);
  TempDir open;
  chmod(open.Path().c_str(), 0755);
  ProcessOutput r = runSftp(open.Path(),
                            "-rm " + secret.File("file") + "\n-ls " + secret.Path() + "\n-mkdir newdir\n", true,
                            server);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(secret.File("file")), "secret");
  EXPECT_FALSE(std::filesystem::exists(open.File("newdir")));
}

}  // namespace
}  // namespace vexil::sftp::testing
