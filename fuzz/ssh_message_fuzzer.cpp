// libFuzzer target: the SSH message parsers, alone and inside the running engine.
//
// Byte 0 selects the mode, the rest is the input.
//   mode 0: KEXINIT parsing; a parsed message survives Marshal and Parse unchanged.
//   mode 1: public key wire form, authorized_keys text and private key files.
//   mode 2: messages a client sends before logging in (service and userauth requests, ...),
//           delivered to a real server over a real handshake through an in-memory stream.
//   mode 3: the same after a real login: global requests, channel opens, data, window
//           adjusts, channel requests, EOF and close, with the server's hooks answering.
// In modes 2 and 3 the input is a sequence of messages, each a 2-byte length and the payload.
// Checks: no crash, no sanitizer report, the engine ends when the peer goes (no hang).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pipe_stream.hpp"
#include "ssh_peers.hpp"
#include "ssh/client.hpp"
#include "ssh/kex.hpp"
#include "ssh/private_key.hpp"
#include "ssh/server.hpp"
#include "ssh/transport.hpp"
#include "ssh/wire.hpp"

namespace {

using namespace vexil;
using namespace vexil::ssh;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using fuzz::Pipe;
using fuzz::PipeStream;


asio::awaitable<void> serve(std::shared_ptr<net::Stream> stream) {
  ServerConfig config;
  config.hostKey = fuzz::HostKey();
  config.authorize = [](const ConnectionInfo&, const PublicKey& key) -> Result<Permissions> {
    if (!(key == fuzz::UserKey().Public())) return Error::New("no");
    return Permissions{};
  };
  auto conn = co_await Accept(stream, config, Context::Background());
  if (!conn) co_return;
  ServerHandlers h;
  h.onSession = [](Context ctx, std::shared_ptr<ServerConnection>, std::shared_ptr<Channel> ch) -> asio::awaitable<void> {
    for (;;) {
      auto req = co_await ch->NextRequest();
      if (!req) co_return;
      if (req->type == "exec") {
        ch->Reply(true);
        auto command = DecodeStringPayload(req->payload);
        (void)co_await ch->Write(AsBytes(command.value_or("?")));
        std::vector<std::uint8_t> buf(4096);
        auto n = co_await (ch->Read(buf) || ctx.Wait());
        (void)n;
        (void)co_await ch->SendExitStatus(0);
        co_return;
      }
      ch->Reply(req->type == "env");
    }
  };
  h.onGlobalRequest = [](Context, std::shared_ptr<ServerConnection>, std::shared_ptr<GlobalRequest> req)
      -> asio::awaitable<void> {
    if (req->name == "ok@fuzz") req->Reply(true, req->payload);
    co_return;
  };
  (void)co_await (*conn)->Serve(std::move(h), Context::Background());
}

asio::awaitable<void> client(std::shared_ptr<net::Stream> stream, std::vector<Bytes> messages, bool login) {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<ClientConnection> conn;
  if (login) {
    ClientConfig config;
    config.user = "fuzz";
    config.key = fuzz::UserKey();
    config.hostKey = fuzz::HostKey().Public();
    auto c = co_await Connect(stream, config, Context::Background());
    if (!c) co_return;
    conn = *c;
    // One channel the messages can refer to (the server numbers it 0).
    auto ch = co_await conn->OpenSession();
    (void)ch;
    for (auto& m : messages) conn->GetTransport().Post(std::move(m));
    co_await conn->GetTransport().Disconnect(kDisconnectByApplication, "done");
    (void)co_await conn->Wait();
    co_return;
  }
  TransportConfig tc;
  tc.identification = "SSH-2.0-Fuzz";
  tc.checkHostKey = [](const PublicKey&) { return Error{}; };
  transport = Transport::New(stream, tc);
  Error handshake = co_await transport->Handshake();
  if (handshake) co_return;
  for (auto& m : messages) transport->Post(std::move(m));
  co_await transport->Disconnect(kDisconnectByApplication, "done");
}

void runEngine(std::span<const std::uint8_t> input, bool login) {
  asio::io_context io;
  auto a = std::make_shared<Pipe>(io.get_executor());
  auto b = std::make_shared<Pipe>(io.get_executor());
  auto serverSide = std::make_shared<PipeStream>(io.get_executor(), a, b);
  auto clientSide = std::make_shared<PipeStream>(io.get_executor(), b, a);
  asio::co_spawn(io, serve(serverSide), asio::detached);
  asio::co_spawn(io, client(clientSide, fuzz::SplitMessages(input, fuzz::EmptyMessages::kDrop), login), asio::detached);
  io.run_for(std::chrono::seconds(20));
  if (!io.stopped()) abort();  // something waits for a peer that has gone
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      Bytes payload{kMsgKexInit};
      payload.insert(payload.end(), in.begin(), in.end());
      auto k = KexInit::Parse(payload);
      if (k) {
        Bytes wire = k->Marshal();
        auto again = KexInit::Parse(wire);
        if (!again || again->Marshal() != wire) abort();
        (void)Negotiate(*k, *again);
      }
      break;
    }
    case 1: {
      if (auto key = PublicKey::ParseWire(in)) {
        if (key->Wire() != Bytes(in.begin(), in.end())) abort();
      }
      std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      if (auto key = PublicKey::ParseAuthorizedKey(text)) {
        auto again = PublicKey::ParseAuthorizedKey(key->AuthorizedKey());
        if (!again || !(*again == *key)) abort();
      }
      if (auto key = PrivateKey::Parse(text)) {
        auto again = PrivateKey::Parse(key->MarshalOpenSSH().View());
        if (!again || !(again->Public() == key->Public())) abort();
      }
      break;
    }
    case 2:
      runEngine(in, false);
      break;
    case 3:
      runEngine(in, true);
      break;
  }
  return 0;
}
