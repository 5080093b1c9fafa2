// RemoveTree on real trees with symbolic links in them. Every tree sits next to an "outside"
// directory that the links lead to; whatever the links point at must survive the removal.
#include "platform/remove_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/temp_dir.hpp"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    outside_ = tmp_.Join("outside");
    tree_ = tmp_.Join("tree");
    fs::create_directories(outside_ + "/sub");
    writeFile(outside_ + "/keep.txt", "keep");
    writeFile(outside_ + "/sub/deep.txt", "deep");
    fs::create_directory(tree_);
  }

  // Everything outside the tree is as it was.
  void expectOutsideIntact(const std::string& label) {
    EXPECT_EQ(readFile(outside_ + "/keep.txt"), "keep") << label;
    EXPECT_EQ(readFile(outside_ + "/sub/deep.txt"), "deep") << label;
  }

  testing::TempDir tmp_;
  std::string outside_;
  std::string tree_;
};

TEST_F(RemoveTreeTest, DeletesLinksAsEntriesAndNeverWhatTheyLeadTo) {
  struct Case {
    std::string name;
    std::function<void(const std::string& tree, const std::string& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"link to a directory outside",
       [](const std::string& t, const std::string& o) { fs::create_directory_symlink(o, t + "/dir-link"); }},
      {"link to a file outside",
       [](const std::string& t, const std::string& o) { fs::create_symlink(o + "/keep.txt", t + "/file-link"); }},
      {"dangling link", [](const std::string& t, const std::string&) { fs::create_symlink(t + "/gone", t + "/dangling"); }},
      {"link to the tree's own parent",
       [](const std::string& t, const std::string&) { fs::create_directory_symlink("..", t + "/up"); }},
      {"links nested below directories and files",
       [](const std::string& t, const std::string& o) {
         fs::create_directories(t + "/a/b/c");
         writeFile(t + "/a/one.txt", "1");
         writeFile(t + "/a/b/two.txt", "2");
         fs::create_directory_symlink(o, t + "/a/b/c/deep-link");
         fs::create_directory_symlink(o + "/sub", t + "/a/sub-link");
         fs::create_symlink(o + "/sub/deep.txt", t + "/a/b/file-link");
       }},
      {"directories without write or search permission",
       [](const std::string& t, const std::string& o) {
         fs::create_directories(t + "/locked/inner");
         writeFile(t + "/locked/inner/x", "x");
         fs::create_directory_symlink(o, t + "/locked/inner/link");
         ::chmod((t + "/locked/inner").c_str(), 0);
         ::chmod((t + "/locked").c_str(), 0500);
       }},
  };
  for (const Case& c : cases) {
    fs::create_directory(tree_);
    writeFile(tree_ + "/plain.txt", "plain");
    c.plant(tree_, outside_);
    Error err = RemoveTree(tree_);
    if (err && ::geteuid() != 0 && c.name.starts_with("directories without")) {
      // Without root, a directory that cannot be read cannot be emptied: an error, nothing else.
      EXPECT_NE(err.Message().find(tree_ + "/locked"), std::string::npos) << err.Message();
      ::chmod((tree_ + "/locked").c_str(), 0700);
      ::chmod((tree_ + "/locked/inner").c_str(), 0700);
      ASSERT_FALSE(RemoveTree(tree_));
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
    EXPECT_FALSE(existsNoFollow(tree_)) << c.name;
    expectOutsideIntact(c.name);
    EXPECT_TRUE(fs::exists(tmp_.Join("outside"))) << c.name;
  }
}

TEST_F(RemoveTreeTest, ALinkAtTheTopIsDeletedItself) {
  const std::string dirLink = tmp_.Join("dir-link");
  const std::string fileLink = tmp_.Join("file-link");
  fs::create_directory_symlink(outside_, dirLink);
  fs::create_symlink(outside_ + "/keep.txt", fileLink);
  for (const std::string& link : {dirLink, fileLink, dirLink + "/"}) {
    if (!existsNoFollow(link)) fs::create_directory_symlink(outside_, dirLink);
    EXPECT_FALSE(RemoveTree(link)) << link;
    EXPECT_FALSE(existsNoFollow(link)) << link;
    expectOutsideIntact(link);
  }
}

TEST_F(RemoveTreeTest, FilesMissingPathsAndRefusals) {
  const std::string file = tmp_.Join("single.txt");
  writeFile(file, "x");
  EXPECT_FALSE(RemoveTree(file)) << "a single file";
  EXPECT_FALSE(existsNoFollow(file));

  EXPECT_FALSE(RemoveTree(tmp_.Join("never-was"))) << "nothing there";
  EXPECT_FALSE(RemoveTree(tmp_.Join("never-was/below"))) << "not even the parent";

  for (const char* path : {"/", "", ".", "..", "//", "a/..", "/tmp/.."}) {
    EXPECT_EQ(RemoveTree(path).Message(), "refusing to remove \"" + std::string(path) + "\"") << path;
  }
  expectOutsideIntact("refusals");
}

TEST_F(RemoveTreeTest, RelativePathsAreTakenFromTheWorkingDirectory) {
  fs::create_directories(tree_ + "/x/y");
  fs::create_directory_symlink(outside_, tree_ + "/x/link");
  const fs::path old = fs::current_path();
  fs::current_path(tmp_.path());
  Error err = RemoveTree("tree");
  fs::current_path(old);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(existsNoFollow(tree_));
  expectOutsideIntact("relative");
}

}  // namespace
}  // namespace vexil::platform
