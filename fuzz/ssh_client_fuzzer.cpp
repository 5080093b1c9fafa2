// libFuzzer target: the SSH client side of the engine, fed the messages of a server, as the
// transport helper's probe and the tests use the client (Connect with a pinned host key and an
// Ed25519 key, a global request, a session channel with an exec, its output, its exit status).
//
// Byte 0 selects the mode, the rest is a sequence of messages, each a 2-byte length and the
// payload; a length of 0 makes the server wait for the client's next message first (or, when the
// client waits too, go on). The server is the engine's own over an in-memory stream, with a real
// key exchange.
//   mode 0: the messages follow the key exchange, before login (service accept, userauth
//           answers, ...), sent by a bare server transport.
//   mode 1: the messages follow a real login (global request answers, channel confirmations,
//           data, window adjusts, channel requests, EOF and close), sent past the server's
//           connection layer.
// After the last message the server disconnects. Checks: no crash, no leak; the client ends
// when the server goes (no hang); in mode 0 no login succeeds unless the server sent
// USERAUTH_SUCCESS.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pipe_stream.hpp"
#include "ssh_peers.hpp"
#include "ssh/client.hpp"
#include "ssh/private_key.hpp"
#include "ssh/server.hpp"
#include "ssh/transport.hpp"
#include "ssh/wire.hpp"

namespace {

using namespace vexil;
using namespace vexil::ssh;
namespace asio = boost::asio;


// What the server has read from the client, and its wait for the next message. A wait also ends
// when the whole loop is idle (the client waits for the server): then the server goes on.
struct Inbox {
  explicit Inbox(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::size_t received = 0;
  std::size_t consumed = 0;
  bool ended = false;    // the client has gone
  bool waiting = false;  // the server waits
  bool idle = false;     // set by the driver to end the wait
};

asio::awaitable<void> readAll(std::shared_ptr<Transport> t, std::shared_ptr<Inbox> inbox) {
  while (co_await t->Read()) {
    ++inbox->received;
    inbox->wake.cancel();
  }
  inbox->ended = true;
  inbox->wake.cancel();
}

// False once the client has gone.
asio::awaitable<bool> waitForClient(Inbox& inbox) {
  inbox.waiting = true;
  while (inbox.received == inbox.consumed && !inbox.ended && !inbox.idle) {
    co_await inbox.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  inbox.waiting = false;
  const bool idle = std::exchange(inbox.idle, false);
  if (inbox.received > inbox.consumed) {
    ++inbox.consumed;
    co_return true;
  }
  co_return idle;
}

asio::awaitable<void> feed(std::shared_ptr<Transport> t, std::vector<Bytes> messages, std::shared_ptr<Inbox> inbox) {
  asio::co_spawn(t->GetExecutor(), readAll(t, inbox), asio::detached);
  for (Bytes& m : messages) {
    if (m.empty()) {
      if (!co_await waitForClient(*inbox)) break;
      continue;
    }
    t->Post(std::move(m));
  }
  co_await t->Disconnect(kDisconnectByApplication, "done");
}

asio::awaitable<void> bareServer(std::shared_ptr<net::Stream> stream, std::vector<Bytes> messages,
                                 std::shared_ptr<Inbox> inbox) {
  TransportConfig tc;
  tc.server = true;
  tc.identification = "SSH-2.0-FuzzServer";
  tc.hostKey = fuzz::HostKey();
  std::shared_ptr<Transport> t = Transport::New(stream, tc);
  if (co_await t->Handshake()) {
    (void)co_await stream->Close();
    co_return;
  }
  co_await feed(t, std::move(messages), std::move(inbox));
}

asio::awaitable<void> loggedInServer(std::shared_ptr<net::Stream> stream, std::vector<Bytes> messages,
                                     std::shared_ptr<Inbox> inbox) {
  ServerConfig config;
  config.hostKey = fuzz::HostKey();
  config.authorize = [](const ConnectionInfo&, const PublicKey& key) -> Result<Permissions> {
    if (!(key == fuzz::UserKey().Public())) return Error::New("no");
    return Permissions{};
  };
  auto conn = co_await Accept(stream, config, Context::Background());
  if (!conn) co_return;
  co_await feed((*conn)->GetTransport().shared_from_this(), std::move(messages), std::move(inbox));
}

asio::awaitable<void> client(std::shared_ptr<net::Stream> stream, bool mayLogIn) {
  ClientConfig config;
  config.user = "fuzz";
  config.key = fuzz::UserKey();
  config.hostKey = fuzz::HostKey().Public();
  auto c = co_await Connect(stream, config, Context::Background());
  if (!c) co_return;
  if (!mayLogIn) abort();
  std::shared_ptr<ClientConnection> conn = *c;
  (void)co_await conn->GlobalRequest("probe@fuzz", {}, true);
  auto ch = co_await conn->OpenSession();
  if (ch) {
    if (!co_await (*ch)->Exec("uname -a")) {
      std::vector<std::uint8_t> buf(4096);
      while (co_await (*ch)->Read(buf)) {
      }
      while (co_await (*ch)->ReadStderr(buf)) {
      }
    }
    co_await (*ch)->WaitClosed();
    (void)(*ch)->ExitStatus();
    (void)(*ch)->ExitSignal();
  }
  conn->Close();
  (void)co_await conn->Wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool loggedIn = data[0] % 2 == 1;
  // The messages; an empty one stands for "wait for the client".
  std::vector<Bytes> messages = fuzz::SplitMessages({data + 1, size - 1}, fuzz::EmptyMessages::kKeep);
  bool successSent = loggedIn;
  for (const Bytes& m : messages) successSent = successSent || (!m.empty() && m[0] == kMsgUserauthSuccess);

  asio::io_context io;
  auto a = std::make_shared<fuzz::Pipe>(io.get_executor());
  auto b = std::make_shared<fuzz::Pipe>(io.get_executor());
  auto serverSide = std::make_shared<fuzz::PipeStream>(io.get_executor(), a, b);
  auto clientSide = std::make_shared<fuzz::PipeStream>(io.get_executor(), b, a);
  auto inbox = std::make_shared<Inbox>(io.get_executor());
  if (loggedIn) {
    asio::co_spawn(io, loggedInServer(serverSide, std::move(messages), inbox), asio::detached);
  } else {
    asio::co_spawn(io, bareServer(serverSide, std::move(messages), inbox), asio::detached);
  }
  asio::co_spawn(io, client(clientSide, successSent), asio::detached);
  while (!io.stopped()) {
    if (io.poll() > 0) continue;
    if (io.stopped()) break;
    if (inbox->waiting) {
      // Nothing can happen until the server goes on.
      inbox->idle = true;
      inbox->wake.cancel();
      continue;
    }
    // Only timers are left (the server's short wait after its disconnect message).
    if (io.run_one_for(std::chrono::seconds(20)) == 0 && !io.stopped()) abort();  // a wait for a peer that has gone
  }
  return 0;
}
