#include "enrolledhost/worker_loop.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "access/grant.hpp"
#include "base/build_settings.hpp"
#include "base/channel.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "base/timer.hpp"
#include "devicechannel/client.hpp"
#include "devicechannel/controller.hpp"
#include "enrolledhost/run_detail.hpp"
#include "hostruntime/runtime.hpp"
#include "observability/event.hpp"
#include "observability/pump.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "relay/relay.hpp"
#include "ssh/private_key.hpp"
#include "transport/runner.hpp"

namespace vexil::enrolledhost {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRelaySlots = 16;
constexpr std::chrono::seconds kRetryingObservationGap{60};
constexpr std::string_view kServerVersion = "SSH-2.0-VexilHost";
constexpr std::string_view kPlatform = build::kWindowsTarget ? "win-x64" : "linux-x64";

// This build performs no identity migration: a stored migration left by another release is not
// carried on, and migration commands from the Bridge are answered as not done.
const Error ErrMigrationUnavailable = NewSentinel("identity migrations are not available in this build");
constexpr std::string_view kMigrationUnavailableCode = "migration_unavailable";

void emit(progress::EventSink* sink, std::string_view stage, std::string_view message,
          const std::optional<progress::Fields>& fields = std::nullopt) {
  if (sink != nullptr) sink->Event(stage, message, fields);
}

// The SSH server's records of commands and file transfers, as operational events.
class PumpRecorder final : public transport::OperationRecorder {
 public:
  explicit PumpRecorder(std::shared_ptr<observability::Pump> pump) : pump_(std::move(pump)) {}
  void Record(const transport::OperationRecord& r) override {
    observability::Observe(pump_.get(), r.version, r.operation, r.outcome, r.duration, r.code, r.correlationId);
  }

 private:
  std::shared_ptr<observability::Pump> pump_;
};

// What ends a run's wait, from the task that saw it.
struct Outcome {
  enum class Kind { kRevoked, kChannel, kServer };
  Kind kind;
  Error err;
  std::string reason;  // kRevoked
};

std::string newBootID() {
  return std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(Time::Now().UnixNano());
}

// The operation a device-channel message counts for; empty: not observed.
std::string_view observedOperation(std::string_view type) {
  if (type == "access.authorize" || type == "access.revoke" || type == "device.revoke") return "authorization";
  if (type == "host.relay_open") return "relay";
  if (type == "host.bridge_migrate" || type == "host.tailnet_migrate" || type == "device.tenant_transfer" ||
      type == "host.transport_confirm" || type == "host.transport_migrate") {
    return "migration";
  }
  return {};
}

// A stored migration this build would have to carry on (or roll back) before running.
Error pendingTransportMigration(const persistent::State& s) {
  if (!persistent::transportPending(s)) return {};
  return Errorf("%w: transport migration %q is in phase %q", ErrMigrationUnavailable, s.TransportMigrationID,
                s.TransportMigrationPhase);
}
Error pendingBridgeMigration(const persistent::Enrollment& e) {
  if (!e.state.BridgeMigrationPhase.empty()) {
    return Errorf("%w: Bridge migration %q is in phase %q", ErrMigrationUnavailable, e.state.BridgeMigrationID,
                  e.state.BridgeMigrationPhase);
  }
  if (!e.secrets.PreviousDeviceCredential.empty()) {
    return Errorf("%w: a tenant transfer to %q is pending", ErrMigrationUnavailable, e.state.TenantID);
  }
  return {};
}

// One relay offer: dial the relay's host role and hand the connection to the SSH server. A
// failure is reported as an event only.
asio::awaitable<void> admitRelay(Context ctx, std::string bridgeURL, std::string credential, relay::Offer offer,
                                 std::shared_ptr<relay::Listener> listener, progress::EventSink* sink,
                                 std::shared_ptr<std::size_t> slots) {
  relay::DialSlot slot{slots, credential, offer};
  Result<std::shared_ptr<relay::Conn>> conn =
      co_await relay::Dial(ctx, std::move(bridgeURL), std::string(relay::kRoleHost), credential, offer);
  if (!conn) {
    if (!ctx.Done()) emit(sink, "relay", "connection admission failed");
    co_return;
  }
  std::shared_ptr<net::Stream> stream = std::move(*conn);
  (void)co_await listener->Deliver(ctx, stream);
}

// Clears the current grant when it expires; looks again whenever the grant changes.
asio::awaitable<void> watchGrantExpiry(Context ctx, std::shared_ptr<access::Manager> grants,
                                       std::shared_ptr<Notifier> changed) {
  while (!ctx.Done()) {
    std::optional<access::Grant> grant = grants->Current();
    if (!grant) {
      co_await (changed->Wait() || ctx.Wait());
      continue;
    }
    auto left = grant->ExpiresAt.Sub(Time::Now());
    if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
    auto woke = co_await (SleepFor(left) || changed->Wait() || ctx.Wait());
    if (woke.index() == 0) grants->ClearExpired(Time::Now());
  }
}

// Keeps the device channel connected until ctx ends (nil), the Bridge refuses the credential
// (ErrDeviceRevoked) or a handler asks for a restart (that request).
asio::awaitable<Error> runChannel(Context ctx, devicechannel::Client& client, progress::EventSink* sink,
                                  observability::Recorder* recorder, std::string version) {
  std::chrono::seconds delay{1};
  std::optional<Clock::time_point> lastRetrying;
  // The client takes its record from its ResumeState; this one only fills the parameter (named:
  // g++ 12 double-frees an aggregate temporary built inside a co_await expression).
  const devicechannel::Resume unused;
  for (;;) {
    Error err = co_await client.Run(ctx, unused);
    if (ctx.Done()) co_return Error{};
    if (Is(err, devicechannel::ErrCredentialRejected)) co_return Errorf("%w: %v", ErrDeviceRevoked, err);
    if (detail::IsRestartRequest(err)) co_return err;
    emit(sink, "bridge", "device channel disconnected", progress::Fields{{"error", err.Message()}});
    const auto now = Clock::now();
    if (!lastRetrying || now - *lastRetrying >= kRetryingObservationGap) {
      observability::Observe(recorder, version, "device_channel", "retrying", {}, "network_unavailable", "");
      lastRetrying = now;
    }
    co_await (SleepFor(delay) || ctx.Wait());
    if (ctx.Done()) co_return Error{};
    delay = detail::NextReconnectDelay(delay);
  }
}

// Reports each classified message's handling as an operational event.
devicechannel::MessageHandler observedHandler(devicechannel::MessageHandler inner,
                                              std::shared_ptr<observability::Pump> recorder, std::string version) {
  return [inner = std::move(inner), recorder = std::move(recorder), version = std::move(version)](
             Context ctx, devicechannel::Message message) -> asio::awaitable<Error> {
    const auto started = Clock::now();
    const std::string type = message.type;
    const std::string correlation = message.correlation_id;
    Error err = co_await inner(ctx, std::move(message));
    const std::string_view operation = observedOperation(type);
    if (!operation.empty()) {
      const bool restart = detail::IsRestartRequest(err);
      observability::Observe(recorder.get(), version, operation, restart ? "started" : err ? "failed" : "succeeded",
                             Clock::now() - started, err && !restart ? "operation_failed" : "ok", correlation);
    }
    co_return err;
  };
}

// An update notice handed to the configured handler, observed as an "update" operation.
asio::awaitable<Error> applyUpdate(Context ctx, devicechannel::UpdateNotice notice,
                                   std::function<Error(Context, const UpdateNotice&)> apply,
                                   std::shared_ptr<observability::Pump> pump, std::string version) {
  const std::string correlation = observability::Correlation("");
  const auto began = Clock::now();
  observability::Observe(pump.get(), version, "update", "started", {}, "ok", correlation);
  Error err = apply(ctx, notice);
  observability::Observe(pump.get(), version, "update", err ? "failed" : "succeeded", Clock::now() - began,
                         err ? "operation_failed" : "ok", correlation);
  co_return err;
}

// One run: load the identity, start the pump, the SSH server and the device channel, and wait
// for what ends the run.
asio::awaitable<Error> runOnce(Context parent, Config cfg) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto startup = [](std::string_view stage, Error cause) { return StartupFailure{std::string(stage), cause}.Err(); };

  if (!cfg.Store) co_return startup(kStageStateLoad, Error::New("persistent Host store is required"));
  Result<persistent::Enrollment> loaded = cfg.Store->Load();
  if (!loaded) co_return startup(kStageStateLoad, loaded.error());
  persistent::Enrollment enrollment = std::move(*loaded);
  struct Wipe {
    persistent::Enrollment& e;
    ~Wipe() { e.Wipe(); }
  } wipe{enrollment};
  if (Error err = enrollment.RequireRelayRuntime()) co_return startup(kStageTransportCheck, err);
  if (Error err = pendingTransportMigration(enrollment.state)) co_return startup(kStageTransportPrepare, err);
  if (Error err = pendingBridgeMigration(enrollment)) co_return startup(kStageBridgePrepare, err);

  const persistent::State& state = enrollment.state;
  const std::string version = cfg.HostVersion.empty() ? state.HostVersion : cfg.HostVersion;
  std::string credential = encoding::Base64URL(enrollment.secrets.DeviceCredential);
  struct WipeText {
    std::string& text;
    ~WipeText() { SecureWipe(text); }
  } wipeCredential{credential};

  // The operational event pump, for this run.
  observability::Config pumpConfig;
  pumpConfig.Directory = platform::JoinPath({cfg.Store->Root(), "observability", state.TenantID});
  pumpConfig.Version = version;
  pumpConfig.BridgeURL = state.BridgeURL;
  pumpConfig.Credential = credential;
  pumpConfig.Warn = [sink = cfg.Events](std::string_view code) { emit(sink, "observability", code); };
  std::shared_ptr<observability::Pump> pump = observability::Pump::Start(ex, std::move(pumpConfig), parent);
  auto observe = [&pump, &version](std::string_view operation, std::string_view outcome, Clock::duration took,
                                   std::string_view code, std::string_view correlation) {
    observability::Observe(pump.get(), version, operation, outcome, took, code, correlation);
  };
  const auto runStarted = Clock::now();
  const std::string runCorrelation = observability::Correlation("");
  observe("lifecycle", "started", {}, "ok", runCorrelation);

  // Named, not a structured binding: lambdas below capture both.
  auto [runCtx, runCancel] = WithCancel(parent);
  Context ctx = std::move(runCtx);
  CancelFunc cancelRun = std::move(runCancel);
  TaskGroup tasks(ex, ctx);
  Channel<Outcome> outcomes(ex, 4);
  // Shared with the grant manager's change callback, which may outlive this frame.
  auto runtimeHolder = std::make_shared<std::shared_ptr<hostruntime::Runtime>>();
  std::shared_ptr<hostruntime::Runtime>& runtime = *runtimeHolder;
  devicechannel::Client client;

  // Ends the run: everything started below is stopped and waited for before the result leaves.
  auto finish = [&](Error result) -> asio::awaitable<Error> {
    cancelRun();
    if (runtime) (void)runtime->Close();
    (void)co_await tasks.Wait();
    enrollment.Wipe();
    const bool ok = !result || detail::IsRestartRequest(result);
    observe("lifecycle", ok ? "succeeded" : "failed", Clock::now() - runStarted, ok ? "ok" : "operation_failed",
            runCorrelation);
    co_await pump->Close();
    co_return result;
  };

  Result<ssh::PrivateKey> hostKey = ssh::PrivateKey::FromSeed(enrollment.secrets.HostKeySeed);
  if (!hostKey) co_return co_await finish(hostKey.error());

  // Grant changes: sessions of another lease or key end; the expiry watcher looks again.
  auto grantChanged = std::make_shared<Notifier>(ex);
  auto onGrantChange = [ex, grantChanged, runtimeHolder](const std::optional<access::Grant>& previous,
                                                      const std::optional<access::Grant>& next) {
    const bool same = previous && next && previous->LeaseID == next->LeaseID &&
                      previous->SSHPublicKey == next->SSHPublicKey;
    asio::post(ex, [same, grantChanged, runtimeHolder] {
      if (!same && *runtimeHolder) (void)(*runtimeHolder)->Server->CloseConnections();
      grantChanged->Notify();
    });
  };
  Result<std::shared_ptr<access::Manager>> grants =
      access::Manager::New(state.DeviceID, state.GrantIssuerPublicKey, onGrantChange);
  if (!grants) co_return co_await finish(grants.error());

  auto listener = relay::Listener::New(ex);
  transport::ServerOptions options;
  options.Operations = std::make_shared<PumpRecorder>(pump);
  options.Version = version;
  options.HostKey = *hostKey;
  options.Authorizer = *grants;
  options.Runner = transport::NewDefaultRunner();
  options.Events = std::shared_ptr<progress::EventSink>(std::shared_ptr<void>(), cfg.Events);
  options.ServerVersion = std::string(kServerVersion);
  // The transport probe answers only during a transport migration, which this build never runs.
  options.CanTransportProbe = [](const std::shared_ptr<net::Stream>&) { return false; };
  options.OnTransportProbe = [](const std::shared_ptr<net::Stream>&) { return Error::New("no relay candidate"); };
  Result<std::shared_ptr<hostruntime::Runtime>> started = hostruntime::Start(listener, std::move(options));
  if (!started) co_return co_await finish(Errorf("start enrolled Host runtime: %w", started.error()));
  runtime = *started;

  tasks.Spawn([](Context c, std::shared_ptr<hostruntime::Runtime> rt, Channel<Outcome> out) -> asio::awaitable<void> {
    Error err = co_await rt->Serve(c);
    out.TrySend(Outcome{Outcome::Kind::kServer, err, {}});
  }(ctx, runtime, outcomes));
  tasks.Spawn(watchGrantExpiry(ctx, *grants, grantChanged));

  // The device channel and what its messages do.
  const std::string bootID = newBootID();
  const std::string hostKeyLine = hostKey->Public().AuthorizedKey();
  client.BridgeURL = state.BridgeURL;
  client.DeviceCredential = enrollment.secrets.DeviceCredential;
  client.HeartbeatInterval = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.HeartbeatInterval);
  client.OnConnected = [&] { observe("device_channel", "recovered", Clock::now() - runStarted, "ok", runCorrelation); };
  client.ResumeState = [&]() {
    devicechannel::Resume r;
    r.TransportMigrationID = state.TransportMigrationID;
    r.TransportMigrationPhase = state.TransportMigrationPhase;
    r.TransportCapabilities = {"relay-v1"};
    r.ActiveTransport = state.EffectiveTransport();
    r.HostSSHPublicKey = hostKeyLine;
    r.Platform = std::string(kPlatform);
    r.DeviceID = state.DeviceID;
    r.HostVersion = version;
    r.BootID = bootID;
    r.BridgeURL = client.BridgeURL;
    r.BridgeMigrationID = state.BridgeMigrationID;
    return r;
  };

  auto slots = std::make_shared<std::size_t>(0);
  devicechannel::Controller controller;
  controller.Grants = *grants;
  if (cfg.ApplyUpdate) {
    // The controller runs the update in a task of its own, which may outlive this run: the
    // handler owns what it uses.
    controller.OnUpdate = [apply = cfg.ApplyUpdate, pump, version](Context c, devicechannel::UpdateNotice notice) {
      return applyUpdate(std::move(c), std::move(notice), apply, pump, version);
    };
  }
  controller.OnHealthAcknowledged = [&](std::string releaseID, std::string ackVersion, std::string) -> Error {
    if (cfg.HealthAcknowledged) cfg.HealthAcknowledged(releaseID, ackVersion);
    return {};
  };
  controller.OnResumed = [&](Context c, devicechannel::Message) -> asio::awaitable<Error> {
    devicechannel::Health health{state.DeviceID, version, cfg.ReleaseID, "healthy", client.BridgeURL};
    Result<devicechannel::Message> m = devicechannel::New("host.health", bootID + "-health", health, Time::Now());
    if (!m) co_return m.error();
    co_return co_await client.Send(c, std::move(*m));
  };
  controller.OnDeviceRevoked = [outcomes](std::string reason) {
    outcomes.TrySend(Outcome{Outcome::Kind::kRevoked, {}, std::move(reason)});
  };
  controller.OnRelayOpen = [&](Context, relay::Offer offer) -> asio::awaitable<Error> {
    if (*slots >= kRelaySlots) {
      SecureWipe(offer.ticket);
      co_return Error{};  // every slot busy: the offer is dropped
    }
    ++*slots;
    tasks.Spawn(admitRelay(ctx, client.BridgeURL, credential, std::move(offer), listener, cfg.Events, slots));
    co_return Error{};
  };
  // Migration commands: answered as not done, never as done.
  controller.OnBridgeMigration = [&](Context c, devicechannel::BridgeMigration m) -> asio::awaitable<Error> {
    devicechannel::BridgeMigrationResult result{m.MigrationID, "rolled_back", client.BridgeURL,
                                                std::string(kMigrationUnavailableCode)};
    Result<devicechannel::Message> msg =
        devicechannel::New("host.bridge_migration_result", m.MigrationID + "-result", result, Time::Now());
    if (!msg) co_return msg.error();
    co_return co_await client.Send(c, std::move(*msg));
  };
  controller.OnTransportMigration = [&](Context c, devicechannel::TransportMigration m) -> asio::awaitable<Error> {
    devicechannel::TransportMigrationResult result{m.MigrationID, state.EffectiveTransport(), "rolled-back"};
    Result<devicechannel::Message> msg =
        devicechannel::New("device.transport_migration_result", m.MigrationID + "-state", result, Time::Now());
    if (!msg) co_return msg.error();
    co_return co_await client.Send(c, std::move(*msg));
  };
  controller.OnTransportConfirm = [](Context, devicechannel::TransportMigration) -> asio::awaitable<Error> {
    co_return Error::New("relay restart has not been verified");
  };
  controller.OnTransportProofAck = [](Context, devicechannel::TransportMigration) -> asio::awaitable<Error> {
    co_return Error::New("no matching transport proof awaiting acknowledgement");
  };
  controller.OnTenantTransfer = [](Context, devicechannel::TenantTransfer) -> asio::awaitable<Error> {
    co_return Errorf("tenant transfer: %w", ErrMigrationUnavailable);
  };
  client.Handler = observedHandler(
      [&controller](Context c, devicechannel::Message m) { return controller.Handle(std::move(c), std::move(m)); },
      pump, version);

  tasks.Spawn([](Context c, devicechannel::Client& cl, progress::EventSink* sink, observability::Recorder* rec,
                 std::string v, Channel<Outcome> out) -> asio::awaitable<void> {
    Error err = co_await runChannel(c, cl, sink, rec, v);
    out.TrySend(Outcome{Outcome::Kind::kChannel, err, {}});
  }(ctx, client, cfg.Events, pump.get(), version, outcomes));

  // The wait: the first outcome decides the run.
  Error result;
  auto got = co_await (outcomes.Receive() || parent.Wait());
  if (got.index() == 0 && std::get<0>(got)) {
    Outcome outcome = std::move(*std::get<0>(got));
    switch (outcome.kind) {
      case Outcome::Kind::kRevoked:
        emit(cfg.Events, "revocation", "device registration revoked", progress::Fields{{"reason", outcome.reason}});
        result = ErrDeviceRevoked;
        break;
      case Outcome::Kind::kChannel:  // nil when the stop came first
      case Outcome::Kind::kServer:
        result = parent.Done() ? Error{} : outcome.err;
        break;
    }
  }
  co_return co_await finish(result);
}

}  // namespace

namespace detail {

bool IsRestartRequest(const Error& err) {
  return Is(err, ErrTenantTransferRestart) || Is(err, ErrBridgeMigrationRestart) || Is(err, ErrTransportMigrationRestart);
}

asio::awaitable<Error> RunWithRestarts(Context ctx, const std::function<asio::awaitable<Error>(Context)>& run) {
  while (!ctx.Done()) {
    Error err = co_await run(ctx);
    if (!IsRestartRequest(err)) co_return err;
  }
  co_return Error{};
}

std::chrono::seconds NextReconnectDelay(std::chrono::seconds delay) {
  return delay < std::chrono::seconds(30) ? delay * 2 : delay;
}

}  // namespace detail

asio::awaitable<Error> Run(Context ctx, Config cfg) {
  const std::function<asio::awaitable<Error>(Context)> run = [&cfg](Context c) { return runOnce(std::move(c), cfg); };
  co_return co_await detail::RunWithRestarts(ctx, run);
}

}  // namespace vexil::enrolledhost
