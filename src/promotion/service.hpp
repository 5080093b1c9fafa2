#pragma once
// The promotion's operations on this machine: the preflight reports what a commit would do, the
// commit enrolls the machine with a one-use code (bound to the Rescue session by its technician-key
// fingerprint) and installs the running Rescue executable as the Daemon service, or repairs an
// existing enrollment's service without spending the code.
//
//   auto service = std::make_shared<promotion::Service>();
//   service->Executable = exe; service->Store = store; ... (every field below)
//   promotion::Handler handler(fingerprint, service);
//
// Errors (answered to the technician as "promotion_failed" by the handler):
//   "promotion service is not configured"                  no store, or a blank executable path,
//                                                          expected publisher, Host version or
//                                                          session fingerprint
//   "promotion service dependencies are not configured"    a missing function (the lock is optional)
//   "verify signed Vexil Daemon: <cause>"
//   "Vexil Daemon publisher %q is not expected publisher %q"  (the signer first)
//   "inspect existing Host enrollment: <cause>"            the store could not be read
//   the PreflightInstall, lock, Consume and SaveEnrollment errors unchanged
//   "repair enrolled Vexil Daemon: <cause>"
//   "install enrolled Vexil Daemon (enrollment preserved for repair): <cause>"  the saved
//                                                          enrollment stays: the next commit repairs
//
// The signature check, the store and the service operations block: they run on a thread of
// their own, never on the caller's event loop. The lifecycle lock is taken and released on the
// caller's thread (the event loop's one thread), as the Windows mutex wants.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "persistent/store.hpp"
#include "promotion/handler.hpp"

namespace vexil::promotion {

// (context, Bridge URL, code, Host version, session fingerprint) → the enrollment to save.
using ConsumeFunc = std::function<boost::asio::awaitable<vexil::Result<persistent::Enrollment>>(
    Context ctx, std::string bridgeURL, std::string code, std::string hostVersion, std::string fingerprint)>;

class Service final : public Operations {
 public:
  std::string Executable;          // the running Rescue executable, which is what gets installed
  std::string ExpectedPublisher;   // the build's expected signer subject
  std::string HostVersion;
  std::string SessionFingerprint;  // the capsule's technician-key fingerprint
  std::shared_ptr<persistent::Store> Store;

  // (path) → the signer subject.
  std::function<vexil::Result<std::string>(const std::string& path)> VerifyPublisher;
  // Nil when no Daemon service exists yet.
  std::function<Error()> PreflightInstall;
  std::function<Error(const std::string& executable, const std::string& root)> Install;
  std::function<Error(const std::string& executable, const std::string& root)> Repair;
  ConsumeFunc Consume;
  // Optional: the machine-wide lifecycle lock, held for a whole commit; its answer releases it.
  std::function<vexil::Result<std::function<void()>>()> AcquireLifecycleLock;

  boost::asio::awaitable<vexil::Result<Result>> Preflight(Context ctx) override;
  boost::asio::awaitable<vexil::Result<Result>> Commit(Context ctx, std::string bridgeURL, SecretString code) override;
};

}  // namespace vexil::promotion
