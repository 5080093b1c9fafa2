// The store primitives on the Windows file system: exclusive creation, write-through replace,
// missing files, size caps, directories, temporary directories, environment, and Windows path
// handling (drive letters, UNC names, case-insensitive comparison).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "platform/file_io.hpp"
#include "platform/terminal.hpp"
#include "platform/volumes.hpp"
#include "platform/win32/text.hpp"
#include "platform/win32/windows.hpp"
#include "support.hpp"

namespace vexil::win32test {
namespace {

using namespace vexil::platform;

TEST(FileIo, ExclusiveCreateWriteAndReplace) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.Join("session.json");
  const std::string tmp = dir.Join("session.json.tmp");
  ASSERT_TRUE(WriteFileText(target, "old"));

  auto file = File::CreateExclusive(tmp, 0600);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_FALSE(file->WriteAll(AsBytes("new\ncontent")));
  EXPECT_FALSE(file->Sync());
  EXPECT_FALSE(file->Close());
  EXPECT_FALSE(file->Close());
  EXPECT_TRUE(file->WriteAll(AsBytes("x"))) << "a closed file refuses writes";
  EXPECT_FALSE(File::CreateExclusive(tmp, 0600).ok()) << "exists already";

  EXPECT_FALSE(RenameOver(tmp, target));
  EXPECT_EQ(ReadFileText(target), "new\ncontent");  // bytes as written, no newline translation
  EXPECT_FALSE(PathExists(tmp));
  EXPECT_FALSE(SyncDir(dir.path()));

  // Appending: every write lands at the end, the file is created when missing.
  const std::string log = dir.Join("host.jsonl");
  for (const char* line : {"one\n", "two\n"}) {
    auto f = File::OpenAppend(log, 0600);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_FALSE(f->WriteAll(AsBytes(line)));
  }
  EXPECT_EQ(ReadFileText(log), "one\ntwo\n");
}

TEST(FileIo, MissingFilesAndCaps) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string missing = dir.Join("missing");
  auto read = ReadWholeFile(missing, 100);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(Is(read.error(), ErrNotExist));
  EXPECT_TRUE(read.error().Message().starts_with("open " + missing + ": ")) << read.error().Message();
  EXPECT_TRUE(Is(RemoveFile(missing), ErrNotExist));
  EXPECT_TRUE(Is(RenameOver(missing, dir.Join("y")), ErrNotExist));
  EXPECT_TRUE(Is(ReadWholeFile(dir.Join("no-dir\\file"), 100).error(), ErrNotExist));

  const std::string sub = dir.Join("sub");
  ASSERT_FALSE(MakeDirs(sub, 0700));
  ASSERT_TRUE(WriteFileText(dir.Join("sub\\x"), "x"));
  Error busy = RemoveEmptyDir(sub);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(Is(busy, ErrNotExist));
  EXPECT_FALSE(RemoveFile(dir.Join("sub\\x")));
  EXPECT_FALSE(RemoveEmptyDir(sub));
  EXPECT_FALSE(PathExists(sub));

  const std::string data = dir.Join("data");
  ASSERT_TRUE(WriteFileText(data, std::string(100, 'a')));
  EXPECT_EQ(ReadWholeFile(data, 100)->size(), 100u);
  auto tooBig = ReadWholeFile(data, 99);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().Message(), "read " + data + ": file is larger than 99 bytes");
}

TEST(FileIo, DirectoriesAndTemporaryDirectories) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(MakeDirs(dir.path() + "\\a/b\\\\c\\", 0700));
  for (const char* p : {"a", "a\\b", "a\\b\\c"}) EXPECT_TRUE(PathExists(dir.Join(p))) << p;
  EXPECT_FALSE(MakeDirs(dir.Join("a\\b\\c"), 0700)) << "an existing directory is fine";
  const std::string file = dir.Join("file");
  ASSERT_TRUE(WriteFileText(file, "x"));
  EXPECT_TRUE(MakeDirs(file, 0700));
  EXPECT_TRUE(MakeDirs(file + "\\sub", 0700));

  EXPECT_TRUE(IsAbsPath(platform::TempDir()));
  auto made = MakeTempDir("vexil-test-");
  auto second = MakeTempDir("vexil-test-");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*made, *second);
  EXPECT_TRUE(BaseName(*made).starts_with("vexil-test-"));
  EXPECT_TRUE(SamePathText(CleanPath(*made + "\\.."), CleanPath(platform::TempDir())));
  EXPECT_FALSE(RemoveEmptyDir(*made));
  EXPECT_FALSE(RemoveEmptyDir(*second));
  EXPECT_FALSE(MakeTempDir("a\\b").ok());
  EXPECT_FALSE(MakeTempDir("a/b").ok());
}

TEST(FileIo, Environment) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VEXIL_FILE_IO_TEST", L"caf\u00e9"));
  EXPECT_EQ(LookupEnv("VEXIL_FILE_IO_TEST"), std::optional<std::string>("caf\xC3\xA9"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VEXIL_FILE_IO_TEST", L""));
  EXPECT_EQ(LookupEnv("VEXIL_FILE_IO_TEST"), std::optional<std::string>(""));
  const std::wstring longValue(3000, L'v');
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VEXIL_FILE_IO_TEST", longValue.c_str()));
  EXPECT_EQ(LookupEnv("VEXIL_FILE_IO_TEST"), std::optional<std::string>(std::string(3000, 'v')));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VEXIL_FILE_IO_TEST", nullptr));
  EXPECT_EQ(LookupEnv("VEXIL_FILE_IO_TEST"), std::nullopt);
  EXPECT_TRUE(LookupEnv("SystemRoot").has_value());
}

TEST(FileIo, WindowsPaths) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> clean = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/Program Files//Vexil/./Host/", "C:\\Program Files\\Vexil\\Host"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"C:a\\..\\b", "C:b"},
      {"a/b/../c", "a\\c"},
      {"..\\a", "..\\a"},
      {"\\a\\..\\..", "\\"},
      {"\\\\host\\share", "\\\\host\\share\\"},
      {"\\\\host\\share\\x\\..\\y", "\\\\host\\share\\y"},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(JoinPath({"C:\\ProgramData", "Vexil", "", "Host\\", "bin\\vexil-host.exe"}),
            "C:\\ProgramData\\Vexil\\Host\\bin\\vexil-host.exe");
  EXPECT_EQ(JoinPath({"", ""}), "");

  const std::vector<Case> base = {
      {"", "."}, {"C:\\", "\\"}, {"C:", "\\"}, {"C:\\x\\vexil-rescue-abc.exe", "vexil-rescue-abc.exe"},
      {"C:/x/y/", "y"}, {"a", "a"},
  };
  for (const auto& c : base) EXPECT_EQ(BaseName(c.in), c.want) << c.in;

  for (const char* p : {"C:\\a", "c:/a", "\\\\host\\share\\a", "\\\\host\\share"}) EXPECT_TRUE(IsAbsPath(p)) << p;
  for (const char* p : {"C:a", "\\a", "/a", "a\\b", "", "C:"}) EXPECT_FALSE(IsAbsPath(p)) << p;

  auto abs = AbsPath("x\\..\\y");
  ASSERT_TRUE(abs.ok());
  EXPECT_TRUE(IsAbsPath(*abs));
  EXPECT_EQ(BaseName(*abs), "y");
  EXPECT_EQ(*AbsPath("C:/a/./b/"), "C:\\a\\b");

  EXPECT_TRUE(SamePathText("C:\\Vexil\\VEXIL-RESCUE-ABC.EXE", "c:\\vexil\\vexil-rescue-abc.exe"));
  EXPECT_TRUE(SamePathText("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"));  // non-ASCII letters too
  EXPECT_FALSE(SamePathText("C:\\a", "C:\\b"));
  EXPECT_EQ(kPathSeparator, '\\');
}

TEST(Platform, VolumesTerminalAndSystemTexts) {
  EXPECT_TRUE(PathsHaveDrives());
  const std::vector<std::string> volumes = ListVolumes();
  EXPECT_NE(std::find(volumes.begin(), volumes.end(), "C:"), volumes.end());
  EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end()));

  auto terminal = OpenControllingTerminal();
  ASSERT_FALSE(terminal.ok());
  EXPECT_EQ(terminal.error().Message(), "open controlling terminal: not supported on Windows");

  const std::string text = win32::WindowsError(ERROR_FILE_NOT_FOUND).Message();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_EQ(win32::WindowsError(0x2FFFFFFF).Message(), "winapi error #805306367");

  EXPECT_EQ(*win32::Utf8ToWide("caf\xC3\xA9 \xF0\x9F\x94\x91"), L"caf\u00e9 \U0001F511");
  EXPECT_EQ(win32::WideToUtf8(L"caf\u00e9 \U0001F511"), "caf\xC3\xA9 \xF0\x9F\x94\x91");
  EXPECT_FALSE(win32::Utf8ToWide(std::string("a\0b", 3)).ok()) << "an embedded NUL would cut the text";
}

}  // namespace
}  // namespace vexil::win32test
