#include "techhelper/probe.hpp"

// g++ 12 inlines Asio's recycling allocator into some coroutine frames and then mistakes the
// frame's own operator delete for a mismatch with aligned_new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/crypto.hpp"
#include "net/stream.hpp"
#include "platform/file_io.hpp"
#include "relay/probe.hpp"
#include "ssh/client.hpp"
#include "techhelper/loopback.hpp"

namespace vexil::techhelper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Larger files are not key files.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

asio::awaitable<Result<ProbeConfig>> readConfig(Context ctx, InputFunc in) {
  auto ex = co_await asio::this_coro::executor;
  InputPump pump(ex, std::move(in));
  MessageReader reader(kMaxProbeConfig);
  std::size_t taken = 0;
  for (;;) {
    Result<std::optional<std::string>> value = reader.NextValue();
    if (!value) co_return ErrProbeConfig;
    if (*value) {
      ProbeConfig config;
      if (Error err = json::Decode(**value, config)) co_return ErrProbeConfig;
      co_return config;
    }
    auto piece = co_await (pump.Read() || ctx.Wait());
    if (piece.index() == 1) co_return ctx.Err() ? ctx.Err() : ErrCanceled;
    Result<std::string> bytes = std::move(std::get<0>(piece));
    if (!bytes) co_return ErrProbeConfig;
    // Only the first kMaxProbeConfig bytes of the input are read.
    if (bytes->size() > kMaxProbeConfig - taken) bytes->resize(kMaxProbeConfig - taken);
    taken += bytes->size();
    if (bytes->empty()) {
      reader.FeedEOF();
    } else {
      reader.Feed(*bytes);
      if (taken == kMaxProbeConfig) reader.FeedEOF();
    }
  }
}

// One authorized-keys line and nothing after it but white space.
Result<ssh::PublicKey> parseHostIdentity(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = rest;
    std::size_t nl = rest.find('\n');
    if (nl != std::string_view::npos) {
      line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
    } else {
      rest = {};
    }
    std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos || line[start] == '#') continue;
    Result<ssh::PublicKey> key = ssh::PublicKey::ParseAuthorizedKey(line);
    if (!key) return ErrProbeHostIdentity;
    if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) return ErrProbeHostIdentity;
    return key;
  }
  return ErrProbeHostIdentity;
}

}  // namespace

asio::awaitable<Error> Probe(Context ctx, InputFunc in, OutputFunc out, ProbeOptions options) {
  auto ex = co_await asio::this_coro::executor;

  Result<ProbeConfig> config = co_await readConfig(ctx, std::move(in));
  if (!config) co_return config.error();
  if (Error err = requireLoopback(config->loopback_address)) co_return err;

  Result<std::string> keyText = platform::ReadWholeFile(config->private_key_path, kMaxKeyFile);
  if (!keyText) co_return ErrProbeKeyUnavailable;
  Result<ssh::PrivateKey> key = ssh::PrivateKey::Parse(*keyText);
  SecureWipe(*keyText);
  if (!key) co_return ErrProbeKeyInvalid;

  Result<ssh::PublicKey> hostKey = parseHostIdentity(config->host_public_key);
  if (!hostKey) co_return hostKey.error();

  auto [probeCtx, cancel] = WithTimeout(ctx, ex, options.timeout);
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{cancel};

  Result<std::pair<std::string, std::string>> hostPort = splitHostPort(config->loopback_address);
  unsigned long port = 0;
  if (!hostPort || hostPort->second.empty() || hostPort->second.size() > 5 ||
      hostPort->second.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(hostPort->second)) > 65535) {
    co_return ErrProbeConnection;
  }
  Result<std::shared_ptr<net::TcpStream>> tcp =
      co_await net::DialTcp(probeCtx, hostPort->first, static_cast<std::uint16_t>(port));
  if (!tcp) co_return ErrProbeConnection;
  std::shared_ptr<net::TcpStream> stream = *tcp;

  // The connection ends when the time is up, whatever it is doing then.
  std::shared_ptr<ssh::ClientConnection> client;
  Context::Registration deadline = probeCtx.OnDone([ex, stream] { asio::post(ex, [stream] { stream->Abort(); }); });
  struct CloseOnExit {
    std::shared_ptr<net::TcpStream> stream;
    std::shared_ptr<ssh::ClientConnection>& client;
    ~CloseOnExit() {
      if (client) client->Close();
      stream->Abort();
    }
  } closeOnExit{stream, client};

  ssh::ClientConfig cc;
  cc.user = config->user;
  cc.key = std::move(*key);
  cc.hostKey = *hostKey;
  Result<std::shared_ptr<ssh::ClientConnection>> conn = co_await ssh::Connect(stream, std::move(cc), probeCtx);
  if (!conn) co_return ErrProbeAuth;
  client = *conn;

  Result<ssh::GlobalReply> reply = co_await RunWithContext(
      probeCtx, client->GlobalRequest(std::string(relay::kTransportProbeRequest), Bytes{}, true));
  if (!reply || !reply->ok) co_return ErrProbeRejected;

  static constexpr std::string_view kOK = "{\"ok\":true}\n";
  co_return out(AsBytes(kOK));
}

}  // namespace vexil::techhelper
