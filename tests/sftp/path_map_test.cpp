#include "sftp/path_map.hpp"

#include <gtest/gtest.h>

namespace vexil::sftp {
namespace {

TEST(PathMap, ResolvesAgainstTheWorkingDirectory) {
  struct Case {
    const char* cwd;
    const char* path;
    const char* want;
  } cases[] = {
      {"/home/u", "", "/home/u"},
      {"/home/u", ".", "/home/u"},
      {"/home/u", "a/b", "/home/u/a/b"},
      {"/home/u", "../x", "/home/x"},
      {"/home/u", "/etc//passwd/", "/etc/passwd"},
      {"/home/u", "../../../..", "/"},
      {"/", "..", "/"},
      {"/C:/Users", "../../D:/x", "/D:/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvePath(c.cwd, c.path), c.want) << c.cwd << " + " << c.path;
}

TEST(PathMap, WindowsFlavour) {
  struct Case {
    const char* path;
    bool ok;
    bool volumeList;
    const char* native;
  } cases[] = {
      {"/", true, true, ""},
      {"/C:", true, false, "C:\\"},
      {"/C:/", true, false, "C:\\"},
      {"/c:/Users/x", true, false, "c:\\Users\\x"},
      {"/C:/a/../b", true, false, "C:\\b"},
      {"/C:/..", true, true, ""},
      {"/C:/../D:/x", true, false, "D:\\x"},
      {"/Users", false, false, ""},        // no drive
      {"/CC:/x", false, false, ""},
      {"/1:/x", false, false, ""},
      {"/C:/a\\..\\..\\x", false, false, ""},  // backslashes would be separators natively
      {"/C:/file:stream", false, false, ""},   // alternate data stream
      {"/C:/a/D:", false, false, ""},
      {"/C:/a*b", false, false, ""},
      {"/C:/a\x01", false, false, ""},
      // Names Windows maps to devices, in any case, with or without an extension.
      {"/C:/CON", false, false, ""},
      {"/C:/dir/prn", false, false, ""},
      {"/C:/Aux.txt", false, false, ""},
      {"/C:/nul.tar.gz", false, false, ""},
      {"/C:/NUL .txt", false, false, ""},
      {"/C:/com1", false, false, ""},
      {"/C:/COM9.log", false, false, ""},
      {"/C:/lpt1", false, false, ""},
      {"/C:/LpT9.x", false, false, ""},
      {"/C:/COM\xC2\xB9", false, false, ""},
      {"/C:/CON/x", false, false, ""},
      // ... and names that only look like them.
      {"/C:/CONSOLE", true, false, "C:\\CONSOLE"},
      {"/C:/com0", true, false, "C:\\com0"},
      {"/C:/COM10", true, false, "C:\\COM10"},
      {"/C:/lpt", true, false, "C:\\lpt"},
      {"/C:/xnul.txt", true, false, "C:\\xnul.txt"},
      {"/C:/dir/aux_file", true, false, "C:\\dir\\aux_file"},
      // A trailing dot or space is dropped by Windows: "a." would open "a".
      {"/C:/a.", false, false, ""},
      {"/C:/a ", false, false, ""},
      {"/C:/dir./x", false, false, ""},
      {"/C:/dir /x", false, false, ""},
      {"/C:/...", false, false, ""},
      {"/C:/.hidden", true, false, "C:\\.hidden"},
      {"/C:/a b.c", true, false, "C:\\a b.c"},
  };
  for (const Case& c : cases) {
    Result<NativePath> r = MapPath(PathFlavor::kWindows, "/", c.path);
    ASSERT_EQ(r.ok(), c.ok) << c.path << (r.ok() ? "" : " " + r.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(Is(r.error(), ErrBadPath));
      continue;
    }
    EXPECT_EQ(r->volumeList, c.volumeList) << c.path;
    EXPECT_EQ(r->path, c.native) << c.path;
  }
  // Relative paths start at the working directory.
  Result<NativePath> rel = MapPath(PathFlavor::kWindows, "/C:/Users/me", "Documents/../Desktop/f.txt");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->path, "C:\\Users\\me\\Desktop\\f.txt");
}

TEST(PathMap, PosixFlavour) {
  Result<NativePath> r = MapPath(PathFlavor::kPosix, "/srv", "a/./b/../c");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->volumeList);
  EXPECT_EQ(r->path, "/srv/a/c");
  r = MapPath(PathFlavor::kPosix, "/srv", "/");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->volumeList);
  EXPECT_EQ(r->path, "/");
  // A NUL would cut the path short in the system call.
  r = MapPath(PathFlavor::kPosix, "/srv", std::string_view("a\0b", 3));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrBadPath));
}

TEST(PathMap, FromNativePath) {
  struct Case {
    PathFlavor flavor;
    const char* native;
    const char* want;  // nullptr: refused
  } cases[] = {
      {PathFlavor::kWindows, "C:\\Users\\me", "/C:/Users/me"},
      {PathFlavor::kWindows, "C:\\", "/C:"},
      {PathFlavor::kWindows, "C:", "/C:"},
      {PathFlavor::kWindows, "\\\\?\\D:\\data\\", "/D:/data"},
      {PathFlavor::kWindows, "C:\\..\\..\\x", "/C:/x"},
      {PathFlavor::kWindows, "\\\\server\\share\\x", nullptr},
      {PathFlavor::kWindows, "relative\\x", nullptr},
      {PathFlavor::kPosix, "/srv//data/", "/srv/data"},
      {PathFlavor::kPosix, "relative", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> r = FromNativePath(c.flavor, c.native);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.native;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.native << " " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.native;
  }
}

}  // namespace
}  // namespace vexil::sftp
