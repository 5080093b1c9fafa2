#pragma once
// Machine-bound data protection: bytes protected here can be recovered only on this machine (and,
// with the protected access list on the file that holds them, only by the system and
// administrators).
//
//   auto protector = platform::MachineProtector();
//   Result<Bytes> sealed = protector->Protect(plain);
//   Result<SecretBytes> opened = protector->Unprotect(*sealed);   // exactly `plain` again
//
// Windows: DPAPI with machine scope (CryptProtectData / CryptUnprotectData, no UI).
// Linux: AES-256-GCM under a 32-byte machine key kept in a file readable by its owner only
// (root in production), created on first Protect. The sealed form is a version byte, a random
// 12-byte nonce, the ciphertext and the 16-byte tag; the version byte is authenticated too.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"

namespace vexil::platform {

class Protector {
 public:
  virtual ~Protector() = default;
  // Seals `data`. Empty input is refused.
  virtual Result<Bytes> Protect(std::span<const std::uint8_t> data) = 0;
  // Opens what Protect sealed on this machine; damaged or foreign input fails.
  virtual Result<SecretBytes> Unprotect(std::span<const std::uint8_t> data) = 0;
};

// The production protector of this platform. It holds no state and may be shared freely.
std::shared_ptr<Protector> MachineProtector();

// Linux: where the machine key lives: $ProgramData/Vexil/machine-protection.key, with
// "/var/lib" standing in for an unset or empty ProgramData. Empty on Windows (DPAPI keeps its
// own keys).
std::string MachineKeyPath();

}  // namespace vexil::platform
