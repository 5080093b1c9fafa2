#pragma once
// What the SSH access server is built from: the interfaces it calls and its options.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "net/stream.hpp"
#include "progress/event_sink.hpp"
#include "ssh/private_key.hpp"
#include "ssh/public_key.hpp"

namespace vexil::transport {

class CloseController;

// The SSH user name and key that authenticated a connection, kept for the maintenance
// confirmation (which authorizes them again).
struct MaintenanceAuthorization {
  std::string user;
  ssh::PublicKey key;
};

// Values attached to one served connection for the code below it.
struct ConnectionContext {
  Context ctx;                           // ends with the connection
  std::shared_ptr<net::Stream> raw;      // the relayed connection itself
  std::optional<MaintenanceAuthorization> maintenance;
};

// Decides whether user may log in with key at time now; no error admits.
class KeyAuthorizer {
 public:
  virtual ~KeyAuthorizer() = default;
  virtual Error Authorize(const std::string& user, const ssh::PublicKey& key, Time now) = 0;
};

// Writes one output stream of a command.
using OutputWriter = std::function<boost::asio::awaitable<Error>(std::span<const std::uint8_t>)>;

struct RunResult {
  int exitCode = 0;
  Error err;
};

// Runs one command; the process ends when ctx ends.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual boost::asio::awaitable<RunResult> Run(Context ctx, std::string command, OutputWriter stdoutWriter,
                                                OutputWriter stderrWriter) = 0;
};

// Serves the "vexil-control" subsystem on a channel's byte stream.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual boost::asio::awaitable<Error> Handle(const ConnectionContext& cc, std::shared_ptr<net::Stream> stream) = 0;
};

// The whole-bundle maintenance work gate.
class MaintenanceHandler {
 public:
  virtual ~MaintenanceHandler() = default;
  virtual bool Handles(std::string_view command) = 0;
  virtual Error Confirm(const std::shared_ptr<net::Stream>& raw, std::string_view command) = 0;
  // Admission for one command or file-transfer session; the release function ends it.
  virtual Result<std::function<void()>> Enter() = 0;
};

// One operational record of a command or a file-transfer session.
struct OperationRecord {
  std::string operation;  // "exec", "request"
  std::string outcome;    // "started", "succeeded", "failed"
  std::string code;       // "ok", "operation_failed", "io_failed"
  std::chrono::milliseconds duration{0};
  std::string correlationId;  // 32 lowercase hexadecimal digits
  std::string version;
};

class OperationRecorder {
 public:
  virtual ~OperationRecorder() = default;
  // May be called from several coroutines; must not block.
  virtual void Record(const OperationRecord& record) = 0;
};

struct ServerOptions {
  std::shared_ptr<MaintenanceHandler> Maintenance;
  std::shared_ptr<OperationRecorder> Operations;
  std::string Version;
  std::function<Error(const std::shared_ptr<net::Stream>&)> OnTransportProbe;
  std::function<bool(const std::shared_ptr<net::Stream>&)> CanTransportProbe;
  std::optional<ssh::PrivateKey> HostKey;
  std::shared_ptr<KeyAuthorizer> Authorizer;
  std::shared_ptr<CommandRunner> Runner;
  std::shared_ptr<CloseController> Close;
  std::shared_ptr<ControlHandler> Control;
  std::string SFTPRoot;
  std::shared_ptr<progress::EventSink> Events;
  // Called after a committed close; may be called more than once.
  std::function<void(std::string_view reason)> Shutdown;
  std::string ServerVersion;  // empty: "SSH-2.0-VexilRescueHost"
};

}  // namespace vexil::transport
