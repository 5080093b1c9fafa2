#include "lifecycle/state.hpp"

#include <algorithm>

#include "platform/file_io.hpp"

namespace vexil::lifecycle {

namespace {

// Go's strconv.FormatInt(n, 36).
std::string base36(std::int64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const bool negative = n < 0;
  // Work in unsigned arithmetic so that the most negative value has a magnitude too.
  std::uint64_t u = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(n)
                             : static_cast<std::uint64_t>(n);
  std::string out;
  do {
    out.push_back(kDigits[u % 36]);
    u /= 36;
  } while (u != 0);
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

// A failed replacement of session.json, worded by the step it failed in.
Error saveFailure(const platform::WriteFailure& failed) {
  switch (failed.stage) {
    case platform::WriteStage::kCreate:
      return Errorf("create session state: %w", failed.error);
    case platform::WriteStage::kWrite:
      return Errorf("write session state: %w", failed.error);
    case platform::WriteStage::kFlush:
      return Errorf("flush session state: %w", failed.error);
    case platform::WriteStage::kClose:
      return Errorf("close session state: %w", failed.error);
    case platform::WriteStage::kPrepare:
      return Errorf("secure session state: %w", failed.error);
    case platform::WriteStage::kRename:
      return Errorf("replace session state: %w", failed.error);
    case platform::WriteStage::kSyncDir:
      return Errorf("flush session directory: %w", failed.error);
  }
  return failed.error;
}

}  // namespace

std::string tempStatePath(const std::string& path, Time now) {
  return path + ".tmp" + base36(now.UnixNano());
}

Store::Store(std::string dir, platform::NodeGuard secure, platform::NodeGuard verify)
    : dir_(std::move(dir)),
      path_(platform::JoinPath({dir_, kStateFileName})),
      secure_(std::move(secure)),
      verify_(std::move(verify)) {}

Result<std::shared_ptr<Store>> NewStoreWithGuards(std::string dir, platform::NodeGuard secure,
                                                  platform::NodeGuard verify) {
  if (!secure || !verify) return Error::New("acl guards are required");
  std::shared_ptr<Store> store(new Store(std::move(dir), std::move(secure), std::move(verify)));
  {
    std::lock_guard lock(store->mu_);
    if (Error err = store->ensureDirLocked()) return err;
  }
  if (Error err = store->verify_(store->dir_)) return Errorf("verify session directory acl: %w", err);
  return store;
}

Error Store::ensureDirLocked() {
  if (created_ && platform::PathExists(dir_)) return {};
  if (Error err = platform::MakeDirs(dir_, 0700)) return Errorf("create session directory: %w", err);
  // Only the session directory itself is secured; its parents are left as they are.
  if (Error err = secure_(dir_)) return Errorf("secure session directory: %w", err);
  created_ = true;
  return {};
}

Error Store::Save(const State& input) {
  std::lock_guard lock(mu_);
  State state = input;
  if (state.Version == 0) state.Version = 1;
  auto encoded = json::EncodeIndent(state, "", "  ");
  if (!encoded) return Errorf("encode session state: %w", encoded.error());
  if (Error err = ensureDirLocked()) return err;

  const std::string tmp = tempStatePath(path_, Time::Now());
  platform::WriteFailure failed = platform::ReplaceFileDurably(dir_, path_, tmp, AsBytes(*encoded),
                                                               {.prepareTemp = secure_, .onStep = stepHook_});
  if (failed) return saveFailure(failed);
  if (Error err = secure_(path_)) return Errorf("re-secure session state: %w", err);
  if (Error err = verify_(path_)) return Errorf("verify session state acl: %w", err);

  auto reopened = ReadState(dir_);
  if (!reopened) return Errorf("reopen session state: %w", reopened.error());
  if (reopened->SessionCode != state.SessionCode || reopened->CloseStage != state.CloseStage) {
    return Error::New("reopened session state did not match the written state");
  }
  return {};
}

void Store::SetWriteStepHook(platform::WriteStepHook hook) {
  std::lock_guard lock(mu_);
  stepHook_ = std::move(hook);
}

Error Store::Remove() {
  std::lock_guard lock(mu_);
  if (Error err = platform::RemoveFile(path_); err && !Is(err, platform::ErrNotExist)) {
    return Errorf("remove session state: %w", err);
  }
  // Succeeds only when nothing else is left in the directory.
  (void)platform::RemoveEmptyDir(dir_);
  return {};
}

Result<State> ReadState(const std::string& dir) {
  const std::string path = platform::JoinPath({dir, kStateFileName});
  auto text = platform::ReadWholeFile(path, kMaxStateFileSize);
  if (!text) {
    if (Is(text.error(), platform::ErrNotExist)) return ErrNoSessionState;
    return Errorf("read session state: %w", text.error());
  }
  State state;
  if (Error err = json::Decode(*text, state)) return Errorf("decode session state: %w", err);
  return state;
}

std::string_view DecisionName(Decision decision) {
  switch (decision) {
    case Decision::kFresh:
      return "fresh";
    case Decision::kResume:
      return "resume";
    case Decision::kCleanup:
      return "cleanup";
  }
  return "";
}

Result<Decision> DecideExisting(std::string_view sessionCode, Time now, const State& existing) {
  if (existing.SessionCode.empty()) return Decision::kFresh;
  if (existing.SessionCode != sessionCode) {
    return Errorf("persisted session %s does not match executable session %s",
                  existing.SessionCode, sessionCode);
  }
  if (!now.Before(existing.ExpiresAt)) return Decision::kCleanup;
  const std::string& stage = existing.CloseStage;
  if (stage.empty() || stage == kCloseStageActive) return Decision::kResume;
  if (stage == kCloseStageCloseCommitted || stage == kCloseStageCleanupRequested) {
    return Decision::kCleanup;
  }
  return Errorf("persisted session has unknown lifecycle stage %q", stage);
}

}  // namespace vexil::lifecycle
