#include "hostruntime/runtime.hpp"

namespace vexil::hostruntime {

Result<std::shared_ptr<Runtime>> Start(std::shared_ptr<relay::Listener> listener, transport::ServerOptions options) {
  if (!listener) return Error::New("outbound relay listener is required; legacy transport is retired");
  auto server = transport::NewServer(std::move(options));
  if (!server) {
    (void)listener->Close();
    return server.error();
  }
  return std::make_shared<Runtime>(std::move(listener), std::move(*server));
}

boost::asio::awaitable<Error> Runtime::Serve(Context ctx) { co_return co_await Server->Serve(ctx, Listener); }

// A relay listener's Close always succeeds, already closed or not.
Error Runtime::StopAccepting() { return Listener->Close(); }

Error Runtime::Close() {
  std::call_once(closeOnce_, [this] { closeErr_ = Join(Server->CloseAll(), Listener->Close()); });
  return closeErr_;
}

Error Close(const std::shared_ptr<Runtime>& runtime) { return runtime ? runtime->Close() : Error(); }

}  // namespace vexil::hostruntime
