// The protected-node guards. The descriptor logic (the protected list built from SDDL, entries
// read through GetAce and judged by the verification rules) runs on descriptors built in memory
// by the system's own SDDL parser. The guards on real files need Windows: Wine synthesises file
// access lists from Unix modes.
#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"
#include "platform/win32/security.hpp"
#include "support.hpp"

#include <aclapi.h>

namespace vexil::win32test {
namespace {

using platform::win32::DescriptorFromSddl;
using platform::win32::LocalMemory;
using platform::win32::SnapshotOf;

TEST(ProtectedNode, TheProtectedListAsBuilt) {
  LocalMemory descriptor;
  ASSERT_FALSE(DescriptorFromSddl(platform::win32::kProtectedSddl, descriptor));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor.get(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  EXPECT_TRUE(control & SE_DACL_AUTO_INHERITED);
  EXPECT_TRUE(control & SE_DACL_PRESENT);

  PACL dacl = nullptr;
  ASSERT_FALSE(platform::win32::DaclOf(descriptor.get(), dacl));
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 2);
  const char* sids[] = {platform::kLocalSystemSid, platform::kAdministratorsSid};
  for (DWORD i = 0; i < 2; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &raw));
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, platform::kFileAllAccess);
    auto sid = platform::win32::SidText(const_cast<DWORD*>(&ace->SidStart));
    ASSERT_TRUE(sid.ok());
    EXPECT_EQ(*sid, sids[i]);
  }
  auto snapshot = SnapshotOf(descriptor.get());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_FALSE(platform::verifyDacl("node", *snapshot));
}

TEST(ProtectedNode, VerificationOfDescriptors) {
  struct Case {
    const wchar_t* sddl;
    std::string want;  // "" passes
  } cases[] = {
      {L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
      {L"D:P(A;;0x1F01FF;;;SY)(A;;0x1F01FF;;;BA)", ""},
      // Extra trustees, deny entries and entry flags do not matter.
      {L"D:P(D;;FA;;;WD)(A;OICI;FA;;;SY)(A;;FA;;;S-1-5-21-1-2-3-1001)(A;OICIIO;FA;;;BA)", ""},
      {L"D:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "acl of node is not protected from inheritance"},
      {L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "acl of node is not protected from inheritance"},
      {L"D:P(A;OICI;FA;;;BA)", "acl of node does not grant full control to S-1-5-18"},
      {L"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)", "acl of node does not grant full control to S-1-5-18"},
      {L"D:P(A;OICI;FA;;;SY)", "acl of node does not grant full control to S-1-5-32-544"},
      {L"D:P(A;;0x1F01FF;;;SY)(A;;0x1F00FF;;;BA)", "acl of node does not grant full control to S-1-5-32-544"},
      // Generic rights are not file rights until mapped: GA alone is not full control.
      {L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", "dacl contains no full-control allow entries"},
      {L"D:P(A;;FR;;;SY)(A;;FR;;;BA)", "dacl contains no full-control allow entries"},
      {L"D:P(D;;FA;;;SY)(D;;FA;;;BA)", "dacl contains no full-control allow entries"},
      {L"D:P", "dacl contains no full-control allow entries"},
  };
  for (const Case& c : cases) {
    const std::string label(c.sddl, c.sddl + wcslen(c.sddl));
    LocalMemory descriptor;
    Error built = DescriptorFromSddl(c.sddl, descriptor);
    ASSERT_FALSE(built) << label << ": " << built.Message();
    auto snapshot = SnapshotOf(descriptor.get());
    ASSERT_TRUE(snapshot.ok()) << label;
    Error err = platform::verifyDacl("node", *snapshot);
    EXPECT_EQ(err ? err.Message() : "", c.want) << label;
  }
}

TEST(ProtectedNode, NullAndAbsentLists) {
  // A protected descriptor whose list is present but null (everyone has every right).
  SECURITY_DESCRIPTOR nullList;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&nullList, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&nullList, TRUE, nullptr, FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorControl(&nullList, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  auto snapshot = SnapshotOf(&nullList);
  ASSERT_TRUE(snapshot.ok());
  Error err = platform::verifyDacl("node", *snapshot);
  EXPECT_EQ(err ? err.Message() : "", "acl of node is missing");

  // A protected descriptor without any list.
  SECURITY_DESCRIPTOR noList;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&noList, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorControl(&noList, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  snapshot = SnapshotOf(&noList);
  ASSERT_TRUE(snapshot.ok());
  err = platform::verifyDacl("node", *snapshot);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("read dacl of node: ")) << err.Message();
}

TEST(ProtectedNode, InvalidSddlIsRefused) {
  LocalMemory descriptor;
  EXPECT_TRUE(DescriptorFromSddl(L"D:P(A;;FA;;;NOT-A-SID)", descriptor));
}

TEST(ProtectedNode, GuardsOnRealNodes) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "needs Windows: Wine synthesises file access lists from Unix modes, so "
                    "SetNamedSecurityInfo/GetNamedSecurityInfo cannot prove the protected list";
  }
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.Join("host.json");
  ASSERT_TRUE(WriteFileText(file, "{}"));
  // A fresh node inherits from its parent: not protected.
  Error before = platform::VerifyNode(file);
  ASSERT_TRUE(before);
  EXPECT_EQ(before.Message(), "acl of " + file + " is not protected from inheritance");
  for (const std::string& node : {dir.path(), file}) {
    Error secured = platform::SecureNode(node);
    if (secured && !Elevated()) GTEST_SKIP() << "needs administrator rights: " << secured.Message();
    ASSERT_FALSE(secured) << secured.Message();
    Error verified = platform::VerifyNode(node);
    EXPECT_FALSE(verified) << verified.Message();
  }
  Error missing = platform::VerifyNode(dir.Join("missing"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Message().starts_with("read acl of " + dir.Join("missing") + ": "));
}

}  // namespace
}  // namespace vexil::win32test
