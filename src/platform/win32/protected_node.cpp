#include "platform/protected_node.hpp"

// windows.h first: the security headers rely on its types.
#include "platform/win32/windows.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/security.hpp"
#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace win32 {

Error DescriptorFromSddl(const wchar_t* sddl, LocalMemory& out) {
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, out.out<void>(), nullptr)) {
    return LastError();
  }
  return {};
}

Error DaclOf(PSECURITY_DESCRIPTOR descriptor, PACL& list) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  list = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted)) return LastError();
  if (!present) return WindowsError(ERROR_OBJECT_NOT_FOUND);
  return {};
}

Result<std::string> SidText(PSID sid) {
  LocalMemory text;
  if (!::ConvertSidToStringSidW(sid, text.out<wchar_t>())) return LastError();
  return WideToUtf8(static_cast<const wchar_t*>(text.get()));
}

namespace {

// Reads the entries of a list for the portable rules. Only full-control allow entries need the
// text of their trustee.
std::vector<AceEntry> readEntries(PACL dacl) {
  std::vector<AceEntry> entries(dacl->AceCount);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    AceEntry& entry = entries[i];
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) {
      entry.readError = LastError();
      entries.resize(i + 1);  // the rules stop at the first unreadable entry
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    entry.type = header->AceType;
    if (entry.type != kAccessAllowedAceType) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    entry.mask = allowed->Mask;
    if ((entry.mask & kFileAllAccess) != kFileAllAccess) continue;
    // The trustee's SID starts at SidStart inside the entry.
    auto sid = SidText(const_cast<DWORD*>(&allowed->SidStart));
    if (!sid) {
      entry.readError = sid.error();
      entries.resize(i + 1);
      break;
    }
    entry.sid = std::move(*sid);
  }
  return entries;
}

}  // namespace

Result<DaclSnapshot> SnapshotOf(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)) return LastError();
  DaclSnapshot snapshot;
  snapshot.protectedFromInheritance = (control & SE_DACL_PROTECTED) != 0;
  if (!snapshot.protectedFromInheritance) return snapshot;  // judged before any entry is read
  PACL dacl = nullptr;
  if (Error err = DaclOf(descriptor, dacl)) {
    snapshot.daclError = err;
  } else if (dacl == nullptr) {
    snapshot.daclNull = true;
  } else {
    snapshot.entries = readEntries(dacl);
  }
  return snapshot;
}

}  // namespace win32

Error SecureNode(const std::string& path) {
  win32::LocalMemory descriptor;
  if (Error err = win32::DescriptorFromSddl(win32::kProtectedSddl, descriptor)) {
    return Errorf("build security descriptor: %w", err);
  }
  PACL dacl = nullptr;
  if (Error err = win32::DaclOf(descriptor.get(), dacl)) return Errorf("read security descriptor dacl: %w", err);

  auto wide = win32::Utf8ToWide(path);
  if (!wide) return Errorf("apply acl to %s: %w", path, wide.error());
  // SetNamedSecurityInfoW takes a non-const name but does not change it.
  DWORD rc = ::SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Errorf("apply acl to %s: %w", path, win32::WindowsError(rc));
  return {};
}

Error VerifyNode(const std::string& path) {
  auto wide = win32::Utf8ToWide(path);
  if (!wide) return Errorf("read acl of %s: %w", path, wide.error());
  win32::LocalMemory descriptor;
  DWORD rc = ::GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, nullptr, nullptr, descriptor.out<void>());
  if (rc != ERROR_SUCCESS) return Errorf("read acl of %s: %w", path, win32::WindowsError(rc));
  auto snapshot = win32::SnapshotOf(descriptor.get());
  if (!snapshot) return Errorf("read acl control of %s: %w", path, snapshot.error());
  return verifyDacl(path, *snapshot);
}

}  // namespace vexil::platform
