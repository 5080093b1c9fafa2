#include "app/host/rescue_entry.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/build_settings.hpp"
#include "base/context.hpp"
#include "base/time.hpp"
#include "bootstrap/bootstrap.hpp"
#include "capsule/capsule.hpp"
#include "host/owner.hpp"
#include "host/recovery.hpp"
#include "progress/reporter.hpp"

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

}  // namespace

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
  // The promotion handler (the control subsystem) is not part of this build.
  return runSessionOwner(progress::StdoutWriter(), std::move(config));
}

}  // namespace vexil::app
