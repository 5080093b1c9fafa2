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

// What the reader thread and the loop share. It holds no Asio object: the thread may drop the
// last reference after the event loop is gone (it ends with the input, or with the process), so
// the wake-up channel stays with the pump and the thread reaches it only while the pump lives.
struct InputPump::State {
  std::mutex mu;
  std::condition_variable room;
  std::deque<std::string> pieces;
  bool ended = false;
  Error err;
  const Channel<int>* wake = nullptr;  // the pump's; null once the pump is gone
};

InputPump::InputPump(asio::any_io_executor ex, InputFunc read)
    : wake_(std::move(ex), 1), state_(std::make_shared<State>()) {
  state_->wake = &wake_;
  std::thread([s = state_, read = std::move(read)] {
    std::uint8_t buf[kReadBufferSize];
    for (;;) {
      Result<std::size_t> n = read(std::span<std::uint8_t>(buf, sizeof buf));
      std::unique_lock lock(s->mu);
      s->room.wait(lock, [&] { return s->wake == nullptr || s->pieces.size() < kReadAhead; });
      if (s->wake == nullptr) return;
      if (!n) {
        s->err = n.error();
        s->ended = true;
      } else if (*n == 0) {
        s->ended = true;
      } else {
        s->pieces.emplace_back(reinterpret_cast<const char*>(buf), *n);
      }
      // Posted under the lock: while the pump lives its owner keeps the event loop alive, and
      // the posted nudge holds the channel's own queue, not the pump.
      s->wake->TrySendFromAnyThread(1);
      if (s->ended) return;
    }
  }).detach();
}

InputPump::~InputPump() {
  std::lock_guard lock(state_->mu);
  state_->wake = nullptr;
  state_->room.notify_all();
}

asio::awaitable<Result<std::string>> InputPump::Read() {
  State* s = state_.get();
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
    if (!co_await wake_.Receive()) co_return ErrCanceled;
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
