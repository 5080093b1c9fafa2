#include "techhelper/input.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/channel.hpp"
#include "base/context.hpp"

namespace vexil::techhelper {

namespace asio = boost::asio;

namespace {
// Pieces read ahead of the loop.
constexpr std::size_t kReadAhead = 2;
}  // namespace

struct InputPump::State {
  explicit State(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
  std::mutex mu;
  std::condition_variable room;
  std::deque<std::string> pieces;
  bool ended = false;
  Error err;
  bool alive = true;  // false once the pump is gone: the thread posts nothing more
  Channel<int> wake;  // nudges the loop; only TrySendFromAnyThread is used off the loop
};

InputPump::InputPump(asio::any_io_executor ex, InputFunc read) : state_(std::make_shared<State>(std::move(ex))) {
  std::thread([s = state_, read = std::move(read)] {
    std::uint8_t buf[kReadBufferSize];
    for (;;) {
      Result<std::size_t> n = read(std::span<std::uint8_t>(buf, sizeof buf));
      std::unique_lock lock(s->mu);
      s->room.wait(lock, [&] { return !s->alive || s->pieces.size() < kReadAhead; });
      if (!s->alive) return;
      if (!n) {
        s->err = n.error();
        s->ended = true;
      } else if (*n == 0) {
        s->ended = true;
      } else {
        s->pieces.emplace_back(reinterpret_cast<const char*>(buf), *n);
      }
      // Posted under the lock: the pump's owner keeps the event loop alive while alive is true.
      s->wake.TrySendFromAnyThread(1);
      if (s->ended) return;
    }
  }).detach();
}

InputPump::~InputPump() {
  std::lock_guard lock(state_->mu);
  state_->alive = false;
  state_->room.notify_all();
}

asio::awaitable<Result<std::string>> InputPump::Read() {
  auto s = state_;
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (!s->pieces.empty()) {
        std::string piece = std::move(s->pieces.front());
        s->pieces.pop_front();
        s->room.notify_all();
        co_return piece;
      }
      if (s->ended) {
        if (s->err) co_return s->err;
        co_return std::string();
      }
    }
    if (!co_await s->wake.Receive()) co_return ErrCanceled;
  }
}

asio::awaitable<Result<Message>> NextMessage(InputPump& pump, MessageReader& reader) {
  for (;;) {
    Result<std::optional<Message>> next = reader.Next();
    if (!next) co_return next.error();
    if (*next) co_return std::move(**next);
    Result<std::string> piece = co_await pump.Read();
    if (!piece) co_return piece.error();
    if (piece->empty()) {
      reader.FeedEOF();
    } else {
      reader.Feed(*piece);
    }
  }
}

}  // namespace vexil::techhelper
