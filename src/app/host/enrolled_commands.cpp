#include "app/host/enrolled_commands.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/host/dispatch.hpp"
#include "app/host/read_secret.hpp"
#include "base/build_settings.hpp"
#include "base/host_version.hpp"
#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "enrollment/consume.hpp"
#include "hostsupervisor/supervisor.hpp"
#include "hostupdate/release_store.hpp"
#include "platform/file_io.hpp"

namespace vexil::app {

namespace {

// The code without surrounding white space (Unicode white space too: a code pasted with a
// non-breaking space still works), as a secret of its own.
SecretString trimmedCode(const SecretBytes& line) { return SecretString(TrimSpace(AsText(line.View()))); }

boost::asio::awaitable<void> consumeInto(std::optional<Result<persistent::Enrollment>>& result,
                                         std::string bridgeURL, std::string code) {
  result.emplace(co_await enrollment::Client{}.ConsumeBound(Context::Background(), std::move(bridgeURL),
                                                            std::move(code), std::string(build::HostVersion()), ""));
}

}  // namespace

Result<persistent::Enrollment> consumeCode(const std::string& bridgeURL, std::string code) {
  boost::asio::io_context ioc(1);
  std::optional<Result<persistent::Enrollment>> result;
  boost::asio::co_spawn(ioc, consumeInto(result, bridgeURL, std::move(code)), [](std::exception_ptr) {});
  ioc.run();
  if (!result) return Errorf("consume enrollment: did not complete");
  return std::move(*result);
}

namespace {

// The version of the Host that runs: the committed release active.json names, or, while the
// installed executable is current (or the record cannot be read), the version that enrolled.
std::string runningVersion(const std::string& root, const std::string& enrolled) {
  Result<hostupdate::ActivationState> active = hostupdate::ReadActivationState(root);
  if (!active || active->Current.empty()) return enrolled;
  const std::string installed =
      platform::JoinPath({root, std::string(hostupdate::kBinDir), hostupdate::executableName()});
  return hostsupervisor::versionForPath(active->Current, installed, enrolled);
}

}  // namespace

Error statusCommand(persistent::Store& store, lockedEmitter& out) {
  Result<persistent::Enrollment> e = store.Load();
  if (!e) return e.error();
  json::Value line;
  line["ok"] = true;
  line["device_id"] = e->state.DeviceID;
  line["tenant_id"] = e->state.TenantID;
  line["host_version"] = runningVersion(store.Root(), e->state.HostVersion);
  e->Wipe();
  (void)out.emit(line);
  return {};
}

Error enrollCommand(persistent::Store& store, std::span<const std::string> flags, lockedEmitter& out,
                    std::FILE* in, const ServiceInstallSteps* install) {
  std::string bridgeURL = flagValue(flags, "--bridge-url");
  if (bridgeURL.empty()) return Errorf("--bridge-url is required");

  if (Result<persistent::Enrollment> existing = store.Load(); existing) {
    existing->Wipe();
    return Errorf("Vexil Daemon is already enrolled; use vexil-host repair or uninstall first");
  } else if (!Is(existing.error(), persistent::ErrNotEnrolled)) {
    return Errorf("inspect existing Host enrollment: %w", existing.error());
  }

  std::string executable;
  if (install) {
    if (Error err = install->preflight()) return err;
    if (install->expectedPublisher.empty()) return Errorf("signed installer publisher is not embedded");
    Result<std::string> exe = install->executablePath();
    if (!exe) return exe.error();
    Result<std::string> signer = install->verify(*exe);
    if (!signer) return Errorf("verify signed installer: %w", signer.error());
    if (*signer != install->expectedPublisher) {
      return Errorf("installer publisher %q is not expected publisher %q", *signer, install->expectedPublisher);
    }
    executable = std::move(*exe);
  }

  Result<SecretBytes> line = readSecret("enrollment code", in);
  if (!line) return line.error();
  SecretString code = trimmedCode(*line);
  line->Clear();
  Result<persistent::Enrollment> enrolled = consumeCode(bridgeURL, std::string(code.View()));
  code.Clear();
  if (!enrolled) return enrolled.error();

  Error saved = store.SaveEnrollment(*enrolled);
  std::string deviceID = enrolled->state.DeviceID;
  enrolled->Wipe();
  if (saved) return saved;

  if (install) {
    if (Error err = install->install(executable, store.Root())) return err;
  }

  json::Value result;
  result["ok"] = true;
  result["device_id"] = deviceID;
  result["service_installed"] = install != nullptr;
  (void)out.emit(result);
  return {};
}

}  // namespace vexil::app
