#pragma once
// The enrolled worker loop as the worker process entry sees it: the configuration the entry
// fills, the run function, and the errors by which a run ends.
//
//   enrolledhost::Config cfg{.Store = store, .Events = &sink, .HostVersion = "0.16.3"};
//   Error err = co_await enrolledhost::Run(ctx, cfg);   // nil once ctx ends
//   if (Is(err, enrolledhost::ErrDeviceRevoked)) ...     // the Bridge revoked the device
//   if (auto f = enrolledhost::AsStartupFailure(err)) f->Stage ...   // "state_load", ...
//
// A run that ends with a restart request (a staged identity migration) is started again
// in-process; Run returns only the first result that is not one.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "devicechannel/payloads.hpp"
#include "persistent/store.hpp"
#include "progress/event_sink.hpp"

namespace vexil::enrolledhost {

inline const Error ErrDeviceRevoked = NewSentinel("Vexil Host device registration was revoked");
inline const Error ErrTenantTransferRestart = NewSentinel("Vexil Host tenant transfer requires worker restart");
inline const Error ErrBridgeMigrationRestart =
    NewSentinel("Vexil Host Bridge endpoint migration requires worker restart");
inline const Error ErrTransportMigrationRestart = NewSentinel("Vexil Host transport migration requires worker restart");

// Start-up stages a StartupFailure carries.
inline constexpr std::string_view kStageStateLoad = "state_load";
inline constexpr std::string_view kStageTransportCheck = "transport_check";
inline constexpr std::string_view kStageTransportPrepare = "transport_prepare";
inline constexpr std::string_view kStageBridgePrepare = "bridge_prepare";
inline constexpr std::string_view kStageMaintenancePrepare = "maintenance_prepare";

// A run that could not start: which step failed, and why. As an Error (Err) its text is
// "Host startup <stage>: <cause's text>" and it wraps the cause, so Is sees through it.
struct StartupFailure {
  std::string Stage;
  Error Cause;

  Error Err() const;
};

// The outermost StartupFailure in err's chain, if there is one.
std::optional<StartupFailure> AsStartupFailure(const Error& err);

// The update notice the Bridge sends with "host.update_notice"; the worker forwards it to the
// supervisor unchanged.
using UpdateNotice = devicechannel::UpdateNotice;

struct Config {
  // Required: the enrolled identity.
  std::shared_ptr<persistent::Store> Store;
  // Optional: receives human-oriented progress events. Must outlive the run.
  progress::EventSink* Events = nullptr;
  // Device channel heartbeat interval; zero means the client's default (30 seconds).
  std::chrono::steady_clock::duration HeartbeatInterval{};
  // Optional: handles an update notice (the worker entry forwards it to the supervisor).
  std::function<Error(Context, const UpdateNotice&)> ApplyUpdate;
  // Optional: called when the Bridge acknowledges the worker's health.
  std::function<void(std::string_view releaseID, std::string_view version)> HealthAcknowledged;
  // Version of this worker; empty means the stored state's host_version.
  std::string HostVersion;
  // Release id of the running worker, reported in health messages; may be empty.
  std::string ReleaseID;
  // Expected publisher subject for the automatic maintenance reconciler.
  std::string MaintenancePublisher;
  // How long a Bridge endpoint or transport candidate may wait for its proof before it is rolled
  // back.
  std::chrono::steady_clock::duration MigrationTimeout = std::chrono::seconds(120);
};

// Runs the worker until ctx ends (nil), the device is revoked (ErrDeviceRevoked), or a run
// fails with anything but a restart request (that error).
boost::asio::awaitable<Error> Run(Context ctx, Config cfg);

// The signature of Run, for callers that take the loop as a parameter.
using RunFunc = std::function<boost::asio::awaitable<Error>(Context, Config)>;

}  // namespace vexil::enrolledhost
