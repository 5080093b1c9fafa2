#include "transport/session.hpp"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "sftp/server.hpp"
#include "transport/close_control.hpp"
#include "transport/fields.hpp"
#include "transport/server.hpp"

namespace vexil::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// How long a committed close waits for the client to acknowledge the channel's close.
constexpr auto kCloseAcknowledgmentWait = std::chrono::seconds(5);

std::string newCorrelation() {
  Bytes raw = RandomBytes(16);
  return encoding::Hex(raw);
}

// Operational records; skipped when there is no recorder.
class Operation {
 public:
  Operation(const ServerOptions& options, std::string name)
      : options_(options), name_(std::move(name)), correlation_(newCorrelation()), start_(Clock::now()) {
    record("started", "ok", std::chrono::milliseconds(0));
  }
  void finish(bool ok, std::string_view failureCode) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    record(ok ? "succeeded" : "failed", ok ? "ok" : failureCode, elapsed);
  }

 private:
  void record(std::string_view outcome, std::string_view code, std::chrono::milliseconds duration) {
    if (!options_.Operations) return;
    options_.Operations->Record(OperationRecord{.operation = name_,
                                                .outcome = std::string(outcome),
                                                .code = std::string(code),
                                                .duration = duration,
                                                .correlationId = correlation_,
                                                .version = options_.Version});
  }
  const ServerOptions& options_;
  std::string name_;
  std::string correlation_;
  Clock::time_point start_;
};

asio::awaitable<void> writeLine(ssh::Channel& ch, bool toStderr, std::string line) {
  line.push_back('\n');
  // The client may be gone already; the exit status that follows fails the same way.
  if (toStderr) {
    (void)co_await ch.WriteStderr(AsBytes(line));
  } else {
    (void)co_await ch.Write(AsBytes(line));
  }
}

asio::awaitable<void> exitStatus(ssh::Channel& ch, int code) {
  (void)co_await ch.SendExitStatus(static_cast<std::uint32_t>(code));
}

// Admission from the maintenance gate; no gate admits at once.
Result<std::function<void()>> enter(const ServerOptions& options) {
  if (!options.Maintenance) return std::function<void()>([] {});
  return options.Maintenance->Enter();
}

Error confirmMaintenance(const ServerOptions& options, const ConnectionContext& cc, std::string_view command) {
  if (!cc.maintenance) return Error::New("maintenance SSH authorization missing");
  // The grant must still be valid now, not only when the connection logged in.
  if (Error err = options.Authorizer->Authorize(cc.maintenance->user, cc.maintenance->key, Time::Now())) return err;
  return options.Maintenance->Confirm(cc.raw, command);
}

asio::awaitable<void> closeCommand(Server& server, const ConnectionContext& cc, ssh::Channel& ch,
                                   const std::string& command, const std::vector<std::string_view>& fields) {
  const auto& options = server.Options();
  CloseOutcome outcome = options.Close->Handle(cc, command);
  (void)co_await ch.Write(AsBytes(outcome.reply));
  co_await exitStatus(ch, outcome.exitCode);
  (void)co_await ch.Close();
  server.emit("close", "reserved close command handled",
              progress::Fields{{"action", fields.size() > 1 ? std::string(fields[1]) : "unknown"},
                               {"exit_code", std::to_string(outcome.exitCode)}});
  if (!outcome.committed || !options.Shutdown) co_return;

  // Give the client a moment to acknowledge the close, so that it sees the reply before the
  // Host goes away. Only the client's own CLOSE acknowledges: a connection that ends first
  // (WaitClosed completes then too) does not.
  //
  // Requests the client sends meanwhile, before it has seen our CLOSE, get no reply: nothing
  // may follow our CLOSE on the channel, since the client may release the channel's number as
  // soon as it has seen it and answered, and a reply then names a channel it no longer has
  // (our own client, like several others, ends the connection over that; OpenSSH's server does
  // not reply after its CLOSE either). Our CLOSE is the answer to them: a client fails what it
  // still waits for on a closed channel.
  asio::steady_timer timer(co_await asio::this_coro::executor, kCloseAcknowledgmentWait);
  (void)co_await (ch.WaitClosed() || timer.async_wait(asio::use_awaitable) || cc.ctx.Wait());
  if (!ch.CloseReceived()) server.emit("close", "peer channel-close acknowledgment not observed before shutdown");
  options.Shutdown("close_committed");
}

asio::awaitable<void> exec(Server& server, const ConnectionContext& cc, ssh::Channel& ch, const std::string& command) {
  const auto& options = server.Options();
  auto fields = splitFields(command);
  const std::string_view first = fields.empty() ? std::string_view{} : fields[0];

  if (options.Maintenance && options.Maintenance->Handles(command)) {
    if (confirmMaintenance(options, cc, command)) {
      co_await writeLine(ch, true, "Vexil maintenance confirmation rejected");
      co_await exitStatus(ch, 1);
    } else {
      co_await writeLine(ch, false, R"({"ok":true,"maintenance_ssh_confirmed":true})");
      co_await exitStatus(ch, 0);
    }
    co_return;
  }
  if (options.Close && first == kCloseCommand) {
    co_await closeCommand(server, cc, ch, command, fields);
    co_return;
  }
  if (options.Close && options.Close->Stage() != kStageOpen) {
    co_await writeLine(ch, true, "vexil-rescue: session cleanup is already prepared");
    co_await exitStatus(ch, 1);
    co_return;
  }
  auto release = enter(options);
  if (!release) {
    co_await writeLine(ch, true, "Vexil maintenance is draining this device");
    co_await exitStatus(ch, 1);
    co_return;
  }
  // The command text itself is never logged.
  server.emit("exec", "running technician command", progress::Fields{{"length", std::to_string(command.size())}});
  Operation operation(options, "exec");
  OutputWriter out = [&ch](std::span<const std::uint8_t> data) -> asio::awaitable<Error> {
    co_return co_await ch.Write(data);
  };
  OutputWriter err = [&ch](std::span<const std::uint8_t> data) -> asio::awaitable<Error> {
    co_return co_await ch.WriteStderr(data);
  };
  RunResult result = co_await options.Runner->Run(cc.ctx, command, out, err);
  operation.finish(!result.err && result.exitCode == 0, "operation_failed");
  if (result.err) co_await writeLine(ch, true, "vexil-rescue: " + result.err.Message());
  co_await exitStatus(ch, result.exitCode);
  (*release)();
}

asio::awaitable<void> sftpSession(Server& server, ssh::Channel& ch) {
  const auto& options = server.Options();
  Operation operation(options, "request");
  server.emit("sftp", "file transfer session started");
  Error err = co_await sftp::ServeSFTP(ch.AsStream(), options.SFTPRoot);
  if (err) {
    operation.finish(false, "io_failed");
    server.emit("sftp", "file transfer session ended with error", progress::Fields{{"error", err.Message()}});
    co_await exitStatus(ch, 1);
  } else {
    server.emit("sftp", "file transfer session ended");
    operation.finish(true, "");
    co_await exitStatus(ch, 0);
  }
}

}  // namespace

asio::awaitable<void> serveSession(std::shared_ptr<Server> server, ConnectionContext cc,
                                   std::shared_ptr<ssh::Channel> ch) {
  const auto& options = server->Options();
  while (auto req = co_await ch->NextRequest()) {
    if (req->type == "exec") {
      auto command = ssh::DecodeStringPayload(req->payload);
      ch->Reply(command.has_value());
      // One command per channel.
      if (command) co_await exec(*server, cc, *ch, *command);
      co_return;
    }
    if (req->type == "subsystem") {
      auto name = ssh::DecodeStringPayload(req->payload);
      if (!name || (options.Close && options.Close->Stage() != kStageOpen)) {
        ch->Reply(false);
        continue;
      }
      if (*name == "sftp") {
        auto release = enter(options);
        ch->Reply(release.ok());
        if (!release) co_return;
        co_await sftpSession(*server, *ch);
        (*release)();
        co_return;
      }
      if (*name == "vexil-control" && options.Control) {
        ch->Reply(true);
        Error err = co_await options.Control->Handle(cc, ch->AsStream());
        if (err) server->emit("control", "request failed", progress::Fields{{"error", err.Message()}});
        co_await exitStatus(*ch, err ? 1 : 0);
        co_return;
      }
      ch->Reply(false);
      continue;
    }
    server->emit("ssh", "request rejected", progress::Fields{{"type", req->type}});
    ch->Reply(false);
  }
}

}  // namespace vexil::transport
