#pragma once
// The Host's own executables and active.json, the record of which one is committed, which one
// is on trial and which releases failed their trial.
//
//   hostupdate::ReleaseStore store{.Root = root, .BinaryRoot = root};
//   store.InitializeCurrent(root + "/bin/vexil-host");
//   Result<std::string> current = store.RecoverCurrent();   // ends an interrupted trial
//   Result<std::string> staged = store.Stage(ctx, "0.17.0", downloaded);
//   store.BeginRelease(*staged, id, "0.17.0", "linux-x64", sha);  ... store.Commit(*staged);
//
// Layout under the binary root B (the Host root unless set): B/bin/vexil-host(.exe) is the
// installed executable; B/versions/<version>/vexil-host(.exe) one staged release, never
// overwritten; B/versions/.stage-<random>/ a staging directory removed on every path.
// active.json (indented JSON) lives in Root and is replaced by renaming a written, secured
// ".new" sibling over it: a crash at any step leaves the old or the new whole file.
//
// Every operation holds the store's mutex and reads active.json afresh; only one store value may
// write a given root (the supervisor's). Other processes read the file without the lock.
//
// States of active.json and the operations between them (S a staged executable, A and X others):
//
//   no file            InitializeCurrent(A)  committed: current = A
//   committed (A)      BeginRelease(S)       trial: current = A, previous = A, pending = S
//   trial              Commit(S)             committed: current = S, trial fields cleared
//   trial              Rollback(A)           committed: current = A, S's release rejected
//   trial              RecoverCurrent        committed: current = previous, S's release rejected
//   committed          Rollback(X)           committed: current = X, nothing rejected
//   committed          RecoverCurrent        unchanged
//
// The rejected list only grows; a release is rejected by platform and version (its id and digest
// are kept for information only). Staged version directories are never deleted here.
//
// Writing active.json: create the root and secure it; remove a ".new" left by an interrupted
// write; write the indented text to the ".new" sibling (owner read/write), flush, close, secure
// it, rename it over active.json, flush the directory, verify active.json. Errors of these steps
// are returned unchanged and nothing of the temporary file survives a failure.
//
// Errors: ErrReleasePreviouslyFailed; "initial Host executable is outside the Host root";
// "staged executable is outside Host versions"; "staged executable is not the pending release";
// "rollback executable is outside Host versions"; "existing staged version differs; refusing to
// overwrite it"; file-system, guard and JSON errors unchanged.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/file_io.hpp"

namespace vexil::hostupdate {

inline const Error ErrReleasePreviouslyFailed =
    NewSentinel("Host release previously failed activation; publish a newer version");

inline constexpr std::string_view kActiveStateFile = "active.json";
inline constexpr std::string_view kTempSuffix = ".new";
inline constexpr std::string_view kBinDir = "bin";
inline constexpr std::string_view kVersionsDir = "versions";
inline constexpr std::string_view kStagePrefix = ".stage-";
// A release's platform when a notice does not say.
inline constexpr std::string_view kDefaultPlatform = "win-x64";

// "vexil-host" plus the platform's executable suffix: the name of the installed and of every
// staged executable.
std::string executableName();

// One release as active.json records it: keys "release_id" (omitted when empty), "version",
// "platform", "sha256" (omitted when empty).
struct ReleaseIdentity {
  std::string ReleaseID;
  std::string Version;
  std::string Platform;
  std::string SHA256;
};

// active.json, keys in this order; empty texts, an absent pending release and an empty rejected
// list are omitted.
struct ActivationState {
  std::int64_t Version = 1;
  std::string Current;
  std::string Previous;
  std::string Pending;
  std::optional<ReleaseIdentity> PendingRelease;
  std::vector<ReleaseIdentity> RejectedReleases;
};

// Moves the pending release, if any, to the rejected list: its pending_release, or else a release
// with the version named by the pending executable's directory and this build's platform
// ("win-x64" or "linux-x64": the store only ever stages its own platform's releases). Nothing is
// added when a rejected release has the same platform and version. The trial fields stay.
void rejectPending(ActivationState& state);

// Reads active.json under `root`: a missing file is {Version 1}; other read errors and JSON that
// does not decode are returned. Unknown keys are ignored; "version" is not checked.
Result<ActivationState> ReadActivationState(const std::string& root);

// Aggregate-initialised: hostupdate::ReleaseStore store{.Root = root, .BinaryRoot = root};
// neither copyable nor movable (it holds its mutex).
struct ReleaseStore {
  std::string Root;        // holds active.json
  std::string BinaryRoot;  // executables live below it; empty means Root
  // Guards of the protected nodes; absent means platform::SecureNode / VerifyNode.
  std::function<Error(const std::string&)> Secure;
  std::function<Error(const std::string&)> Verify;
  // Runs after a staged executable is in place; absent does nothing.
  std::function<Error(const std::string& source, const std::string& destination)> CopySignatures;
  // Told of each durable step of a write of active.json and of a staged executable (tests stop
  // a writer there); empty in production.
  platform::WriteStepHook OnWriteStep;

  // ErrReleasePreviouslyFailed when a rejected release has the same platform and version.
  Error CheckRelease(const ReleaseIdentity& release);
  Error InitializeCurrent(const std::string& initialExecutable);
  Result<std::string> RecoverCurrent();
  Result<std::string> Stage(const Context& ctx, const std::string& version, const std::string& source);
  Result<std::string> BeginRelease(const std::string& staged, const std::string& releaseID,
                                   const std::string& version, const std::string& platform,
                                   const std::string& sha256);
  Error Commit(const std::string& staged);
  Error Rollback(const std::string& executable);

  // Lexical containment, links not resolved: both paths are made absolute and the path must lie
  // strictly below the base (the base itself is not inside). Windows compares without regard to
  // letter case, as its file system does.
  bool withinRoot(const std::string& path) const;      // below the binary root
  bool withinVersions(const std::string& path) const;  // below <binary root>/versions

  // The binary root in effect (BinaryRoot, else Root).
  std::string binaryRoot() const;

  // Serialises every operation of this store value; not for callers.
  std::mutex mu;
};

// The path components of `path` strictly below `base`, both made absolute and cleaned
// (compared as the platform's file system compares names); nullopt when the path is the base
// itself, lies elsewhere, or a path cannot be made absolute.
std::optional<std::vector<std::string>> componentsBelow(const std::string& base, const std::string& path);

}  // namespace vexil::hostupdate

template <>
inline constexpr auto vexil::json::kFields<vexil::hostupdate::ReleaseIdentity> = [] {
  using R = vexil::hostupdate::ReleaseIdentity;
  return Fields(Field("release_id", &R::ReleaseID, kOmitEmpty), Field("version", &R::Version),
                Field("platform", &R::Platform), Field("sha256", &R::SHA256, kOmitEmpty));
}();
template <>
inline constexpr auto vexil::json::kFields<vexil::hostupdate::ActivationState> = [] {
  using R = vexil::hostupdate::ActivationState;
  return Fields(Field("version", &R::Version), Field("current", &R::Current, kOmitEmpty),
                Field("previous", &R::Previous, kOmitEmpty), Field("pending", &R::Pending, kOmitEmpty),
                Field("pending_release", &R::PendingRelease, kOmitEmpty),
                Field("rejected_releases", &R::RejectedReleases, kOmitEmpty));
}();
