#include "test_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/task_group.hpp"
#include "net/stream.hpp"

extern char** environ;

namespace vexil::ssh::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// /bin/sh -c command in its own process group, with three pipes.
Result<Child> spawnShell(const std::string& command) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return Error::New("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string sh = "/bin/sh", c = "-c", cmd = command;
  char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return Errorf("spawn: %d", rc);
  }
  Child child{pid, static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), in[1], out[0], err[0]};
  if (child.pidfd < 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Error::New("pidfd_open failed");
  }
  return child;
}

asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(kTok);
}

asio::awaitable<void> runExec(Context ctx, std::shared_ptr<Channel> ch, std::string command) {
  auto ex = co_await asio::this_coro::executor;
  auto spawned = spawnShell(command);
  if (!spawned) {
    std::string msg = "spawn failed: " + spawned.error().Message() + "\n";
    (void)co_await ch->WriteStderr(AsBytes(msg));
    (void)co_await ch->SendExitStatus(127);
    co_return;
  }
  Child child = *spawned;
  asio::posix::stream_descriptor in(ex, child.in), out(ex, child.out), err(ex, child.err), pidfd(ex, child.pidfd);

  auto pumpOut = [&](asio::posix::stream_descriptor& d, bool isStderr) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), kTok);
      if (n > 0) {
        auto data = std::span<const std::uint8_t>(buf).first(n);
        Error e;
        if (isStderr) {
          e = co_await ch->WriteStderr(data);
        } else {
          e = co_await ch->Write(data);
        }
        if (e) co_return;
      }
      if (ec) co_return;
    }
  };
  auto pumpIn = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await ch->Read(buf);
      if (!n) break;
      auto [ec, w] = co_await asio::async_write(in, asio::buffer(buf.data(), *n), kTok);
      (void)w;
      if (ec) break;
    }
    in.close();
    co_await forever();  // the other side decides when the command is done
  };
  auto waitExit = [&]() -> asio::awaitable<int> {
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, kTok);
    int status = 0;
    waitpid(child.pid, &status, 0);
    co_return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };

  auto result = co_await (ctx.Wait() || pumpIn() || (pumpOut(out, false) && pumpOut(err, true) && waitExit()));
  if (result.index() != 2) {
    kill(-child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    co_return;
  }
  (void)co_await ch->SendEOF();
  (void)co_await ch->SendExitStatus(static_cast<std::uint32_t>(std::get<2>(result)));
}

asio::awaitable<void> runEcho(std::shared_ptr<Channel> ch) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await ch->Read(buf);
    if (!n) break;
    Error e = co_await ch->Write(std::span<const std::uint8_t>(buf).first(*n));
    if (e) co_return;
  }
  (void)co_await ch->SendEOF();
  (void)co_await ch->SendExitStatus(0);
}

}  // namespace

TestServer::TestServer(TestServerOptions options) : options_(std::move(options)) {
  if (!options_.hostKey) {
    auto k = PrivateKey::Generate();
    if (!k) throw std::runtime_error(k.error().Message());
    options_.hostKey = *k;
  }
  auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor->local_endpoint().port();
  asio::co_spawn(io_, acceptLoop(acceptor), asio::detached);
  stop_ = [this, acceptor] {
    boost::system::error_code ec;
    acceptor->close(ec);
  };
  thread_ = std::thread([this] { io_.run(); });
}

TestServer::~TestServer() {
  asio::post(io_, [this] { stop_(); });
  auto done = stopped_.get_future();
  if (done.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    Record("shutdown timed out");
  }
  io_.stop();
  thread_.join();
}

asio::awaitable<void> TestServer::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  TaskGroup group(io_.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTok);
    if (ec) break;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // as the relay's sockets are
    group.Spawn(serveOne(net::TcpStream::New(std::move(socket)), group.Ctx()));
  }
  group.Cancel();
  (void)co_await group.Wait();
  stopped_.set_value();
}

asio::awaitable<void> TestServer::serveOne(std::shared_ptr<net::TcpStream> stream, Context ctx) {
  ServerConfig config;
  config.identification = options_.identification;
  config.hostKey = options_.hostKey;
  config.maxAuthAttempts = options_.maxAuthAttempts;
  config.loginDeadline = options_.loginDeadline;
  config.transport = options_.transport;
  config.limits = options_.limits;
  config.authorize = [this](const ConnectionInfo& info, const PublicKey& key) -> Result<Permissions> {
    bool known = false;
    for (const auto& k : options_.authorizedKeys) known = known || k == key;
    if ((!options_.user.empty() && info.user != options_.user) || !known) {
      Record("auth-rejected " + info.user + " " + key.Fingerprint());
      return Errorf("public key %s is not authorized", key.Fingerprint());
    }
    Record("auth-accepted " + info.user + " " + key.Fingerprint());
    Permissions p;
    p.extensions["key"] = key.AuthorizedKey();
    return p;
  };
  auto conn = co_await Accept(stream, config, ctx);
  if (!conn) {
    Record("handshake-failed " + conn.error().Message());
    co_return;
  }
  auto& t = (*conn)->GetTransport();
  const auto& algs = t.Negotiated();
  Record("authenticated " + (*conn)->ClientVersion() + " user=" + (*conn)->User() +
         " cipher=" + std::string(algs.cipherClientToServer->name) + "/" +
         std::string(algs.cipherServerToClient->name) + " mac=" +
         std::string(algs.macClientToServer ? algs.macClientToServer->name : "aead") +
         " strict=" + (t.StrictKex() ? "yes" : "no") + " kex=" + algs.kex + " perm=" + (*conn)->Perms().extensions.at("key"));

  ServerHandlers h;
  h.onChannelOpen = [this](ServerConnection&, std::string_view type, std::span<const std::uint8_t>) {
    if (type == "session") return ChannelOpenDecision::Accept();
    Record("channel-refused " + std::string(type));
    return ChannelOpenDecision::Reject(kOpenUnknownChannelType, options_.refusalText);
  };
  h.onSession = [this](Context ctx, std::shared_ptr<ServerConnection>,
                       std::shared_ptr<Channel> ch) -> asio::awaitable<void> {
    for (;;) {
      auto req = co_await ch->NextRequest();
      if (!req) break;
      if (req->type == "exec") {
        auto command = DecodeStringPayload(req->payload);
        if (!command) {
          ch->Reply(false);
          co_return;
        }
        ch->Reply(true);
        Record("exec " + *command);
        co_await runExec(ctx, ch, *command);
        co_return;
      }
      if (req->type == "subsystem") {
        auto name = DecodeStringPayload(req->payload);
        if (name && *name == "echo") {
          ch->Reply(true);
          co_await runEcho(ch);
          co_return;
        }
        if (name && *name == "hold") {
          ch->Reply(true);
          co_await (ctx.Wait() || ch->WaitClosed());
          co_return;
        }
        Record("subsystem-refused " + name.value_or("?"));
        ch->Reply(false);
        continue;
      }
      Record("request-rejected " + req->type);
      ch->Reply(false);
    }
  };
  h.onGlobalRequest = [this](Context, std::shared_ptr<ServerConnection>,
                             std::shared_ptr<GlobalRequest> req) -> asio::awaitable<void> {
    Record("global " + req->name + " want=" + (req->wantReply ? "1" : "0"));
    if (req->name == "ping@vexil.test") {
      Writer w;
      w.String("pong");
      req->Reply(true, w.Data());
    } else if (req->name == "probe@vexil.test" && req->wantReply && req->payload.empty()) {
      if (req->Reply(true)) Record("probe accepted");
    }
    co_return;
  };
  Error err = co_await (*conn)->Serve(std::move(h), ctx);
  Record("connection-ended " + (err ? err.Message() : std::string("ok")) +
         " kex=" + std::to_string((*conn)->GetTransport().KexCount()));
}

void TestServer::Record(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
  cv_.notify_all();
}

std::vector<std::string> TestServer::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> TestServer::EventsWith(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& e : Events()) {
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

bool TestServer::WaitForEvents(std::string_view prefix, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (auto& e : events_) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n >= count;
  });
}

}  // namespace vexil::ssh::testing
