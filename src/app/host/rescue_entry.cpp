#include "app/host/rescue_entry.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/build_settings.hpp"
#include "base/context.hpp"
#include "base/host_version.hpp"
#include "base/time.hpp"
#include "bootstrap/bootstrap.hpp"
#include "capsule/capsule.hpp"
#include "enrollment/consume.hpp"
#include "host/owner.hpp"
#include "host/recovery.hpp"
#include "hostservice/service.hpp"
#include "persistent/store.hpp"
#include "platform/data_protection.hpp"
#include "platform/protected_node.hpp"
#include "platform/signature_verifier.hpp"
#include "progress/reporter.hpp"
#include "promotion/handler.hpp"
#include "promotion/service.hpp"

namespace vexil::app {

namespace {

// Runs the session owner on this thread's event loop until it returns.
RescueResult runSessionOwner(progress::Writer console, bootstrap::Config config) {
  boost::asio::io_context ioc(1);
  std::optional<host::ExitResult> result;
  boost::asio::co_spawn(ioc, host::Run(Context::Background(), std::move(console), std::move(config)),
                        [&](std::exception_ptr failure, host::ExitResult r) {
                          result = failure ? host::ExitResult{4, Errorf("Rescue session owner failed")} : std::move(r);
                          // Whatever the session left behind on the loop ends with the process.
                          ioc.stop();
                        });
  ioc.run();
  if (!result) return {4, Errorf("Rescue session owner did not complete")};
  return {result->code, result->err};
}

// One consume at the Bridge with a client of its own, which lives in this frame for the consume.
boost::asio::awaitable<Result<persistent::Enrollment>> consumeBound(Context ctx, std::string bridgeURL,
                                                                    std::string code, std::string hostVersion,
                                                                    std::string fingerprint) {
  enrollment::Client client;
  co_return co_await client.ConsumeBound(std::move(ctx), std::move(bridgeURL), std::move(code),
                                         std::move(hostVersion), std::move(fingerprint));
}

}  // namespace

bootstrap::ControlHandlerFactory promotionHandlerFactory(const std::string& executablePath) {
  return [executablePath](const capsule::Capsule& capsule) -> std::shared_ptr<transport::ControlHandler> {
    const std::string fingerprint = capsule.Fingerprint();
    Result<std::shared_ptr<persistent::Store>> store = persistent::NewStoreWithGuards(
        persistent::DefaultRoot(), platform::MachineProtector(), platform::SecureNode, platform::VerifyNode);
    if (!store) {
      return std::make_shared<promotion::Handler>(fingerprint,
                                                  std::make_shared<promotion::errorOperations>(store.error()));
    }
    auto service = std::make_shared<promotion::Service>();
    service->Executable = executablePath;
    service->ExpectedPublisher = std::string(build::kExpectedPublisher);
    service->HostVersion = std::string(build::HostVersion());
    service->SessionFingerprint = fingerprint;
    service->Store = *store;
    service->VerifyPublisher = [](const std::string& path) { return platform::AuthenticodeVerifier{}.Verify(path); };
    service->PreflightInstall = [] { return hostservice::PreflightInstall(); };
    service->Install = [](const std::string& exe, const std::string& root) { return hostservice::Install(exe, root); };
    service->Repair = [](const std::string& exe, const std::string& root) { return hostservice::Repair(exe, root); };
    service->Consume = [](Context ctx, std::string bridgeURL, std::string code, std::string hostVersion,
                          std::string sessionFingerprint) {
      return consumeBound(std::move(ctx), std::move(bridgeURL), std::move(code), std::move(hostVersion),
                          std::move(sessionFingerprint));
    };
    service->AcquireLifecycleLock = [] { return hostservice::AcquireLifecycleLock(); };
    return std::make_shared<promotion::Handler>(fingerprint, std::move(service));
  };
}

RescueResult runRescueWithBootstrap(const std::string& executablePath, const std::string& codeOverride) {
  if (!build::kPlatformSupported) {
    return {4, Errorf("Vexil Host enrollment and Rescue are not implemented for this platform")};
  }
  Result<capsule::IssuerKey> issuer = capsule::ParseIssuerPublicKey(build::kCapsuleIssuerKey);
  if (!issuer) return {4, Errorf("invalid embedded capsule issuer: %w", issuer.error())};

  bootstrap::Config config;
  config.BootstrapCode = codeOverride;
  config.Executable = executablePath;
  config.MutexNamespace = "Global\\";
  config.SelfDelete = codeOverride.empty();
  config.IssuerKey = *issuer;
  config.BridgeURL = std::string(build::kBridgeURL);
  config.Recovery = host::NewDefaultRecoveryPrompter();
  config.ControlHandler = promotionHandlerFactory(executablePath);
  return runSessionOwner(progress::StdoutWriter(), std::move(config));
}

}  // namespace vexil::app
