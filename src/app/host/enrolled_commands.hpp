#pragma once
// Command words that work on the enrolled Host's state store: "status" and script enrollment.
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "app/host/emitter.hpp"
#include "base/error.hpp"
#include "persistent/store.hpp"

namespace vexil::app {

// One consume of `code` at the Bridge (no Rescue session fingerprint), on an event loop of its
// own; the code's copies end with the consume.
Result<persistent::Enrollment> consumeCode(const std::string& bridgeURL, std::string code);

// "status": the stored identity as {"device_id","host_version","ok","tenant_id"}.
Error statusCommand(persistent::Store& store, lockedEmitter& out);

// What "install" adds to script enrollment: before the code is read, no service may exist yet and
// the running executable must be signed by the expected publisher; after the identity is stored,
// the service is installed from that executable.
struct ServiceInstallSteps {
  std::function<Error()> preflight;
  std::string expectedPublisher;
  std::function<Result<std::string>()> executablePath;
  std::function<Result<std::string>(const std::string& path)> verify;  // the signer subject
  std::function<Error(const std::string& executable, const std::string& root)> install;
};

// "enroll" (install == nullptr) and "install": spends the enrollment code read from `in` at the
// Bridge named by --bridge-url and stores the identity; "install" then installs the service. An
// enrolled machine is refused before anything is read, and so is an installer that fails its
// checks.
Error enrollCommand(persistent::Store& store, std::span<const std::string> flags, lockedEmitter& out,
                    std::FILE* in = stdin, const ServiceInstallSteps* install = nullptr);

}  // namespace vexil::app
