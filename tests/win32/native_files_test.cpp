// The native file operations behind the SFTP server, on the Windows file system: positional
// I/O, attributes in POSIX terms, listings, renames, links, real paths and volume figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "platform/file_io.hpp"
#include "platform/native_files.hpp"
#include "support.hpp"

namespace vexil::win32test {
namespace {

namespace native = platform::native;
using native::Code;

TEST(NativeFiles, PositionalReadsAndWrites) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("upload.bin");
  native::File f;
  ASSERT_TRUE(native::File::Open(path, {.read = true, .write = true, .create = true, .exclusive = true}, f).ok());
  // Out of order, with a gap that reads back as zeros.
  EXPECT_TRUE(f.WriteAt(6, AsBytes("world")).ok());
  EXPECT_TRUE(f.WriteAt(0, AsBytes("hello")).ok());
  std::uint8_t buffer[32];
  std::size_t n = 0;
  ASSERT_TRUE(f.ReadAt(0, buffer, n).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), std::string("hello\0world", 11));
  ASSERT_TRUE(f.ReadAt(11, buffer, n).ok());
  EXPECT_EQ(n, 0u) << "at the end";
  native::Info info;
  ASSERT_TRUE(f.Stat(info).ok());
  EXPECT_EQ(info.size, 11u);
  EXPECT_EQ(info.mode & native::kTypeMask, native::kTypeRegular);
  EXPECT_FALSE(info.hasOwner);
  EXPECT_TRUE(f.Sync().ok());
  native::VolumeInfo volume;
  ASSERT_TRUE(f.Volume(volume).ok());
  EXPECT_GT(volume.blockSize, 0u);
  EXPECT_GT(volume.blocks, 0u);
  EXPECT_TRUE(f.Close().ok());
  EXPECT_TRUE(f.Close().ok());

  // Exclusive creation of an existing file, and appending.
  native::File again;
  EXPECT_EQ(native::File::Open(path, {.write = true, .create = true, .exclusive = true}, again).code, Code::kExists);
  native::File append;
  ASSERT_TRUE(native::File::Open(path, {.write = true, .append = true}, append).ok());
  EXPECT_TRUE(append.WriteAt(0, AsBytes("!")).ok());
  EXPECT_TRUE(append.Close().ok());
  EXPECT_EQ(ReadFileText(path), std::string("hello\0world!", 12));

  native::File missing;
  native::Status st = native::File::Open(dir.Join("missing"), {.read = true}, missing);
  EXPECT_EQ(st.code, Code::kNotExist);
  EXPECT_TRUE(st.text.starts_with("open " + dir.Join("missing") + ": ")) << st.text;
}

TEST(NativeFiles, Attributes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("a.txt");
  ASSERT_TRUE(WriteFileText(path, "0123456789"));

  native::SetAttrs shrink;
  shrink.size = 4;
  shrink.times = std::make_pair(std::int64_t{1600000000}, std::int64_t{1700000000});
  ASSERT_TRUE(native::SetPathAttributes(path, shrink, true).ok());
  native::Info info;
  ASSERT_TRUE(native::StatPath(path, true, info).ok());
  EXPECT_EQ(info.size, 4u);
  EXPECT_EQ(info.mtime, 1700000000);
  EXPECT_EQ(info.mode & 0777, 0644u);

  // Permissions come down to the read-only attribute.
  native::SetAttrs readOnly;
  readOnly.permissions = 0444;
  ASSERT_TRUE(native::SetPathAttributes(path, readOnly, true).ok());
  ASSERT_TRUE(native::StatPath(path, true, info).ok());
  EXPECT_EQ(info.mode & 0777, 0444u);
  native::SetAttrs writable;
  writable.permissions = 0600;
  ASSERT_TRUE(native::SetPathAttributes(path, writable, true).ok());
  ASSERT_TRUE(native::StatPath(path, true, info).ok());
  EXPECT_EQ(info.mode & 0777, 0644u);

  // Owner ids mean nothing here: refused as unsupported, and nothing else of the request is applied.
  native::SetAttrs chown;
  chown.owner = std::make_pair(std::uint32_t{1000}, std::uint32_t{1000});
  chown.size = 1;
  native::Status st = native::SetPathAttributes(path, chown, true);
  EXPECT_EQ(st.code, Code::kUnsupported) << st.text;
  ASSERT_TRUE(native::StatPath(path, true, info).ok());
  EXPECT_EQ(info.size, 4u);
  EXPECT_EQ(native::UserName(0), "");
  EXPECT_EQ(native::GroupName(0), "");

  native::Info dirInfo;
  ASSERT_TRUE(native::StatPath(dir.path(), false, dirInfo).ok());
  EXPECT_EQ(dirInfo.mode & native::kTypeMask, native::kTypeDir);
  EXPECT_EQ(native::StatPath(dir.Join("missing"), true, info).code, Code::kNotExist);
}

TEST(NativeFiles, DirectoriesRenamesAndLinks) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(native::MakeDir(dir.Join("sub"), 0755).ok());
  EXPECT_EQ(native::MakeDir(dir.Join("sub"), 0755).code, Code::kExists);
  ASSERT_TRUE(WriteFileText(dir.Join("sub\\one"), "1"));
  ASSERT_TRUE(WriteFileText(dir.Join("two"), "22"));

  native::Dir listing;
  ASSERT_TRUE(native::Dir::Open(dir.path(), listing).ok());
  std::vector<std::string> names;
  std::vector<native::DirEntry> batch;
  do {
    ASSERT_TRUE(listing.Next(1, batch).ok());  // one at a time across calls
    for (const auto& e : batch) names.push_back(e.name);
  } while (!batch.empty());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "two"})) << "no . and .. entries";

  EXPECT_EQ(native::RemoveDir(dir.Join("sub")).code, Code::kNotEmpty);
  EXPECT_EQ(native::Rename(dir.Join("two"), dir.Join("sub\\one"), false).code, Code::kExists);
  ASSERT_TRUE(native::Rename(dir.Join("two"), dir.Join("sub\\one"), true).ok());
  EXPECT_EQ(ReadFileText(dir.Join("sub\\one")), "22");

  ASSERT_TRUE(native::MakeHardLink(dir.Join("sub\\one"), dir.Join("hard")).ok());
  native::Info info;
  ASSERT_TRUE(native::StatPath(dir.Join("hard"), true, info).ok());
  EXPECT_EQ(info.links, 2u);
  EXPECT_TRUE(native::RemoveFile(dir.Join("hard")).ok());
  EXPECT_EQ(native::RemoveFile(dir.Join("hard")).code, Code::kNotExist);

  // The real path of a file, and of a name whose last element does not exist yet.
  std::string real;
  ASSERT_TRUE(native::RealPath(dir.Join("sub\\.\\one"), real).ok());
  EXPECT_TRUE(platform::SamePathText(real, dir.Join("sub\\one"))) << real;
  ASSERT_TRUE(native::RealPath(dir.Join("sub\\new-upload"), real).ok());
  EXPECT_TRUE(platform::SamePathText(real, dir.Join("sub\\new-upload"))) << real;

  std::string notALink;
  EXPECT_FALSE(native::ReadLink(dir.Join("sub\\one"), notALink).ok());

  EXPECT_TRUE(native::RemoveFile(dir.Join("sub\\one")).ok());
  EXPECT_TRUE(native::RemoveDir(dir.Join("sub")).ok());
}

TEST(NativeFiles, SymbolicLinks) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "needs Windows: Wine 8 creates a symbolic link but cannot open it again, followed or not";
  }
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteFileText(dir.Join("one"), "1"));
  native::Status symlink = native::MakeSymlink(dir.Join("one"), dir.Join("link"));
  if (!symlink.ok()) {
    // Creating links needs a privilege or developer mode; then it is reported, not faked.
    EXPECT_EQ(symlink.code, Code::kPermission) << symlink.text;
    GTEST_SKIP() << "needs the symbolic-link privilege or developer mode: " << symlink.text;
  }
  native::Info linkInfo;
  ASSERT_TRUE(native::StatPath(dir.Join("link"), false, linkInfo).ok());
  EXPECT_EQ(linkInfo.mode & native::kTypeMask, native::kTypeSymlink);
  std::string target;
  ASSERT_TRUE(native::ReadLink(dir.Join("link"), target).ok());
  EXPECT_TRUE(platform::SamePathText(target, dir.Join("one"))) << target;
  EXPECT_TRUE(native::RemoveFile(dir.Join("link")).ok());
  EXPECT_TRUE(native::RemoveFile(dir.Join("one")).ok());
}

TEST(NativeFiles, WorkingHomeAndVolumes) {
  std::string cwd;
  ASSERT_TRUE(native::WorkingDirectory(cwd).ok());
  EXPECT_TRUE(platform::IsAbsPath(cwd)) << cwd;
  std::string home;
  if (platform::LookupEnv("USERPROFILE")) {
    ASSERT_TRUE(native::HomeDirectory("", home).ok());
    EXPECT_EQ(home, *platform::LookupEnv("USERPROFILE"));
  }
  EXPECT_EQ(native::HomeDirectory("someone", home).code, Code::kUnsupported);
  native::VolumeInfo volume;
  ASSERT_TRUE(native::VolumeOf("C:\\", volume).ok());
  EXPECT_GT(volume.nameMax, 0u);
  EXPECT_GE(volume.blocks, volume.blocksFree);
}

}  // namespace
}  // namespace vexil::win32test
