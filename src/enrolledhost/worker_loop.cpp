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
#include "enrolledhost/migrations.hpp"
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
// The wait loop's sleep while no migration deadline is armed.
constexpr std::chrono::hours kNoDeadline{24};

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
  persistent::Enrollment enrollment;
  struct Wipe {
    persistent::Enrollment& e;
    ~Wipe() { e.Wipe(); }
  } wipe{enrollment};
  // Loads the record and checks that this build may run it.
  auto load = [&]() -> Error {
    enrollment.Wipe();
    Result<persistent::Enrollment> loaded = cfg.Store->Load();
    if (!loaded) return startup(kStageStateLoad, loaded.error());
    enrollment = std::move(*loaded);
    if (Error err = enrollment.RequireRelayRuntime()) return startup(kStageTransportCheck, err);
    return {};
  };
  if (Error err = load()) co_return err;
  // A staged migration becomes the candidate of this run; an unproven candidate of an earlier run
  // is rolled back.
  if (Error err = cfg.Store->PrepareTransportMigration()) co_return startup(kStageTransportPrepare, err);
  Result<bool> bridgeCandidate = cfg.Store->PrepareBridgeMigration();
  if (!bridgeCandidate) co_return startup(kStageBridgePrepare, bridgeCandidate.error());
  if (Error err = load()) co_return err;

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
  Migrations::Hooks hooks;
  hooks.send = [&client](Context c, devicechannel::Message m) { return client.Send(std::move(c), std::move(m)); };
  hooks.observe = [&observe, &runCorrelation](std::string_view operation, std::string_view outcome,
                                              Clock::duration took, std::string_view code) {
    observe(operation, outcome, took, code, runCorrelation);
  };
  hooks.spawn = [&tasks](asio::awaitable<void> task) { tasks.Spawn(std::move(task)); };
  hooks.events = cfg.Events;
  Migrations migrations(cfg.Store, std::move(hooks),
                        Migrations::RunRecord{state.DeviceID, state.GrantIssuerPublicKey, state.EffectiveTransport(),
                                              state.TransportMigrationID, state.TransportMigrationPhase,
                                              state.BridgeMigrationID},
                        *bridgeCandidate, cfg.MigrationTimeout);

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
  options.CanTransportProbe = [&migrations](const std::shared_ptr<net::Stream>& conn) {
    return migrations.CanTransportProbe(conn);
  };
  options.OnTransportProbe = [&migrations, ctx](const std::shared_ptr<net::Stream>&) {
    return migrations.OnTransportProbe(ctx);
  };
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
    if (Result<persistent::Enrollment> now = cfg.Store->Load()) {
      now->Wipe();
      r.TransportMigrationPhase = now->state.TransportMigrationPhase;
    }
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
  controller.OnHealthAcknowledged = [&](Context c, devicechannel::HealthAck ack) -> asio::awaitable<Error> {
    if (Error err = co_await migrations.OnHealthAcknowledged(c, ack, client.BridgeURL)) co_return err;
    if (cfg.HealthAcknowledged) cfg.HealthAcknowledged(ack.ReleaseID, ack.Version);
    co_return Error{};
  };
  controller.OnResumed = [&](Context c, devicechannel::Message) -> asio::awaitable<Error> {
    if (Error err = co_await migrations.OnResumed(c)) co_return err;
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
  controller.OnBridgeMigration = [&migrations](Context c, devicechannel::BridgeMigration m) {
    return migrations.OnBridgeMigration(std::move(c), std::move(m));
  };
  controller.OnTenantTransfer = [&migrations](Context c, devicechannel::TenantTransfer t) {
    return migrations.OnTenantTransfer(std::move(c), std::move(t));
  };
  controller.OnTransportMigration = [&migrations](Context c, devicechannel::TransportMigration m) {
    return migrations.OnTransportMigration(std::move(c), std::move(m));
  };
  controller.OnTransportProofAck = [&migrations](Context c, devicechannel::TransportMigration m) {
    return migrations.OnTransportProofAck(std::move(c), std::move(m));
  };
  controller.OnTransportConfirm = [&migrations](Context c, devicechannel::TransportMigration m) {
    return migrations.OnTransportConfirm(std::move(c), std::move(m));
  };
  client.Handler = observedHandler(
      [&controller](Context c, devicechannel::Message m) { return controller.Handle(std::move(c), std::move(m)); },
      pump, version);

  tasks.Spawn([](Context c, devicechannel::Client& cl, progress::EventSink* sink, observability::Recorder* rec,
                 std::string v, Channel<Outcome> out) -> asio::awaitable<void> {
    Error err = co_await runChannel(c, cl, sink, rec, v);
    out.TrySend(Outcome{Outcome::Kind::kChannel, err, {}});
  }(ctx, client, cfg.Events, pump.get(), version, outcomes));

  // The wait: the first outcome, or a passed migration deadline, decides the run. The proofs
  // disarm the deadlines from the channel task; a wake-up finds them gone.
  auto decide = [&](const Outcome& outcome) -> Error {
    switch (outcome.kind) {
      case Outcome::Kind::kRevoked:
        emit(cfg.Events, "revocation", "device registration revoked", progress::Fields{{"reason", outcome.reason}});
        return ErrDeviceRevoked;
      case Outcome::Kind::kChannel:
        // A refused credential may be the candidate's: the previous identity comes back.
        if (Is(outcome.err, ErrDeviceRevoked)) return migrations.OnCredentialRejected(outcome.err);
        return outcome.err;
      case Outcome::Kind::kServer:
        return outcome.err;
    }
    return outcome.err;
  };
  Error result;
  for (;;) {
    const std::optional<Clock::time_point> deadline = migrations.NextDeadline();
    const Clock::duration left = deadline ? *deadline - Clock::now() : kNoDeadline;
    co_await (outcomes.Ready() || parent.Wait() || SleepFor(left));
    if (parent.Done()) break;
    if (std::optional<Outcome> outcome = outcomes.TryReceive()) {
      // A task that ended because the stop came first ends the run with nil.
      result = parent.Done() ? Error{} : decide(*outcome);
      break;
    }
    const Clock::time_point now = Clock::now();
    if (std::optional<Clock::time_point> d = migrations.BridgeDeadline(); d && now >= *d) {
      if ((result = migrations.BridgeTimedOut())) break;
    }
    if (std::optional<Clock::time_point> d = migrations.TransportDeadline(); d && now >= *d) {
      result = migrations.TransportTimedOut();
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
