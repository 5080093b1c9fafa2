#pragma once
// The update manager: one notice becomes a committed new Host release, or a clean refusal or
// rollback.
//
//   hostupdate::Manager m{.Platform = "linux-x64", .CurrentVersion = "0.16.3",
//                         .ExpectedPublisher = subject, .DownloadRoot = root + "/staging",
//                         .HealthTimeout = 120s, .Downloader = std::make_shared<HTTPDownloader>(),
//                         .Verifier = std::make_shared<platform::AuthenticodeVerifier>(),
//                         .Activator = std::make_shared<StagedActivator>(...)};
//   Error e = co_await m.Apply(ctx, notice);   // nothing, or an ApplyError (apply_error.hpp)
//
// Phases, each failure an ApplyError carrying the phase it happened in: "update_policy" (platform,
// validateNotice, the activator's CheckRelease, dependencies), "update_download" (a temporary
// "vexil-host-download-<random>" directory under DownloadRoot, removed on every path; the package
// as "vexil-host.exe"; retryable), "update_verify" (SHA-256 against the notice, the signed manifest
// for "ecdsa-p256-sha256", the publisher), "update_stage" (the release store, then the staged
// copy's digest and publisher again), "update_activate" (restart on the staged executable),
// "update_health" (the healthy acknowledgement within HealthTimeout, else rollback),
// "update_commit", and "update_rollback" when a rollback itself failed. A failure after the
// activation rolls back to the previous executable with a context that is never cancelled, so the
// rollback runs even when the caller has given up.
//
// The production activator:
//
//   auto activator = std::make_shared<hostupdate::StagedActivator>();
//   activator->Store = &store;                        // the supervisor's release store
//   activator->Restart = [&](std::string exe) { return workers.Restart(ctx, exe, ...); };
//   activator->Health = health;                       // Acknowledge / FailPending come from the worker
//   activator->Release = hostupdate::IdentityForNotice(notice);
//
// Blocking work (hashing, the publisher check, the manifest check) runs on a thread of the
// manager's own, never on the caller's event loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/build_settings.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "hostupdate/apply_error.hpp"
#include "hostupdate/download.hpp"
#include "hostupdate/health_tracker.hpp"
#include "hostupdate/notice.hpp"
#include "hostupdate/release_store.hpp"
#include "platform/signature_verifier.hpp"

namespace vexil::hostupdate {

inline constexpr std::chrono::seconds kDefaultHealthTimeout{120};

class Activator {
 public:
  virtual ~Activator() = default;
  // Makes the staged executable the running one; the previous executable's path.
  virtual boost::asio::awaitable<Result<std::string>> Activate(Context ctx, std::string staged) = 0;
  virtual boost::asio::awaitable<Error> Commit(Context ctx, std::string staged) = 0;
  virtual boost::asio::awaitable<Error> Rollback(Context ctx, std::string previous) = 0;
  // The downloaded executable, staged for `version`; the staged path.
  virtual boost::asio::awaitable<Result<std::string>> Stage(Context ctx, std::string version,
                                                           std::string downloaded) = 0;
  virtual boost::asio::awaitable<Error> WaitHealthy(Context ctx, std::string releaseID, std::string version) = 0;
  // Offered by activators that know refused releases: nullopt when not offered.
  virtual std::optional<Error> CheckRelease(const Notice&) { return std::nullopt; }
};

// The production activator: the release store, the supervisor's restart and the health tracker.
class StagedActivator final : public Activator {
 public:
  ReleaseStore* Store = nullptr;
  // Replaces the running worker with one started from the executable.
  std::function<boost::asio::awaitable<Error>(std::string executable)> Restart;
  std::shared_ptr<HealthTracker> Health;
  ReleaseIdentity Release;  // the release being applied (IdentityForNotice)

  boost::asio::awaitable<Result<std::string>> Activate(Context ctx, std::string staged) override;
  boost::asio::awaitable<Error> Commit(Context ctx, std::string staged) override;
  boost::asio::awaitable<Error> Rollback(Context ctx, std::string previous) override;
  boost::asio::awaitable<Result<std::string>> Stage(Context ctx, std::string version, std::string downloaded) override;
  boost::asio::awaitable<Error> WaitHealthy(Context ctx, std::string releaseID, std::string version) override;
  std::optional<Error> CheckRelease(const Notice& notice) override;
};

struct Manager {
  std::string Platform;  // empty: any
  std::string CurrentVersion;
  std::string ExpectedPublisher;
  std::string DownloadRoot;
  std::chrono::steady_clock::duration HealthTimeout{};  // not positive: kDefaultHealthTimeout
  std::shared_ptr<hostupdate::Downloader> Downloader;
  std::shared_ptr<platform::SignatureVerifier> Verifier;
  std::shared_ptr<hostupdate::Activator> Activator;
  // The pinned release manifest key and its identifier (the build's; tests give their own).
  std::string ReleaseKey{build::kReleaseManifestKey};
  std::string ReleaseKeyID{build::kReleaseKeyID};

  // Nothing on success (the caller then runs notice.Version); otherwise an ApplyError.
  boost::asio::awaitable<Error> Apply(Context ctx, Notice notice);
};

}  // namespace vexil::hostupdate
