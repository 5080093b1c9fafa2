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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vexil::hostupdate {

inline const Error ErrReleasePreviouslyFailed =
    NewSentinel("Host release previously failed activation; publish a newer version");

inline constexpr std::string_view kActiveStateFile = "active.json";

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

// Reads active.json under `root`: a missing file is {Version 1}; other read errors and JSON that
// does not decode are returned. Unknown keys are ignored; "version" is not checked.
Result<ActivationState> ReadActivationState(const std::string& root);

class ReleaseStore {
 public:
  std::string Root;        // holds active.json
  std::string BinaryRoot;  // executables live below it; empty means Root
  // Guards of the protected nodes; absent means platform::SecureNode / VerifyNode.
  std::function<Error(const std::string&)> Secure;
  std::function<Error(const std::string&)> Verify;
  // Runs after a staged executable is in place; absent does nothing.
  std::function<Error(const std::string& source, const std::string& destination)> CopySignatures;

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

 private:
  std::mutex mu_;
};

}  // namespace vexil::hostupdate
