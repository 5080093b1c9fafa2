// RemoveTree on Windows trees: read-only entries, a junction made by this program
// (FSCTL_SET_REPARSE_POINT with a mount-point buffer) and, under Wine, a Unix symbolic link to a
// directory, which Wine lists as a directory reparse point. Whatever a link leads to survives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/remove_tree.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"
#include "support.hpp"

#include <winioctl.h>

namespace vexil::win32test {
namespace {

using platform::win32::OwnedHandle;
using platform::win32::Utf8ToWide;

DWORD attributesOf(const std::string& path) {
  auto wide = Utf8ToWide(path);
  return wide ? ::GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
}
bool exists(const std::string& path) { return attributesOf(path) != INVALID_FILE_ATTRIBUTES; }

bool makeDir(const std::string& path) { return !platform::MakeDirs(path, 0700); }

bool setAttributes(const std::string& path, DWORD add) {
  auto wide = Utf8ToWide(path);
  return wide && ::SetFileAttributesW(wide->c_str(), attributesOf(path) | add);
}

// The mount-point form of a reparse buffer (REPARSE_DATA_BUFFER lives in the driver kit headers):
// the tag, the data length, then the substitute name ("\??\C:\dir") and the print name
// ("C:\dir"), each NUL-terminated, in one path buffer.
struct MountPointReparseBuffer {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  WCHAR PathBuffer[1024];
};
constexpr DWORD kReparseHeaderSize = 8;  // tag, data length, reserved

// Makes `link` a new junction to the directory `target`; the system error code on failure.
DWORD makeJunction(const std::string& link, const std::string& target) {
  auto wideLink = Utf8ToWide(link);
  auto wideTarget = Utf8ToWide(target);
  if (!wideLink || !wideTarget) return ERROR_INVALID_NAME;
  if (!::CreateDirectoryW(wideLink->c_str(), nullptr)) return ::GetLastError();
  auto fail = [&](DWORD code) {
    ::RemoveDirectoryW(wideLink->c_str());
    return code;
  };
  OwnedHandle handle(::CreateFileW(wideLink->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return fail(::GetLastError());

  const std::wstring substitute = L"\\??\\" + *wideTarget;
  const std::wstring& print = *wideTarget;
  MountPointReparseBuffer buffer{};
  const std::size_t substituteBytes = substitute.size() * sizeof(WCHAR);
  const std::size_t printBytes = print.size() * sizeof(WCHAR);
  if (substituteBytes + printBytes + 2 * sizeof(WCHAR) > sizeof buffer.PathBuffer) return fail(ERROR_BUFFER_OVERFLOW);
  buffer.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.SubstituteNameOffset = 0;
  buffer.SubstituteNameLength = static_cast<WORD>(substituteBytes);
  buffer.PrintNameOffset = static_cast<WORD>(substituteBytes + sizeof(WCHAR));
  buffer.PrintNameLength = static_cast<WORD>(printBytes);
  auto* names = reinterpret_cast<char*>(buffer.PathBuffer);
  std::memcpy(names, substitute.c_str(), substituteBytes + sizeof(WCHAR));
  std::memcpy(names + buffer.PrintNameOffset, print.c_str(), printBytes + sizeof(WCHAR));
  // The four name fields and both names with their terminators.
  buffer.ReparseDataLength = static_cast<WORD>(4 * sizeof(WORD) + substituteBytes + printBytes + 2 * sizeof(WCHAR));
  DWORD returned = 0;
  if (!::DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, &buffer, kReparseHeaderSize + buffer.ReparseDataLength,
                         nullptr, 0, &returned, nullptr)) {
    const DWORD code = ::GetLastError();
    handle.reset();
    return fail(code);
  }
  return ERROR_SUCCESS;
}

// A directory outside the tree with files that must survive.
struct Outside {
  explicit Outside(const TempDir& tmp) : dir(tmp.Join("outside")) {
    ok = makeDir(dir + "\\sub") && WriteFileText(dir + "\\keep.txt", "keep") &&
         WriteFileText(dir + "\\sub\\deep.txt", "deep");
  }
  bool intact() const {
    return ReadFileText(dir + "\\keep.txt") == "keep" && ReadFileText(dir + "\\sub\\deep.txt") == "deep";
  }
  std::string dir;
  bool ok = false;
};

TEST(RemoveTree, TreesWithReadOnlyHiddenAndEmptyEntries) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string tree = tmp.Join("tree");
  ASSERT_TRUE(makeDir(tree + "\\a\\b\\c"));
  ASSERT_TRUE(makeDir(tree + "\\empty"));
  ASSERT_TRUE(makeDir(tree + "\\ro-dir"));
  ASSERT_TRUE(WriteFileText(tree + "\\a\\b\\c\\file.txt", "x"));
  ASSERT_TRUE(WriteFileText(tree + "\\a\\read-only.txt", "x"));
  ASSERT_TRUE(WriteFileText(tree + "\\ro-dir\\inner.txt", "x"));
  ASSERT_TRUE(WriteFileText(tree + "\\hidden.txt", "x"));
  ASSERT_TRUE(setAttributes(tree + "\\a\\read-only.txt", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(setAttributes(tree + "\\ro-dir\\inner.txt", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(setAttributes(tree + "\\ro-dir", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(setAttributes(tree + "\\hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

  Error err = platform::RemoveTree(tree);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(exists(tree));

  const std::string file = tmp.Join("single.txt");
  ASSERT_TRUE(WriteFileText(file, "x"));
  ASSERT_TRUE(setAttributes(file, FILE_ATTRIBUTE_READONLY));
  err = platform::RemoveTree(file);
  EXPECT_FALSE(err) << "a single read-only file: " << err.Message();
  EXPECT_FALSE(exists(file));

  EXPECT_FALSE(platform::RemoveTree(tmp.Join("never-was"))) << "nothing there";
  EXPECT_FALSE(platform::RemoveTree(tmp.Join("never-was\\below"))) << "not even the parent";
  const std::pair<std::string, std::string> refusals[] = {
      {"C:\\", R"(refusing to remove "C:\\")"},
      {"C:", R"(refusing to remove "C:")"},
      {"\\", R"(refusing to remove "\\")"},
      {".", R"(refusing to remove ".")"},
      {"..", R"(refusing to remove "..")"},
      {"C:\\Windows\\..", R"(refusing to remove "C:\\Windows\\..")"},
  };
  for (const auto& [path, want] : refusals) EXPECT_EQ(platform::RemoveTree(path).Message(), want) << path;
}

TEST(RemoveTree, JunctionsAreDeletedAsEntries) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  Outside outside(tmp);
  ASSERT_TRUE(outside.ok);
  const std::string tree = tmp.Join("tree");
  ASSERT_TRUE(makeDir(tree + "\\sub"));
  ASSERT_TRUE(WriteFileText(tree + "\\sub\\own.txt", "x"));

  const DWORD made = makeJunction(tree + "\\junction", outside.dir);
  if (made != ERROR_SUCCESS && RunningUnderWine() && made == ERROR_NOT_SUPPORTED) {
    GTEST_SKIP() << "this Wine does not implement FSCTL_SET_REPARSE_POINT (error 50), so no junction "
                    "can be made (mklink /J fails alike)";
  }
  ASSERT_EQ(made, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(makeJunction(tree + "\\sub\\nested", outside.dir + "\\sub"), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(attributesOf(tree + "\\junction") & FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_EQ(ReadFileText(tree + "\\junction\\keep.txt"), "keep") << "the junction leads outside";

  Error err = platform::RemoveTree(tree);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(outside.intact());

  // A junction at the top goes itself.
  const std::string top = tmp.Join("top-junction");
  ASSERT_EQ(makeJunction(top, outside.dir), static_cast<DWORD>(ERROR_SUCCESS));
  err = platform::RemoveTree(top);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(exists(top));
  EXPECT_TRUE(outside.intact());
}

// Wine's own helpers (kernel32 exports of Wine only) between Windows and Unix paths.
using UnixNameFn = char*(__cdecl*)(const wchar_t*);
using DosNameFn = wchar_t*(__cdecl*)(const char*);

// Runs a Unix program (Wine starts ELF files too) and waits, bounded, for `done` to hold: the
// process handle Wine gives for a Unix program does not tell when it ended.
template <typename Done>
bool runUnix(const std::wstring& program, const std::wstring& args, Done done) {
  std::wstring commandLine = L"\"" + program + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    ::Sleep(10);
  }
  return false;
}

TEST(RemoveTree, WineUnixDirectoryLinkIsNeverDescended) {
  if (!RunningUnderWine()) GTEST_SKIP() << "Wine only: a Unix symbolic link stands in for a directory reparse point";
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  // Through void(*)() so that the compiler accepts the cast to the real signature.
  auto unixName = reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "wine_get_unix_file_name")));
  auto dosName = reinterpret_cast<DosNameFn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "wine_get_dos_file_name")));
  if (unixName == nullptr || dosName == nullptr) GTEST_SKIP() << "this Wine has no path conversion exports";
  auto windowsPathOf = [&](const char* unixPath) -> std::wstring {
    wchar_t* name = dosName(unixPath);
    if (name == nullptr) return {};
    std::wstring text(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return text;
  };
  auto unixPathOf = [&](const std::string& path) -> std::string {
    auto wide = Utf8ToWide(path);
    if (!wide) return {};
    char* name = unixName(wide->c_str());
    if (name == nullptr) return {};
    std::string text(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return text;
  };
  const std::wstring ln = windowsPathOf("/bin/ln");
  const std::wstring rm = windowsPathOf("/bin/rm");
  if (ln.empty() || rm.empty()) GTEST_SKIP() << "/bin/ln or /bin/rm is not reachable from Wine";

  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  Outside outside(tmp);
  ASSERT_TRUE(outside.ok);
  const std::string tree = tmp.Join("tree");
  ASSERT_TRUE(makeDir(tree + "\\sub"));
  ASSERT_TRUE(WriteFileText(tree + "\\sub\\own.txt", "x"));
  const std::string link = tree + "\\sub\\unix-link";
  const std::string unixTarget = unixPathOf(outside.dir);
  const std::string unixLink = unixPathOf(link);
  ASSERT_FALSE(unixTarget.empty());
  ASSERT_FALSE(unixLink.empty());
  auto wideOf = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
  ASSERT_TRUE(runUnix(ln, L"-s \"" + wideOf(unixTarget) + L"\" \"" + wideOf(unixLink) + L"\"",
                      [&] { return exists(link); }));
  // Whatever the outcome, the link goes before the test's directory is cleaned up (that cleanup
  // would follow it).
  struct Unlink {
    std::function<void()> run;
    ~Unlink() { run(); }
  } unlink{[&] { runUnix(rm, L"-f \"" + wideOf(unixLink) + L"\"", [&] { return !exists(link); }); }};
  if (!(attributesOf(link) & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "this Wine does not list a Unix directory link as a reparse point";
  }
  ASSERT_EQ(ReadFileText(link + "\\keep.txt"), "keep") << "the link leads outside";

  Error err = platform::RemoveTree(tree);
  EXPECT_TRUE(outside.intact()) << err.Message();
  // Wine cannot delete such a link through the Windows calls (it answers "directory not empty"
  // for the link's target): then the error names the link, and nothing below it was touched.
  if (err) {
    EXPECT_NE(err.Message().find("unix-link"), std::string::npos) << err.Message();
    EXPECT_TRUE(exists(link));
  } else {
    EXPECT_FALSE(exists(tree));
  }
}

}  // namespace
}  // namespace vexil::win32test
