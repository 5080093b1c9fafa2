#pragma once
// Security descriptors for the protected-node guards: the protected list built from its SDDL
// text, and what the verifier reads from a descriptor. Separate from the file-system calls so
// that the descriptor logic can be exercised on descriptors built in memory.
#include <string>

#include "base/error.hpp"
#include "platform/protected_node.hpp"
#include "platform/win32/windows.hpp"

namespace vexil::platform::win32 {

// The protected list: LocalSystem and Administrators with full file access, inherited by child
// files and directories, the list protected from inheritance and marked auto-inherited.
inline constexpr const wchar_t* kProtectedSddl = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Memory the security functions allocated with LocalAlloc; freed with LocalFree.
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

// A security descriptor from SDDL text (the system's error when the text is not valid).
Error DescriptorFromSddl(const wchar_t* sddl, LocalMemory& out);

// The discretionary list of a descriptor; ERROR_OBJECT_NOT_FOUND when it has none. `list` is
// null for a present but null list.
Error DaclOf(PSECURITY_DESCRIPTOR descriptor, PACL& list);

// What VerifyNode judges: the protection flag, the list and, when protected, its entries. Fails
// only when the control flags cannot be read.
Result<DaclSnapshot> SnapshotOf(PSECURITY_DESCRIPTOR descriptor);

// The text form of a SID ("S-1-5-18").
Result<std::string> SidText(PSID sid);

}  // namespace vexil::platform::win32
