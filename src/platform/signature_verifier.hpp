#pragma once
// Who signed an executable: the publisher check in front of every program the Host did not build
// itself (its own installer, a worker it starts, a downloaded release, a bundle executable).
//
//   platform::AuthenticodeVerifier verifier;
//   Result<std::string> signer = verifier.Verify(path);    // blocks; at most 45 s on Windows
//   if (!signer) return Errorf("verify release: %w", signer.error());
//   if (*signer != build::kExpectedPublisher) ...          // callers compare byte for byte
//
// The answer is the signer certificate's subject as Windows renders it: attribute=value pairs,
// most specific first, separated by ", " ("CN=Vexil Ltd, O=Vexil Ltd, L=Leeds, S=Yorkshire,
// C=GB"). Anything but a valid signature is an error: "Authenticode status is <status>" with one
// of the status words below (so an unsigned file reads "Authenticode status is NotSigned"), or
// the failure that kept the check from running.
//
// Windows: the system's Authenticode query, run by PowerShell (authenticode_query.hpp).
// Linux: a detached CMS signature appended to the file in the layout of signed kernel modules,
// verified against the system trust store (appended_signature.hpp); scripts/sign writes it.
//
// Verify keeps no state and blocks its thread (the Windows query waits for its PowerShell
// process): call it from a worker thread, never on the event loop. Calls may run concurrently.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexil::platform {

// The status words of a signature check, as Windows' Authenticode query reports them.
inline constexpr std::string_view kSignatureValid = "Valid";
inline constexpr std::string_view kSignatureNotSigned = "NotSigned";
inline constexpr std::string_view kSignatureHashMismatch = "HashMismatch";
inline constexpr std::string_view kSignatureNotTrusted = "NotTrusted";
inline constexpr std::string_view kSignatureUnknownError = "UnknownError";

// The longest one check may take; the Windows query's process is killed then.
inline constexpr std::chrono::seconds kSignatureCheckTimeout{45};

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // The signer subject of the file at `path`.
  virtual Result<std::string> Verify(const std::string& path) = 0;
};

// The verifier of this platform (Authenticode on Windows, the appended signature on Linux). It
// has no fields; callers that want a plain function bind one's Verify.
class AuthenticodeVerifier final : public SignatureVerifier {
 public:
  Result<std::string> Verify(const std::string& path) override;
};

// The outcome of a check as both platforms report it: the subject when `status` is "Valid" and
// the subject is not empty, else "Authenticode status is <status>".
Result<std::string> signerFromStatus(std::string_view status, std::string subject);

}  // namespace vexil::platform
