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
#include "progress/redactor.hpp"
#include "progress/reporter.hpp"

namespace vexil::app {

namespace {

bool platformSupported() { return build::kPlatform == "win-x64" || build::kPlatform == "linux-x64"; }

// The session owner's first step: obtain and check the capsule, and report it. The rest of the
// session (claim, record, relay, SSH) is not part of this build yet.
RescueResult runSessionOwner(const Context& ctx, progress::Writer console, bootstrap::Config config) {
  auto redactor = std::make_shared<progress::Redactor>();
  progress::Reporter reporter(std::move(console), redactor);

  boost::asio::io_context ioc(1);
  std::optional<bootstrap::Resolved> resolved;
  auto resolve = [&]() -> boost::asio::awaitable<void> {
    resolved.emplace(co_await bootstrap::ResolveCapsule(ctx, config));
  };
  boost::asio::co_spawn(ioc, resolve(), [](std::exception_ptr) {});
  ioc.run();
  if (!resolved) {
    Error err = Errorf("resolve session capsule did not complete");
    reporter.Errorf("capsule", err);
    return {2, err};
  }
  if (resolved->Err) {
    reporter.Errorf("capsule", resolved->Err);
    return {2, resolved->Err};
  }

  const capsule::Capsule& c = resolved->Capsule;
  redactor->Add(c.Secrets());
  redactor->Add(resolved->Token);
  reporter.Event("capsule", "session capsule accepted",
                 progress::Fields{{"session", c.SessionCode},
                                  {"fingerprint", c.Fingerprint()},
                                  {"expires_at", FormatRFC3339(c.ExpiresAt)}});

  return {4, Errorf("Rescue session owner is not available in this build")};
}

}  // namespace

RescueResult runRescueWithBootstrap(const std::string& executablePath, const std::string& codeOverride) {
  if (!platformSupported()) {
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
  // The recovery prompter and the promotion handler factory arrive with the session owner.
  return runSessionOwner(Context::Background(), progress::StdoutWriter(), std::move(config));
}

}  // namespace vexil::app
