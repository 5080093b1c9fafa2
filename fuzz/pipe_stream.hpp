#pragma once
// An in-memory byte stream for the fuzz targets that run the SSH engine: two Pipes (one per
// direction) and a PipeStream on each end, all on one io_context.
//
//   auto a = std::make_shared<fuzz::Pipe>(io.get_executor());
//   auto b = std::make_shared<fuzz::Pipe>(io.get_executor());
//   auto serverSide = std::make_shared<fuzz::PipeStream>(io.get_executor(), a, b);  // reads a
//   auto clientSide = std::make_shared<fuzz::PipeStream>(io.get_executor(), b, a);  // reads b
//
// Closing or aborting either end closes its outgoing direction: the peer reads EOF once it has
// read what was written before.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "net/stream.hpp"

namespace vexil::fuzz {

// One direction of an in-memory byte stream.
struct Pipe {
  explicit Pipe(boost::asio::any_io_executor ex) : wake(ex, boost::asio::steady_timer::time_point::max()) {}
  std::deque<std::uint8_t> bytes;
  bool closed = false;
  boost::asio::steady_timer wake;
};

class PipeStream final : public net::Stream {
 public:
  PipeStream(boost::asio::any_io_executor ex, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : ex_(ex), in_(std::move(in)), out_(std::move(out)) {}
  boost::asio::any_io_executor GetExecutor() const override { return ex_; }
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (closed_) co_return net::ErrClosed;
      if (!in_->bytes.empty()) {
        std::size_t n = std::min(buffer.size(), in_->bytes.size());
        std::copy_n(in_->bytes.begin(), n, buffer.begin());
        in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      if (in_->closed) co_return net::ErrEOF;
      co_await in_->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  boost::asio::awaitable<Error> Write(std::span<const std::uint8_t> data) override {
    if (closed_ || out_->closed) co_return net::ErrClosed;
    if (out_->bytes.size() > (64u << 20)) co_return Error::New("pipe full");
    out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
    out_->wake.cancel();
    co_return Error{};
  }
  boost::asio::awaitable<Error> Close() override {
    Abort();
    co_return Error{};
  }
  void Abort() override {
    closed_ = true;
    out_->closed = true;
    out_->wake.cancel();
    in_->wake.cancel();
  }
  std::string RemoteAddress() const override { return "pipe"; }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<Pipe> in_, out_;
  bool closed_ = false;
};

}  // namespace vexil::fuzz
