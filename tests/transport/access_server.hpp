#pragma once
// The SSH access server for tests: on its own thread and event loop, reached through the
// loopback adapter, with the events it emits recorded.
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "loopback_adapter.hpp"
#include "progress/event_sink.hpp"
#include "transport/server.hpp"

namespace vexil::transport::testing {

// Records events as "component: message {k=v, ...}" lines.
class RecordingSink final : public progress::EventSink {
 public:
  // fn is called with each new line, on the emitting thread, before the line is recorded; it
  // runs under the sink's lock, so it must not call back into the sink.
  void SetOnLine(std::function<void(const std::string&)> fn);

  void Event(std::string_view stage, std::string_view message, const std::optional<progress::Fields>& fields) override;
  std::vector<std::string> Lines() const;
  // Lines containing text.
  std::vector<std::string> With(std::string_view text) const;
  // Waits (bounded) until `count` lines contain text.
  bool WaitFor(std::string_view text, std::size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<void(const std::string&)> onLine_;
  std::vector<std::string> lines_;
};

class AccessServer {
 public:
  // Options without Events get a recording sink (a RecordingSink given as Events is used as
  // the recording one); a missing HostKey is generated.
  explicit AccessServer(ServerOptions options);
  ~AccessServer();
  AccessServer(const AccessServer&) = delete;
  AccessServer& operator=(const AccessServer&) = delete;

  std::uint16_t Port() const { return adapter_->Port(); }
  const ssh::PrivateKey& HostKey() const { return *options_.HostKey; }
  const RecordingSink& Events() const { return *sink_; }
  // Runs fn on the server's loop and waits for it.
  template <class F>
  auto OnLoop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }
  std::shared_ptr<Server> GetServer() const { return server_; }
  // Whether Serve has returned, and what it returned.
  bool Served() const;
  std::string ServeResult() const;

 private:
  ServerOptions options_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  boost::asio::io_context io_;
  std::shared_ptr<relay::Listener> listener_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<LoopbackAdapter> adapter_;
  std::function<void()> stop_;
  std::future<void> ranOut_;  // ready once the loop has no work left
  std::thread thread_;
  mutable std::mutex mu_;
  bool served_ = false;
  std::string serveResult_;
};

}  // namespace vexil::transport::testing
