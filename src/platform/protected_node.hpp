#pragma once
// Protected file nodes: every directory and file that holds state, credentials, logs, releases
// or maintenance data is locked down to the operating system and administrators, and checked
// again before it is trusted.
//
// Windows: the node's discretionary list becomes "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
// (LocalSystem and Administrators with full control, inheritance from the parent blocked).
// Linux: the node is owned by the effective user (root in production) with mode 0700 for a
// directory and a program file (owner execute bit set) and 0600 for any other file; symbolic
// links are refused on both sides.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vexil::platform {

// A guard applied to, or checked on, one path. Stores receive a pair of them so that tests can
// substitute their own.
using NodeGuard = std::function<Error(const std::string& path)>;

// Replaces the node's access control with the protected one.
Error SecureNode(const std::string& path);
// Succeeds when the node still carries an access control equivalent to the protected one.
Error VerifyNode(const std::string& path);

// The platform's pair of guards.
struct NodeGuards {
  NodeGuard secure;
  NodeGuard verify;
};
NodeGuards DefaultNodeGuards();

// ---- Decision logic over a discretionary list, shared by the Windows implementation and tests.

// Trustees that must hold full control, in the order they are checked.
inline constexpr const char* kLocalSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";
// Access-allowed entry type and the mask of all standard and specific file rights.
inline constexpr std::uint8_t kAccessAllowedAceType = 0;
inline constexpr std::uint32_t kFileAllAccess = 0x1F01FF;

// One entry of a list as read from the system: either a read failure for that index or the
// entry's type, access mask and the text form of its trustee (which may be empty for entries
// that are not full-control allow entries).
struct AceEntry {
  Error readError;
  std::uint8_t type = 0;
  std::uint32_t mask = 0;
  std::string sid;
};

// What the verifier learned about a node's security descriptor.
struct DaclSnapshot {
  bool protectedFromInheritance = false;  // SE_DACL_PROTECTED
  Error daclError;                         // reading the list failed, or no list present
  bool daclNull = false;                   // a present but null list
  std::vector<AceEntry> entries;
};

// The trustees holding full control in a list. Fails with "read ace %d: %w" on the first entry
// that could not be read and with "dacl contains no full-control allow entries" when none does.
Result<std::set<std::string>> fullControlTrustees(const std::vector<AceEntry>& entries);

// The verification rules after the descriptor and its control flags were read.
Error verifyDacl(const std::string& path, const DaclSnapshot& dacl);

}  // namespace vexil::platform
