#pragma once
// The signed release manifest: a small JSON file naming a Linux release executable, signed with
// an ECDSA P-256 key whose public half is pinned into the build.
//
//   Result<artifacttrust::Manifest> m = artifacttrust::Verify(dir + "/vexil-host", "linux-x64",
//       "0.17.0", build::kReleaseManifestKey, build::kReleaseKeyID);
//
// "release-manifest.json" and "release-manifest.sig" are read from the executable's directory.
// Verify checks the signature over the manifest's exact bytes before reading anything in it,
// refuses duplicate or unknown members and trailing content, checks the identity (schema 1,
// platform "linux-x64", executable "vexil-host", the key id, a canonical version, a size within
// 1..250 MiB, a 64-digit digest), the requested version, the capsule issuer key (canonical
// base64 of an uncompressed P-256 point), and finally the executable itself: a regular file (no
// link) of the stated size, the same file when opened as when looked at, with the stated SHA-256.
// Every failure is one of the errors below or a file-system error; nothing on disk changes.
// Blocks while it reads and hashes.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace vexil::artifacttrust {

inline const Error ErrTrustNotConfigured = NewSentinel("Linux release trust is not configured");
inline const Error ErrInvalidPinnedKey = NewSentinel("invalid pinned release public key");
inline const Error ErrPinnedKeyNotP256 = NewSentinel("release key must use ECDSA P-256");
inline const Error ErrSignatureInvalid = NewSentinel("release manifest signature is invalid");
inline const Error ErrNotAnObject = NewSentinel("release manifest must be an object");
inline const Error ErrDuplicateField = NewSentinel("duplicate release manifest field");
inline const Error ErrMalformedManifest = NewSentinel("malformed release manifest");
inline const Error ErrTrailingContent = NewSentinel("trailing release manifest content");
inline const Error ErrIdentityInvalid = NewSentinel("release manifest identity is invalid or unsupported");
inline const Error ErrVersionMismatch = NewSentinel("signed release version does not match requested version");
inline const Error ErrIssuerKeyMissing =
    NewSentinel("release manifest requires the Rescue issuer public key; rebuild this Linux release");
inline const Error ErrIssuerKeyNotOnCurve = NewSentinel("release manifest Rescue issuer is not a P-256 public point");
inline const Error ErrInvalidHash = NewSentinel("invalid release manifest hash");
inline const Error ErrExecutableMismatch = NewSentinel("release executable type or size mismatch");
inline const Error ErrExecutableChanged = NewSentinel("release executable changed during verification");
inline const Error ErrExecutableHash = NewSentinel("release executable hash mismatch");
inline const Error ErrMetadataNotBounded = NewSentinel("release metadata must be a bounded regular file");
inline const Error ErrMetadataChanged = NewSentinel("release metadata changed during verification");
inline const Error ErrMetadataTooLarge = NewSentinel("release metadata exceeds limit");

inline constexpr std::size_t kManifestLimit = 16'384;
inline constexpr std::size_t kSignatureLimit = 256;
inline constexpr std::int64_t kMaxExecutableSize = 262'144'000;

struct Manifest {
  std::int64_t SchemaVersion = 0;
  std::string Platform;
  std::string Version;
  std::string Executable;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string KeyID;
  std::string CapsuleIssuerPublicKey;
};

// `pinnedKey`: standard base64 of the DER SubjectPublicKeyInfo; `requestedVersion` may be empty.
Result<Manifest> Verify(const std::string& executable, std::string_view platform, std::string_view requestedVersion,
                        std::string_view pinnedKey, std::string_view keyID);

// The bytes of a regular file (no link) of 1..limit bytes, the same file when opened as when
// looked at.
Result<Bytes> readRegular(const std::string& path, std::size_t limit);

// The top-level members must be the manifest's eight, each once.
Error rejectDuplicateFields(std::string_view manifest);

// Called with the path between the look at a file (without following links) and its opening,
// by Verify and readRegular. Only tests set one, to replace the file in that window; an empty
// hook (the default) is never called. Not for concurrent use with Verify.
using BeforeOpenHook = std::function<void(const std::string& path)>;
void SetBeforeOpenHookForTesting(BeforeOpenHook hook);

}  // namespace vexil::artifacttrust
