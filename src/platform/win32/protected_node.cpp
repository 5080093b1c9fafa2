#include "platform/protected_node.hpp"

// windows.h first: the security headers rely on its types.
#include "platform/win32/windows.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace {

using win32::LastError;
using win32::Utf8ToWide;
using win32::WindowsError;

constexpr const wchar_t* kProtectedSddl = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Frees memory the security functions allocated with LocalAlloc.
class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() {
    if (p_ != nullptr) ::LocalFree(p_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  template <class T>
  T** out() {
    return reinterpret_cast<T**>(&p_);
  }
  void* get() const { return p_; }

 private:
  void* p_ = nullptr;
};

std::string sidText(PSID sid, Error& err) {
  LocalMemory text;
  if (!::ConvertSidToStringSidW(sid, text.out<wchar_t>())) {
    err = LastError();
    return {};
  }
  return win32::WideToUtf8(static_cast<const wchar_t*>(text.get()));
}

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
    Error err;
    // The trustee's SID starts at SidStart inside the entry.
    entry.sid = sidText(const_cast<DWORD*>(&allowed->SidStart), err);
    if (err) {
      entry.readError = err;
      entries.resize(i + 1);
      break;
    }
  }
  return entries;
}

}  // namespace

Error SecureNode(const std::string& path) {
  LocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kProtectedSddl, SDDL_REVISION_1, descriptor.out<void>(), nullptr)) {
    return Errorf("build security descriptor: %w", LastError());
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
    return Errorf("read security descriptor dacl: %w", LastError());
  }
  if (!present) return Errorf("read security descriptor dacl: %w", WindowsError(ERROR_OBJECT_NOT_FOUND));

  auto wide = Utf8ToWide(path);
  if (!wide) return Errorf("apply acl to %s: %w", path, wide.error());
  // SetNamedSecurityInfoW takes a non-const name but does not change it.
  DWORD rc = ::SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Errorf("apply acl to %s: %w", path, WindowsError(rc));
  return {};
}

Error VerifyNode(const std::string& path) {
  auto wide = Utf8ToWide(path);
  if (!wide) return Errorf("read acl of %s: %w", path, wide.error());
  LocalMemory descriptor;
  DWORD rc = ::GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, nullptr, nullptr, descriptor.out<void>());
  if (rc != ERROR_SUCCESS) return Errorf("read acl of %s: %w", path, WindowsError(rc));

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor.get(), &control, &revision)) {
    return Errorf("read acl control of %s: %w", path, LastError());
  }

  DaclSnapshot snapshot;
  snapshot.protectedFromInheritance = (control & SE_DACL_PROTECTED) != 0;
  if (snapshot.protectedFromInheritance) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
      snapshot.daclError = LastError();
    } else if (!present) {
      snapshot.daclError = WindowsError(ERROR_OBJECT_NOT_FOUND);
    } else if (dacl == nullptr) {
      snapshot.daclNull = true;
    } else {
      snapshot.entries = readEntries(dacl);
    }
  }
  return verifyDacl(path, snapshot);
}

}  // namespace vexil::platform
