#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "platform/file_io.hpp"
#include "platform/temp_dir.hpp"

namespace vexil::platform {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(FileIoTest, ExclusiveCreateWriteSyncAndReplace) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.Join("state.json");
  const std::string tmp = dir.Join("state.json.tmp");
  std::ofstream(target) << "old";

  auto file = File::CreateExclusive(tmp, 0600);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_EQ(modeOf(tmp), 0600u);
  EXPECT_FALSE(file->WriteAll(AsBytes(std::string_view("new content"))));
  EXPECT_FALSE(file->Sync());
  EXPECT_FALSE(file->Close());
  EXPECT_FALSE(file->Close()) << "a second close does nothing";
  EXPECT_TRUE(file->WriteAll(AsBytes(std::string_view("x")))) << "closed files refuse writes";

  EXPECT_FALSE(RenameOver(tmp, target));
  EXPECT_EQ(readFile(target), "new content");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_FALSE(SyncDir(dir.path()));
}

TEST(FileIoTest, ExclusiveCreateRefusesAnythingInTheWay) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string existing = dir.Join("existing");
  std::ofstream(existing) << "keep";
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), link.c_str()), 0);

  for (const std::string& path : {existing, link}) {
    auto file = File::CreateExclusive(path, 0600);
    ASSERT_FALSE(file.ok()) << path;
    EXPECT_EQ(file.error().Message(), "open " + path + ": file exists");
  }
  EXPECT_EQ(readFile(existing), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("elsewhere"))) << "the link was not followed";
}

TEST(FileIoTest, MissingFilesCarryErrNotExist) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string missing = dir.Join("missing");
  auto read = ReadWholeFile(missing, 100);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(Is(read.error(), ErrNotExist));
  EXPECT_EQ(read.error().Message(), "open " + missing + ": no such file or directory");

  Error removed = RemoveFile(missing);
  EXPECT_TRUE(Is(removed, ErrNotExist));
  EXPECT_EQ(removed.Message(), "remove " + missing + ": no such file or directory");

  // Other failures do not claim the file is missing.
  const std::string sub = dir.Join("sub");
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  std::ofstream(sub + "/x") << "x";
  Error busy = RemoveEmptyDir(sub);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(Is(busy, ErrNotExist));
  EXPECT_TRUE(std::filesystem::exists(sub + "/x"));
  EXPECT_TRUE(Is(RenameOver(missing, dir.Join("y")), ErrNotExist));
}

TEST(FileIoTest, ReadWholeFileIsCapped) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("data");
  std::ofstream(path) << std::string(100, 'a');
  auto exact = ReadWholeFile(path, 100);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 100u);
  auto tooBig = ReadWholeFile(path, 99);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().Message(), "read " + path + ": file is larger than 99 bytes");
}

TEST(FileIoTest, MakeDirsCreatesMissingParents) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const mode_t old = ::umask(022);
  const std::string deep = dir.Join("a/b//c/");
  EXPECT_FALSE(MakeDirs(deep, 0700));
  ::umask(old);
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir.Join(p))) << p;
    EXPECT_EQ(modeOf(dir.Join(p)), 0700u) << p;
  }
  EXPECT_FALSE(MakeDirs(deep, 0700)) << "an existing directory is fine";

  const std::string file = dir.Join("file");
  std::ofstream(file) << "x";
  Error err = MakeDirs(file + "/sub", 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + file + ": not a directory");
  EXPECT_TRUE(MakeDirs(file, 0700));
}

TEST(FileIoTest, TempDirectoriesAndEnvironment) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::optional<std::string> oldTmp = LookupEnv("TMPDIR");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(platform::TempDir(), dir.path());
  auto made = MakeTempDir("vexil-test-");
  auto second = MakeTempDir("vexil-test-");
  if (oldTmp) {
    ::setenv("TMPDIR", oldTmp->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*made, *second);
  EXPECT_EQ(made->rfind(dir.path() + "/vexil-test-", 0), 0u) << *made;
  EXPECT_EQ(modeOf(*made), 0700u);
  EXPECT_FALSE(MakeTempDir("a/b").ok());

  ::setenv("VEXIL_FILE_IO_TEST", "", 1);
  EXPECT_EQ(LookupEnv("VEXIL_FILE_IO_TEST"), std::optional<std::string>(""));
  ::unsetenv("VEXIL_FILE_IO_TEST");
  EXPECT_EQ(LookupEnv("VEXIL_FILE_IO_TEST"), std::nullopt);
}

TEST(FileIoTest, LexicalPaths) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> clean = {
      {"", "."},           {".", "."},          {"/", "/"},           {"//", "/"},
      {"a/b/", "a/b"},     {"a//b", "a/b"},     {"a/./b", "a/b"},     {"a/b/..", "a"},
      {"a/..", "."},       {"../a", "../a"},    {"../../a/..", "../.."}, {"/..", "/"},
      {"/../a", "/a"},     {"/a/b/../../..", "/"}, {"a/../../b", "../b"},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(JoinPath({"/data", "Vexil", "", "Host/", "bin"}), "/data/Vexil/Host/bin");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"a", "../b"}), "b");

  const std::vector<Case> base = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a", "a"}, {"/x/y.exe", "y.exe"}, {"/x/y/", "y"},
  };
  for (const auto& c : base) EXPECT_EQ(BaseName(c.in), c.want) << c.in;

  EXPECT_TRUE(IsAbsPath("/a"));
  EXPECT_FALSE(IsAbsPath("a/b"));
  EXPECT_FALSE(IsAbsPath(""));

  auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, JoinPath({std::filesystem::current_path().string(), "y"}));
  auto already = AbsPath("/a/./b/");
  ASSERT_TRUE(already.ok());
  EXPECT_EQ(*already, "/a/b");

  EXPECT_TRUE(SamePathText("/a/B.exe", "/a/B.exe"));
  EXPECT_FALSE(SamePathText("/a/B.exe", "/a/b.exe")) << "Linux file names are case-sensitive";
}

}  // namespace
}  // namespace vexil::platform
