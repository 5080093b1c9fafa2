#pragma once
// The supervisor the Host service runs: it picks the committed Host executable (after ending an
// interrupted trial), checks its publisher, runs it as the worker process, listens to the
// worker's lines, hands update notices to the update function with a bounded retry, records
// health acknowledgements and keeps the start-up journal (diagnostics.hpp) in the Host root.
//
//   hostsupervisor::Config cfg{.Root = root, .InitialExecutable = exe, .InitialVersion = "0.16.3",
//                              .ExpectedPublisher = kExpectedPublisher};
//   Error err = co_await hostsupervisor::Run(ctx, std::move(cfg));
//   // nil: ctx ended (the worker was told to stop, and killed after 30 s if it did not)
//   // enrolledhost::ErrDeviceRevoked: the worker reported a revocation
//   // otherwise why it stopped, e.g. "active Host worker exited: exit status 3"
//
// The end of the committed worker ends Run with an error, which the service turns into a failure
// so that the service manager starts everything again. A worker that ends while it is an update
// candidate does not: the update rolls back and restarts the previous executable.
//
// Pieces owned by other packages come in as functions: the maintenance observer and the pending
// check (absent: nothing is ever pending, and the observer waits for the context's end), and the
// update itself (absent: ApplyWithManager, the update manager of hostupdate).
//
// Run and everything it starts run on the caller's event loop; the publisher check, which blocks,
// runs on a thread of Run's own.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "enrolledhost/worker_loop.hpp"
#include "hostsupervisor/worker_controller.hpp"
#include "hostsupervisor/worker_process.hpp"
#include "hostupdate/health_tracker.hpp"
#include "hostupdate/notice.hpp"
#include "hostupdate/release_store.hpp"
#include "platform/signature_verifier.hpp"

namespace vexil::hostsupervisor {

inline const Error ErrMaintenancePending = NewSentinel("whole-bundle maintenance is pending");

inline constexpr std::chrono::seconds kDefaultHealthTimeout{120};
// The waits before the second, third and fourth attempt at a notice whose failure is retryable.
using RetryDelays = std::array<std::chrono::steady_clock::duration, 3>;
inline constexpr RetryDelays kUpdateRetryDelays{std::chrono::seconds(5), std::chrono::seconds(30),
                                               std::chrono::seconds(120)};

// What one update attempt gets to work with.
struct UpdateRequest {
  enrolledhost::UpdateNotice Notice;
  std::string Platform;           // "win-x64" or "linux-x64"
  std::string CurrentVersion;     // the version the supervisor runs now
  std::string ExpectedPublisher;
  std::string DownloadRoot;       // the Host root joined with "staging"
  std::chrono::steady_clock::duration HealthTimeout{};
  std::shared_ptr<hostupdate::HealthTracker> Health;
  hostupdate::ReleaseStore* Store = nullptr;
  std::shared_ptr<platform::SignatureVerifier> Verifier;
  // Replaces the running worker with one started from `executable` (publisher check and journal
  // included); the notice's release id is passed when the executable's version is the notice's.
  std::function<boost::asio::awaitable<Error>(std::string executable)> Restart;
};

// Applies one notice; an error may be (or wrap) a hostupdate::ApplyError.
using ApplyUpdateFunc = std::function<boost::asio::awaitable<Error>(Context, UpdateRequest)>;
// The production update: hostupdate::Manager with the HTTPS downloader, the request's verifier
// and the staged activator over the request's store, health tracker and restart.
boost::asio::awaitable<Error> ApplyWithManager(Context ctx, UpdateRequest request);
// The manager's notice, field for field.
hostupdate::Notice NoticeFor(const enrolledhost::UpdateNotice& notice);
// Watches maintenance of the Host root until ctx ends; whatever it returns ends the supervisor.
using MaintenanceObserver = std::function<boost::asio::awaitable<Error>(Context, std::string root)>;
// Whether whole-bundle maintenance is pending for the Host root.
using MaintenancePendingCheck = std::function<Result<bool>(const std::string& root)>;

struct Config {
  std::string Root;               // the Host root of the state store
  std::string InitialExecutable;  // the running service executable
  std::string InitialVersion;     // the embedded Host version
  std::string ExpectedPublisher;  // the build-time expected publisher subject
  std::chrono::steady_clock::duration HealthTimeout = kDefaultHealthTimeout;

  // Absent: platform::AuthenticodeVerifier.
  std::shared_ptr<platform::SignatureVerifier> Verifier;
  // Absent: waits for the context's end and returns nil.
  MaintenanceObserver ObserveMaintenance;
  // Absent: never pending.
  MaintenancePendingCheck MaintenancePending;
  // Absent: StartProcessWorker.
  StartWorkerFunc StartWorker;
  // How long a worker may take to stop before it is killed; zero means kWorkerStopLimit (30 s).
  std::chrono::steady_clock::duration WorkerStopLimit{};
  // Absent: ApplyWithManager.
  ApplyUpdateFunc ApplyUpdate;
  RetryDelays UpdateRetryDelays = kUpdateRetryDelays;
  // Told one line per update attempt (the journal keeps only codes); absent: nothing.
  std::function<void(const std::string&)> Log;
};

boost::asio::awaitable<Error> Run(Context ctx, Config cfg);

// The version of the executable at `path`: `fallback` when it is the initial executable, else
// the name of its directory when that is a canonical version, else `fallback`.
std::string versionForPath(const std::string& path, const std::string& initialExecutable, std::string_view fallback);

// Whether an update attempt that ended with `err` is tried again, and after how long: only update
// errors marked retryable, after attempts 1, 2 and 3 (by default 5 s, 30 s, 120 s).
std::pair<std::chrono::steady_clock::duration, bool> updateRetryDelay(const Error& err, int attempt,
                                                                      const RetryDelays& delays = kUpdateRetryDelays);

// Whether the end of a worker is taken care of without ending the supervisor: true for an instance
// that is no longer current; false for a worker that is not an update candidate (no release id);
// otherwise the health tracker's FailPending for the candidate's release.
bool handleCandidateExit(const WorkerController& workers, hostupdate::HealthTracker& health, const WorkerEvent& event);

}  // namespace vexil::hostsupervisor
