#include "techhelper/run.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/channel.hpp"
#include "base/crypto.hpp"
#include "techhelper/loopback.hpp"
#include "techhelper/proxy.hpp"

namespace vexil::techhelper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

EmitFunc NewWriter(OutputFunc out) {
  auto mu = std::make_shared<std::mutex>();
  return [out = std::move(out), mu](int version, std::string_view type, std::string_view requestId,
                                    const json::RawValue& payload) -> Error {
    Message m{version, std::string(type), std::string(requestId), payload};
    Result<std::string> line = EncodeLine(m);
    if (!line) return line.error();
    std::lock_guard lock(*mu);
    return out(AsBytes(*line));
  };
}

namespace {

template <class T>
Result<json::RawValue> rawPayload(const T& payload) {
  Result<std::string> text = json::Encode(payload);
  if (!text) return text.error();
  return json::RawValue::Parse(*text);
}

// Reads messages until the input ends or fails (the error is the last item) or ctx ends.
asio::awaitable<void> readLoop(Context ctx, InputPump& pump, MessageReader& reader, Channel<Result<Message>> out,
                               Channel<int> finished) {
  for (;;) {
    auto next = co_await (NextMessage(pump, reader) || ctx.Wait());
    if (next.index() == 1) break;
    Result<Message> m = std::move(std::get<0>(next));
    const bool last = !m;
    auto sent = co_await (out.Send(std::move(m)) || ctx.Wait());
    if (sent.index() == 1 || !std::get<0>(sent) || last) break;
  }
  finished.TrySend(1);
}

asio::awaitable<void> serveTask(std::shared_ptr<Proxy> proxy, Context ctx, Channel<Error> result) {
  Error err = co_await proxy->Serve(ctx);
  result.TrySend(std::move(err));
}

asio::awaitable<Error> runRelay(Context ctx, const Message& startMessage, Start start, InputPump& pump,
                                MessageReader& reader, OutputFunc out, RunOptions options) {
  auto ex = co_await asio::this_coro::executor;

  Result<std::string> endpoint = relayEndpoint(start.bridge_url);
  if (!endpoint) co_return endpoint.error();

  const std::string local = start.local_address.empty() ? std::string(kDefaultLocalAddress) : start.local_address;
  if (Error err = requireLoopback(local)) co_return err;
  Result<asio::ip::tcp::acceptor> listener = listenLoopback(ex, local);
  if (!listener) co_return listener.error();

  EmitFunc emit = NewWriter(std::move(out));
  auto dialer = std::make_shared<RelayDialer>(ex, std::move(*endpoint), emit, options.dialer);
  Result<std::shared_ptr<Proxy>> created = Proxy::New(std::move(*listener), dialer, std::string(kDeviceAddress));
  if (!created) co_return created.error();
  std::shared_ptr<Proxy> proxy = *created;

  LeaseDeadline lease(ex);
  if (Error err = lease.Renew(start.grant_expires_at)) {
    (void)co_await proxy->Close();
    co_return err;
  }

  auto [serving, cancelServing] = WithCancel(ctx);
  Channel<Error> served(ex, 1);
  Channel<Result<Message>> messages(ex, 1);
  Channel<int> readerDone(ex, 1);
  bool serveStarted = false, readerStarted = false;

  Error result;
  Result<json::RawValue> ready = rawPayload(Ready{proxy->Address(), std::string(kDeviceAddress)});
  if (!ready) {
    result = ready.error();
  } else {
    result = emit(kProtocolVersion, kTypeReady, startMessage.request_id, *ready);
  }

  if (!result) {
    asio::co_spawn(ex, serveTask(proxy, serving, served), asio::detached);
    serveStarted = true;
    asio::co_spawn(ex, readLoop(serving, pump, reader, messages, readerDone), asio::detached);
    readerStarted = true;

    for (bool running = true; running;) {
      auto event = co_await (messages.Receive() || served.Receive() || lease.Wait() || ctx.Wait());
      switch (event.index()) {
        case 0: {
          std::optional<Result<Message>> item = std::move(std::get<0>(event));
          if (!item) {  // cannot happen while the reader runs; treat as the end of the input
            running = false;
            break;
          }
          if (!*item) {
            if (!Is(item->error(), ErrEOF)) result = item->error();
            running = false;
            break;
          }
          const Message& m = **item;
          if (m.version != kProtocolVersion || m.request_id.empty()) {
            result = ErrInvalidHelperEnvelope;
            running = false;
          } else if (m.type == kTypeRenew) {
            Result<Renew> renew = Decode<Renew>(m);
            if (!renew) {
              result = renew.error();
              running = false;
            } else if (Error err = lease.Renew(renew->grant_expires_at)) {
              result = err;
              running = false;
            }
          } else if (m.type == kTypeTicket) {
            Result<RelayTicket> ticket = Decode<RelayTicket>(m);
            if (!ticket) {
              result = ErrInvalidTicketResponse;
              running = false;
            } else {
              dialer->deliver(m.request_id, std::move(*ticket));
            }
          } else if (m.type == kTypeDisconnect) {
            running = false;
          } else {
            result = ErrUnsupportedControl;
            running = false;
          }
          break;
        }
        case 1: {
          std::optional<Error> err = std::move(std::get<1>(event));
          if (err) result = *err;
          running = false;
          break;
        }
        case 2:
          running = false;
          break;
        default:
          result = ctx.Err() ? ctx.Err() : ErrCanceled;
          running = false;
          break;
      }
    }
  }

  // Whatever ended the loop: stop serving (closing the listener and every connection), stop the
  // deadline, close the proxy, and wait for the tasks that use this frame.
  cancelServing();
  lease.Stop();
  if (serveStarted) (void)co_await served.Receive();
  (void)co_await proxy->Close();
  if (readerStarted) (void)co_await readerDone.Receive();
  co_return result;
}

}  // namespace

asio::awaitable<Error> Run(Context ctx, InputFunc in, OutputFunc out, RunOptions options) {
  auto ex = co_await asio::this_coro::executor;
  InputPump pump(ex, std::move(in));
  MessageReader reader;

  auto first = co_await (NextMessage(pump, reader) || ctx.Wait());
  if (first.index() == 1) co_return ctx.Err() ? ctx.Err() : ErrCanceled;
  Result<Message> message = std::move(std::get<0>(first));
  if (!message) co_return message.error();
  if (message->type != kTypeStart) co_return ErrFirstNotStart;
  Result<Start> start = Decode<Start>(*message);
  if (!start) co_return start.error();
  struct Wipe {
    std::string& secret;
    ~Wipe() { SecureWipe(secret); }
  } wipe{start->tailnet_auth_key};

  if (start->transport.empty() || start->transport == kTransportLegacy) co_return ErrLegacyTransport;
  if (start->transport != kTransportRelay) co_return ErrUnsupportedTransport;
  if (!start->tailnet_auth_key.empty()) co_return ErrLegacyCredential;
  co_return co_await runRelay(ctx, *message, std::move(*start), pump, reader, std::move(out), std::move(options));
}

}  // namespace vexil::techhelper
