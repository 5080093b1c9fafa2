#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/protected_node.hpp"
#include "platform/temp_dir.hpp"

namespace vexil::platform {
namespace {

using testing::TempDir;

constexpr std::uint32_t kReadOnly = 0x120089;  // FILE_GENERIC_READ
const std::string kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

AceEntry fullControl(std::string sid) { return AceEntry{{}, kAccessAllowedAceType, kFileAllAccess, std::move(sid)}; }
AceEntry withMask(std::string sid, std::uint32_t mask) { return AceEntry{{}, kAccessAllowedAceType, mask, std::move(sid)}; }
AceEntry denyAll(std::string sid) { return AceEntry{{}, 1, kFileAllAccess, std::move(sid)}; }
AceEntry unreadable(Error err) { return AceEntry{std::move(err), 0, 0, {}}; }

DaclSnapshot protectedList(std::vector<AceEntry> entries) {
  DaclSnapshot snapshot;
  snapshot.protectedFromInheritance = true;
  snapshot.entries = std::move(entries);
  return snapshot;
}

// ---- The verification rules over a discretionary list.

TEST(VerifyDacl, Rules) {
  const std::string path = R"(C:\ProgramData\Vexil\Host\host.json)";
  const Error invalidParameter = Error::New("The parameter is incorrect.");
  const Error notFound = Error::New("Element not found.");

  DaclSnapshot inheriting = protectedList({unreadable(invalidParameter)});
  inheriting.protectedFromInheritance = false;
  DaclSnapshot nullList = protectedList({});
  nullList.daclNull = true;
  DaclSnapshot absentList = protectedList({});
  absentList.daclError = notFound;

  struct Case {
    const char* name;
    DaclSnapshot dacl;
    std::string want;  // empty: passes
    Error cause;       // reachable through the result when set
  };
  const std::vector<Case> cases = {
      {"protected list passes", protectedList({fullControl(kLocalSystemSid), fullControl(kAdministratorsSid)}), "", {}},
      {"extra full-control entry for another user passes",
       protectedList({fullControl(kLocalSystemSid), fullControl(kUser), fullControl(kAdministratorsSid)}), "", {}},
      {"deny entries and partial entries do not fail",
       protectedList({denyAll(kUser), withMask(kUser, kReadOnly), fullControl(kAdministratorsSid),
                      fullControl(kLocalSystemSid)}),
       "", {}},
      {"a mask with bits beyond full control still counts",
       protectedList({withMask(kLocalSystemSid, kFileAllAccess | 0x10000000), fullControl(kAdministratorsSid)}), "", {}},
      {"inheritance is checked before any entry is read", inheriting,
       "acl of " + path + " is not protected from inheritance", {}},
      {"unreadable list", absentList, "read dacl of " + path + ": Element not found.", notFound},
      {"null list", nullList, "acl of " + path + " is missing", {}},
      {"administrators only names LocalSystem", protectedList({fullControl(kAdministratorsSid)}),
       "acl of " + path + " does not grant full control to S-1-5-18", {}},
      {"a third trustee only names LocalSystem", protectedList({fullControl(kUser)}),
       "acl of " + path + " does not grant full control to S-1-5-18", {}},
      {"LocalSystem only names Administrators", protectedList({fullControl(kLocalSystemSid)}),
       "acl of " + path + " does not grant full control to S-1-5-32-544", {}},
      {"a deny entry is not full control",
       protectedList({denyAll(kLocalSystemSid), fullControl(kAdministratorsSid)}),
       "acl of " + path + " does not grant full control to S-1-5-18", {}},
      {"one missing right is not full control",
       protectedList({withMask(kLocalSystemSid, kFileAllAccess & ~0x1u), fullControl(kAdministratorsSid)}),
       "acl of " + path + " does not grant full control to S-1-5-18", {}},
      {"read-only entries", protectedList({withMask(kLocalSystemSid, kReadOnly), withMask(kAdministratorsSid, kReadOnly)}),
       "dacl contains no full-control allow entries", {}},
      {"empty list", protectedList({}), "dacl contains no full-control allow entries", {}},
      {"unreadable entry", protectedList({fullControl(kLocalSystemSid), fullControl(kAdministratorsSid), unreadable(invalidParameter)}),
       "read ace 2: The parameter is incorrect.", invalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = verifyDacl(path, c.dacl);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    if (c.cause) {
      EXPECT_TRUE(Is(err, c.cause));
    }
  }
}

TEST(FullControlTrustees, CollectsEveryFullControlTrustee) {
  auto trustees = fullControlTrustees({withMask(kUser, kReadOnly), fullControl(kAdministratorsSid),
                                       fullControl(kUser), fullControl(kLocalSystemSid), denyAll("S-1-1-0")});
  ASSERT_TRUE(trustees.ok()) << trustees.error().Message();
  EXPECT_EQ(*trustees, (std::set<std::string>{kAdministratorsSid, kUser, kLocalSystemSid}));

  auto none = fullControlTrustees({withMask(kUser, kReadOnly)});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "dacl contains no full-control allow entries");

  // The first unreadable entry ends the scan even when full-control entries follow it.
  auto broken = fullControlTrustees({unreadable(Error::New("Access is denied.")), fullControl(kLocalSystemSid)});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "read ace 0: Access is denied.");
}

// ---- The Linux guards on real files.

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
uid_t ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}
void writeFile(const std::string& path, const std::string& content = "state") {
  std::ofstream(path) << content;
}

constexpr uid_t kNobody = 65534;

class ProtectedNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  }
  TempDir dir_;
};

TEST_F(ProtectedNodeTest, SecuredNodesPassVerification) {
  const std::string file = dir_.Join("host.json");
  const std::string sub = dir_.Join("versions");
  writeFile(file);
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  // Start from the worst case: another owner and everything open to everyone.
  for (const std::string& path : {file, sub}) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 06777), 0);
  }
  const NodeGuards guards = DefaultNodeGuards();
  for (const std::string& path : {file, sub}) {
    SCOPED_TRACE(path);
    Error err = guards.secure(path);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ownerOf(path), 0u);
    err = guards.verify(path);
    EXPECT_FALSE(err) << err.Message();
  }
  // The worst case included the owner's execute bit, which a file keeps (a program must still
  // start); everything beyond the owner is gone.
  EXPECT_EQ(modeOf(file), 0700u);
  EXPECT_EQ(modeOf(sub), 0700u);
  // Securing twice is harmless.
  EXPECT_FALSE(SecureNode(file));
  EXPECT_FALSE(VerifyNode(file));
}

TEST_F(ProtectedNodeTest, VerifyRefusesUnprotectedNodes) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;  // "%s" stands for the path
  };
  const std::vector<Case> cases = {
      {"group-readable file", [](const std::string& p) { writeFile(p); ::chmod(p.c_str(), 0640); },
       "acl of %s grants access to group or others"},
      {"world-searchable directory", [](const std::string& p) { ::mkdir(p.c_str(), 0701); },
       "acl of %s grants access to group or others"},
      {"file of another user",
       [](const std::string& p) { writeFile(p); ::chmod(p.c_str(), 0600); (void)::chown(p.c_str(), kNobody, 0); },
       "acl of %s is owned by uid 65534"},
      {"file the owner cannot write", [](const std::string& p) { writeFile(p); ::chmod(p.c_str(), 0400); },
       "acl of %s does not grant full access to its owner"},
      {"symbolic link to a protected file",
       [this](const std::string& p) {
         const std::string target = dir_.Join("target");
         writeFile(target);
         ::chmod(target.c_str(), 0600);
         (void)::symlink(target.c_str(), p.c_str());
       },
       "acl of %s is a symbolic link"},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
       "acl of %s is not a regular file or directory"},
      {"missing node", [](const std::string&) {}, "read acl of %s: no such file or directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join("node" + std::to_string(n++));
    c.make(path);
    Error err = VerifyNode(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), Sprintf(c.want, path));
  }
}

TEST_F(ProtectedNodeTest, SecureRefusesSymbolicLinksAndLeavesTargetAlone) {
  const std::string target = dir_.Join("target");
  writeFile(target);
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  for (const std::string& link : {dir_.Join("file-link"), dir_.Join("dir-link")}) {
    SCOPED_TRACE(link);
    const std::string pointee = link.ends_with("dir-link") ? dir_.path() : target;
    ASSERT_EQ(::symlink(pointee.c_str(), link.c_str()), 0);
    Error err = SecureNode(link);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "apply acl to " + link + ": refusing to follow a symbolic link");
  }
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(ownerOf(target), kNobody);
  EXPECT_EQ(modeOf(dir_.path()), 0700u);  // as mkdtemp made it
}

TEST_F(ProtectedNodeTest, SecureReportsMissingNodes) {
  const std::string missing = dir_.Join("missing");
  Error err = SecureNode(missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "apply acl to " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace vexil::platform
