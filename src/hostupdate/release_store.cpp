#include "hostupdate/release_store.hpp"

#include <utility>

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/scope_exit.hpp"
#include "hostupdate/download.hpp"
#include "hostupdate/version.hpp"
#include "platform/native_files.hpp"
#include "platform/process.hpp"
#include "platform/owner_executable.hpp"
#include "platform/protected_node.hpp"
#include "platform/remove_tree.hpp"

namespace vexil::hostupdate {

namespace {

const Error ErrInitialOutsideRoot = Error::New("initial Host executable is outside the Host root");
const Error ErrStagedOutsideVersions = Error::New("staged executable is outside Host versions");
const Error ErrNotPending = Error::New("staged executable is not the pending release");
const Error ErrRollbackOutside = Error::New("rollback executable is outside Host versions");
const Error ErrStagedDiffers = Error::New("existing staged version differs; refusing to overwrite it");

Error nativeError(const platform::native::Status& status) {
  if (status.code == platform::native::Code::kNotExist) return Error::Wrap(status.text, {platform::ErrNotExist});
  return Error::New(status.text);
}

// Copies source into a new file at `target`: the copy, flush and close errors are joined.
// `reached` is told of the steps.
Error copyInto(const std::string& source, const std::string& target,
               const std::function<void(platform::WriteStep)>& reached) {
  auto in = platform::File::OpenRead(source);
  if (!in) return in.error();
  auto out = platform::File::CreateExclusive(target, 0600);
  if (!out) return out.error();
  reached(platform::WriteStep::kTempCreated);
  Error copyErr;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = in->Read(buffer);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (Error err = out->WriteAll(std::span<const std::uint8_t>(buffer.data(), *n))) {
      copyErr = std::move(err);
      break;
    }
  }
  if (!copyErr) reached(platform::WriteStep::kTempWritten);
  Error syncErr = copyErr ? Error{} : out->Sync();
  Error closeErr = out->Close();
  return Join(copyErr, syncErr, closeErr);
}

}  // namespace

std::string executableName() { return "vexil-host" + std::string(platform::kExecutableSuffix); }

void rejectPending(ActivationState& state) {
  if (state.Pending.empty()) return;
  ReleaseIdentity identity;
  if (state.PendingRelease) {
    identity = *state.PendingRelease;
  } else {
    // <versions>/<version>/vexil-host: the directory names the version.
    identity.Version = platform::BaseName(platform::CleanPath(state.Pending + platform::kPathSeparator + ".."));
    // A release this build staged for itself.
    identity.Platform = std::string(build::kPlatform);
  }
  for (const ReleaseIdentity& rejected : state.RejectedReleases) {
    if (rejected.Platform == identity.Platform && rejected.Version == identity.Version) return;
  }
  state.RejectedReleases.push_back(std::move(identity));
}

Result<ActivationState> ReadActivationState(const std::string& root) {
  const std::string path = platform::JoinPath({root, kActiveStateFile});
  auto text = platform::ReadWholeFile(path, std::size_t{1} << 20);
  if (!text) {
    if (Is(text.error(), platform::ErrNotExist)) return ActivationState{};
    return text.error();
  }
  ActivationState state;
  if (Error err = json::Decode(*text, state)) return err;
  return state;
}

std::optional<std::vector<std::string>> componentsBelow(const std::string& base, const std::string& path) {
  auto absBase = platform::AbsPath(base);
  auto absPath = platform::AbsPath(path);
  if (!absBase || !absPath) return std::nullopt;
  const auto split = [](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t sep = text.find(platform::kPathSeparator, start);
      if (sep == std::string_view::npos) sep = text.size();
      if (sep > start) parts.emplace_back(text.substr(start, sep - start));
      start = sep + 1;
    }
    return parts;
  };
  const std::vector<std::string> baseParts = split(*absBase);
  std::vector<std::string> pathParts = split(*absPath);
  // Cleaned absolute paths hold no "." or ".." elements: the path is below the base exactly
  // when the base's elements are a proper prefix of the path's.
  if (pathParts.size() <= baseParts.size()) return std::nullopt;
  for (std::size_t i = 0; i < baseParts.size(); ++i) {
    if (!platform::SamePathText(baseParts[i], pathParts[i])) return std::nullopt;
  }
  pathParts.erase(pathParts.begin(), pathParts.begin() + static_cast<std::ptrdiff_t>(baseParts.size()));
  return pathParts;
}

std::string ReleaseStore::binaryRoot() const { return BinaryRoot.empty() ? Root : BinaryRoot; }

bool ReleaseStore::withinRoot(const std::string& path) const {
  return componentsBelow(binaryRoot(), path).has_value();
}

bool ReleaseStore::withinVersions(const std::string& path) const {
  return componentsBelow(platform::JoinPath({binaryRoot(), kVersionsDir}), path).has_value();
}

namespace {

struct Guards {
  std::function<Error(const std::string&)> secure;
  std::function<Error(const std::string&)> verify;
};

Guards guardsOf(const ReleaseStore& store) {
  return {store.Secure ? store.Secure : platform::SecureNode, store.Verify ? store.Verify : platform::VerifyNode};
}

Error writeState(const ReleaseStore& store, ActivationState state) {
  state.Version = 1;
  const Guards guards = guardsOf(store);
  if (Error err = platform::MakeDirs(store.Root, 0700)) return err;
  if (Error err = guards.secure(store.Root)) return err;
  auto text = json::EncodeIndent(state, "", "  ");
  if (!text) return text.error();
  const std::string target = platform::JoinPath({store.Root, kActiveStateFile});
  const std::string temp = target + std::string(kTempSuffix);
  // A ".new" left by a writer that died is replaced; an unlink never follows a link.
  if (Error err = platform::RemoveFile(temp); err && !Is(err, platform::ErrNotExist)) return err;
  platform::WriteFailure failed = platform::ReplaceFileDurably(
      store.Root, target, temp, AsBytes(*text),
      {.mode = 0600, .prepareTemp = guards.secure, .onStep = store.OnWriteStep});
  if (failed) return failed.error;
  return guards.verify(target);
}

}  // namespace

Error ReleaseStore::CheckRelease(const ReleaseIdentity& release) {
  std::lock_guard lock(mu);
  auto state = ReadActivationState(Root);
  if (!state) return state.error();
  const std::string platform = release.Platform.empty() ? std::string(kDefaultPlatform) : release.Platform;
  for (const ReleaseIdentity& rejected : state->RejectedReleases) {
    if (rejected.Platform == platform && rejected.Version == release.Version) return ErrReleasePreviouslyFailed;
  }
  return {};
}

Error ReleaseStore::InitializeCurrent(const std::string& initialExecutable) {
  std::lock_guard lock(mu);
  if (!withinRoot(initialExecutable)) return ErrInitialOutsideRoot;
  auto state = ReadActivationState(Root);
  if (!state) return state.error();
  if (!state->Current.empty() || !state->Pending.empty()) return {};
  state->Current = initialExecutable;
  return writeState(*this, *state);
}

Result<std::string> ReleaseStore::RecoverCurrent() {
  std::lock_guard lock(mu);
  auto state = ReadActivationState(Root);
  if (!state) return state.error();
  if (state->Pending.empty()) return state->Current;
  rejectPending(*state);
  state->Current = state->Previous;
  state->Previous.clear();
  state->Pending.clear();
  state->PendingRelease.reset();
  if (Error err = writeState(*this, *state)) return err;
  return state->Current;
}

Result<std::string> ReleaseStore::Stage(const Context& /*ctx*/, const std::string& version,
                                        const std::string& source) {
  std::lock_guard lock(mu);
  // Only a release version may name a directory.
  if (auto order = compareVersions(version, "0.0.0"); !order) return order.error();
  const Guards guards = guardsOf(*this);
  const std::string versions = platform::JoinPath({binaryRoot(), kVersionsDir});
  if (Error err = platform::MakeDirs(versions, 0700)) return err;
  if (Error err = guards.secure(versions)) return err;

  std::string stageDir;
  for (int attempt = 0;; ++attempt) {
    stageDir = platform::JoinPath({versions, std::string(kStagePrefix) + encoding::Hex(RandomBytes(8))});
    const platform::native::Status made = platform::native::MakeDir(stageDir, 0700);
    if (made.ok()) break;
    if (made.code != platform::native::Code::kExists || attempt >= 100) return nativeError(made);
  }
  ScopeExit removeStage([&] { (void)platform::RemoveTree(stageDir); });
  if (Error err = guards.secure(stageDir)) return err;

  const std::string name = executableName();
  const std::string staged = platform::JoinPath({stageDir, name});
  const std::string temp = staged + std::string(kTempSuffix);
  const auto reached = [&](platform::WriteStep step) {
    if (OnWriteStep) OnWriteStep(step, staged);
  };
  ScopeExit removeTemp([&] { (void)platform::RemoveFile(temp); });
  if (Error err = copyInto(source, temp, reached)) return err;
  reached(platform::WriteStep::kTempFlushed);
  if (Error err = guards.secure(temp)) return err;
  if (Error err = platform::RenameOver(temp, staged)) return err;
  removeTemp.Release();
  const Error copied = CopySignatures ? CopySignatures(source, staged) : Error{};
  if (copied) return copied;
  if (Error err = guards.secure(staged)) return err;
  // The supervisor starts the staged executable as its worker.
  if (Error err = platform::AllowOwnerExecute(staged)) return err;
  if (Error err = guards.verify(staged)) return err;

  const std::string finalDir = platform::JoinPath({versions, version});
  const std::string finalExe = platform::JoinPath({finalDir, name});
  platform::native::Info info;
  const platform::native::Status found = platform::native::StatPath(finalDir, false, info);
  if (found.code == platform::native::Code::kNotExist) {
    const platform::native::Status moved = platform::native::Rename(stageDir, finalDir, false);
    if (!moved.ok()) return nativeError(moved);
    removeStage.Release();
    reached(platform::WriteStep::kRenamed);
    if (Error err = platform::SyncDir(versions)) return err;
    reached(platform::WriteStep::kDirFlushed);
    return finalExe;
  }
  if (!found.ok()) return nativeError(found);
  if (Error err = guards.verify(finalDir)) return err;
  if (Error err = guards.verify(finalExe)) return err;
  auto fresh = fileSHA256(staged);
  if (!fresh) return fresh.error();
  auto existing = fileSHA256(finalExe);
  if (!existing || *existing != *fresh) return ErrStagedDiffers;
  return finalExe;
}

Result<std::string> ReleaseStore::BeginRelease(const std::string& staged, const std::string& releaseID,
                                               const std::string& version, const std::string& platform,
                                               const std::string& sha256) {
  std::lock_guard lock(mu);
  if (!withinVersions(staged)) return ErrStagedOutsideVersions;
  auto state = ReadActivationState(Root);
  if (!state) return state.error();
  state->Previous = state->Current;
  state->Pending = staged;
  state->PendingRelease = ReleaseIdentity{releaseID, version, platform, sha256};
  if (Error err = writeState(*this, *state)) return err;
  return state->Current;
}

Error ReleaseStore::Commit(const std::string& staged) {
  std::lock_guard lock(mu);
  auto state = ReadActivationState(Root);
  if (!state) return state.error();
  if (staged != state->Pending) return ErrNotPending;
  state->Current = staged;
  state->Previous.clear();
  state->Pending.clear();
  state->PendingRelease.reset();
  return writeState(*this, *state);
}

Error ReleaseStore::Rollback(const std::string& executable) {
  std::lock_guard lock(mu);
  if (!executable.empty() && !withinRoot(executable)) return ErrRollbackOutside;
  auto state = ReadActivationState(Root);
  if (!state) return state.error();
  rejectPending(*state);
  state->Current = executable;
  state->Previous.clear();
  state->Pending.clear();
  state->PendingRelease.reset();
  return writeState(*this, *state);
}

}  // namespace vexil::hostupdate
