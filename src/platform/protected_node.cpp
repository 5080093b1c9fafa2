#include "platform/protected_node.hpp"

namespace vexil::platform {

NodeGuards DefaultNodeGuards() { return NodeGuards{SecureNode, VerifyNode}; }

Result<std::set<std::string>> fullControlTrustees(const std::vector<AceEntry>& entries) {
  std::set<std::string> trustees;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AceEntry& entry = entries[i];
    if (entry.readError) return Errorf("read ace %d: %w", i, entry.readError);
    if (entry.type == kAccessAllowedAceType && (entry.mask & kFileAllAccess) == kFileAllAccess) {
      trustees.insert(entry.sid);
    }
  }
  if (trustees.empty()) return Error::New("dacl contains no full-control allow entries");
  return trustees;
}

Error verifyDacl(const std::string& path, const DaclSnapshot& dacl) {
  if (!dacl.protectedFromInheritance) {
    return Errorf("acl of %s is not protected from inheritance", path);
  }
  if (dacl.daclError) return Errorf("read dacl of %s: %w", path, dacl.daclError);
  if (dacl.daclNull) return Errorf("acl of %s is missing", path);
  auto trustees = fullControlTrustees(dacl.entries);
  if (!trustees) return trustees.error();
  for (const char* required : {kLocalSystemSid, kAdministratorsSid}) {
    if (!trustees->contains(required)) {
      return Errorf("acl of %s does not grant full control to %s", path, required);
    }
  }
  return {};
}

}  // namespace vexil::platform
