#include "access_server.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vexil::transport::testing {

namespace asio = boost::asio;

void RecordingSink::Event(std::string_view stage, std::string_view message,
                          const std::optional<progress::Fields>& fields) {
  std::string line = std::string(stage) + ": " + std::string(message);
  if (fields) {
    line += " {";
    bool first = true;
    for (const auto& [k, v] : *fields) {
      line += (first ? "" : ", ") + k + "=" + v;
      first = false;
    }
    line += "}";
  }
  std::lock_guard lock(mu_);
  if (onLine_) onLine_(line);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

void RecordingSink::SetOnLine(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  onLine_ = std::move(fn);
}

std::vector<std::string> RecordingSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> RecordingSink::With(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& line : Lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

bool RecordingSink::WaitFor(std::string_view text, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (auto& line : lines_) n += line.find(text) != std::string::npos;
    return n >= count;
  });
}

AccessServer::AccessServer(ServerOptions options) : options_(std::move(options)) {
  if (!options_.HostKey) {
    auto key = ssh::PrivateKey::Generate();
    if (!key) throw std::runtime_error(key.error().Message());
    options_.HostKey = *key;
  }
  if (auto given = std::dynamic_pointer_cast<RecordingSink>(options_.Events)) sink_ = given;
  if (!options_.Events) options_.Events = sink_;
  listener_ = relay::Listener::New(io_.get_executor());
  auto server = NewServer(options_);
  if (!server) throw std::runtime_error("NewServer: " + server.error().Message());
  server_ = *server;
  auto adapter = LoopbackAdapter::Start(io_.get_executor(), listener_);
  if (!adapter) throw std::runtime_error(adapter.error().Message());
  adapter_ = *adapter;
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = cancel;
  asio::co_spawn(
      io_,
      [this, ctx = ctx]() -> asio::awaitable<void> {
        Error err = co_await server_->Serve(ctx, listener_);
        std::lock_guard lock(mu_);
        served_ = true;
        serveResult_ = err.Message();
      },
      asio::detached);
  std::promise<void> ranOut;
  ranOut_ = ranOut.get_future();
  thread_ = std::thread([this, ranOut = std::move(ranOut)]() mutable {
    io_.run();
    ranOut.set_value();
  });
}

AccessServer::~AccessServer() {
  stop_();
  asio::post(io_, [this] {
    adapter_->Close();
    (void)server_->CloseAll();
  });
  // The closed connections and their commands wind down on the loop, which then runs out of
  // work. Stopping it earlier would strand their suspended coroutines: once the loop is gone
  // nothing can destroy them, and the leak checker reports them. A connection that does not
  // end within the bound is said on standard error (the leak checker then names it) rather
  // than hanging the program.
  if (ranOut_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fputs("access server: connections still running 20 s after closing; stopping the loop\n", stderr);
    io_.stop();
  }
  thread_.join();
}

bool AccessServer::Served() const {
  std::lock_guard lock(mu_);
  return served_;
}

std::string AccessServer::ServeResult() const {
  std::lock_guard lock(mu_);
  return serveResult_;
}

}  // namespace vexil::transport::testing
