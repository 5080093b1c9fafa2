#include "hostupdate/manager.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "artifacttrust/manifest.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/pool_task.hpp"
#include "base/scope_exit.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"
#include "platform/native_files.hpp"
#include "platform/remove_tree.hpp"

namespace vexil::hostupdate {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDownloadPrefix = "vexil-host-download-";
constexpr std::string_view kPackageFile = "vexil-host.exe";

Error restartRequired() { return Errorf("Host worker restart controller is required"); }
Error trackerRequired() { return Errorf("Host health tracker is required"); }
Error storeRequired() { return Errorf("Host release store is required"); }

// A new directory "vexil-host-download-<random>" in root (created 0700 when missing).
Result<std::string> makeDownloadDir(const std::string& root) {
  if (Error err = platform::MakeDirs(root, 0700)) return err;
  for (int attempt = 0;; ++attempt) {
    std::string dir = platform::JoinPath({root, std::string(kDownloadPrefix) + encoding::Hex(RandomBytes(8))});
    const platform::native::Status made = platform::native::MakeDir(dir, 0700);
    if (made.ok()) return dir;
    if (made.code != platform::native::Code::kExists || attempt >= 100) {
      if (made.code == platform::native::Code::kNotExist) return Error::Wrap(made.text, {platform::ErrNotExist});
      return Error::New(made.text);
    }
  }
}

// The directory that holds `path`.
std::string parentDir(const std::string& path) { return platform::JoinPath({path, ".."}); }

}  // namespace

// ---- Manager

asio::awaitable<Error> Manager::Apply(Context ctx, Notice notice) {
  std::string phase = "update_policy";
  bool retryable = false;
  // Every failure leaves as an ApplyError of the phase it happened in.
  const auto fail = [&](Error cause) -> Error {
    std::optional<ApplyError> inner = AsApplyError(cause);
    return ApplyError{.Retryable = retryable || (inner && inner->Retryable), .Stage = phase, .Err = std::move(cause)}
        .AsError();
  };

  // update_policy
  if (!Platform.empty() && Platform != noticePlatform(notice)) {
    co_return fail(Errorf("Host release targets a different platform"));
  }
  if (Error err = validateNotice(CurrentVersion, ExpectedPublisher, notice, ReleaseKeyID)) co_return fail(err);
  if (Activator) {
    if (std::optional<Error> refused = Activator->CheckRelease(notice); refused && *refused) co_return fail(*refused);
  }
  if (!Downloader || !Verifier || !Activator) co_return fail(Errorf("update dependencies are incomplete"));

  // The blocking checks run here, never on the caller's loop.
  asio::thread_pool pool{1};
  std::shared_ptr<platform::SignatureVerifier> verifier = Verifier;
  const auto hashOf = [&pool](std::string path) { return RunOnPool(pool, [path] { return fileSHA256(path); }); };
  const auto subjectOf = [&pool, verifier](std::string path) {
    return RunOnPool(pool, [verifier, path] { return verifier->Verify(path); });
  };

  // update_download
  phase = "update_download";
  Result<std::string> made = makeDownloadDir(DownloadRoot);
  if (!made) co_return fail(made.error());
  const std::string dir = *made;
  ScopeExit removeDownloads([dir] { (void)platform::RemoveTree(dir); });
  const std::string package = platform::JoinPath({dir, kPackageFile});
  if (Error err = co_await Downloader->Download(ctx, notice.PackageURL, package)) {
    retryable = true;
    co_return fail(Errorf("download Host release: %w", err));
  }

  // update_verify
  phase = "update_verify";
  Result<std::string> digest = co_await hashOf(package);
  if (!digest) co_return fail(digest.error());
  if (!EqualFoldASCII(*digest, notice.SHA256)) {
    co_return fail(Errorf("Host release SHA-256 mismatch: expected %s, got %s", notice.SHA256, *digest));
  }
  if (notice.SignatureScheme == kSchemeManifest) {
    const std::pair<std::string, std::string> metadata[] = {
        {notice.ManifestURL, platform::JoinPath({dir, kManifestFile})},
        {notice.SignatureURL, platform::JoinPath({dir, kSignatureFile})},
    };
    for (const auto& [url, destination] : metadata) {
      if (Error err = co_await Downloader->Download(ctx, url, destination)) {
        retryable = true;
        co_return fail(Errorf("download Host release signature metadata failed"));
      }
    }
    const std::string platformName(noticePlatform(notice));
    const std::string key = ReleaseKey;
    const std::string keyID = ReleaseKeyID;
    const std::string version = notice.Version;
    auto checkManifest = [package, platformName, version, key, keyID]() -> Error {
      Result<artifacttrust::Manifest> manifest = artifacttrust::Verify(package, platformName, version, key, keyID);
      return manifest ? Error{} : manifest.error();
    };
    if (Error err = co_await RunOnPool(pool, std::move(checkManifest))) co_return fail(err);
  }
  Result<std::string> subject = co_await subjectOf(package);
  if (!subject) co_return fail(Errorf("verify Host release signature: %w", subject.error()));
  if (*subject != ExpectedPublisher || *subject != notice.Publisher) {
    co_return fail(Errorf("Host release publisher %q is not expected publisher %q", *subject, ExpectedPublisher));
  }

  // update_stage: the store copies the file, so the activator's staging runs on the pool too.
  phase = "update_stage";
  std::shared_ptr<hostupdate::Activator> activator = Activator;
  auto stagedAnswer = std::make_shared<std::optional<Result<std::string>>>();
  auto stage = [stagedAnswer, activator, ctx, version = notice.Version, package]() -> asio::awaitable<void> {
    Result<std::string> answer = co_await activator->Stage(ctx, version, package);
    stagedAnswer->emplace(std::move(answer));
  };
  co_await asio::co_spawn(pool, std::move(stage), asio::use_awaitable);
  if (!**stagedAnswer) co_return fail(Errorf("stage Host release: %w", (*stagedAnswer)->error()));
  const std::string staged = ***stagedAnswer;
  Result<std::string> stagedDigest = co_await hashOf(staged);
  if (!stagedDigest || !EqualFoldASCII(*stagedDigest, notice.SHA256)) {
    co_return fail(Join(Errorf("staged Host release failed SHA-256 re-verification"),
                        stagedDigest ? Error{} : stagedDigest.error()));
  }
  Result<std::string> stagedSubject = co_await subjectOf(staged);
  if (!stagedSubject || *stagedSubject != ExpectedPublisher) {
    co_return fail(Join(Errorf("staged Host release failed publisher re-verification"),
                        stagedSubject ? Error{} : stagedSubject.error()));
  }

  // update_activate
  phase = "update_activate";
  Result<std::string> previous = co_await activator->Activate(ctx, staged);
  if (!previous) co_return fail(Errorf("activate Host release: %w", previous.error()));

  // From here a failure puts the previous executable back, even when the caller was cancelled.
  const auto rollback = [&]() -> asio::awaitable<Error> {
    Error err = co_await activator->Rollback(Context::Background(), *previous);
    if (err) phase = "update_rollback";
    co_return err;
  };

  // update_health
  phase = "update_health";
  const auto timeout = HealthTimeout > std::chrono::steady_clock::duration::zero()
                           ? HealthTimeout
                           : std::chrono::steady_clock::duration(kDefaultHealthTimeout);
  auto [healthCtx, endHealth] = WithTimeout(ctx, co_await asio::this_coro::executor, timeout);
  ScopeExit endHealthWait([end = endHealth] { end(); });
  if (Error waited = co_await activator->WaitHealthy(healthCtx, notice.ReleaseID, notice.Version)) {
    Error rolledBack = co_await rollback();
    co_return fail(Join(Errorf("new Host did not acknowledge healthy Bridge handshake: %w", waited), rolledBack));
  }

  // update_commit
  phase = "update_commit";
  if (Error committed = co_await activator->Commit(ctx, staged)) {
    Error rolledBack = co_await rollback();
    co_return fail(Join(Errorf("commit Host release: %w", committed), rolledBack));
  }
  co_return Error{};
}

// ---- StagedActivator

std::optional<Error> StagedActivator::CheckRelease(const Notice& notice) {
  if (Store == nullptr) return storeRequired();
  return Store->CheckRelease(IdentityForNotice(notice));
}

asio::awaitable<Result<std::string>> StagedActivator::Stage(Context ctx, std::string version, std::string downloaded) {
  if (Store == nullptr) co_return storeRequired();
  co_return Store->Stage(ctx, version, downloaded);
}

asio::awaitable<Result<std::string>> StagedActivator::Activate(Context /*ctx*/, std::string staged) {
  if (Store == nullptr) co_return storeRequired();
  ReleaseIdentity identity = Release;
  if (identity.Version.empty()) {
    identity = ReleaseIdentity{.Version = platform::BaseName(parentDir(staged)), .Platform = std::string(kDefaultPlatform)};
  }
  Result<std::string> previous =
      Store->BeginRelease(staged, identity.ReleaseID, identity.Version, identity.Platform, identity.SHA256);
  if (!previous) co_return previous.error();
  // The trial stays pending; the next RecoverCurrent rejects it.
  if (!Restart) co_return restartRequired();
  Error restarted = co_await Restart(staged);
  if (!restarted) co_return *previous;
  Error rolledBack = Store->Rollback(*previous);
  Error restartedPrevious = co_await Restart(*previous);
  co_return Join(restarted, rolledBack, restartedPrevious);
}

asio::awaitable<Error> StagedActivator::WaitHealthy(Context ctx, std::string releaseID, std::string version) {
  if (!Health) co_return trackerRequired();
  co_return co_await Health->Wait(std::move(ctx), std::move(releaseID), std::move(version));
}

asio::awaitable<Error> StagedActivator::Commit(Context /*ctx*/, std::string staged) {
  if (!Health) co_return trackerRequired();
  if (Store == nullptr) co_return storeRequired();
  ReleaseStore* store = Store;
  co_return Health->Commit(Release.ReleaseID, Release.Version, [store, &staged] { return store->Commit(staged); });
}

asio::awaitable<Error> StagedActivator::Rollback(Context /*ctx*/, std::string previous) {
  if (Store == nullptr) co_return storeRequired();
  if (Error err = Store->Rollback(previous)) co_return err;
  if (!Restart) co_return restartRequired();
  co_return co_await Restart(previous);
}

}  // namespace vexil::hostupdate
