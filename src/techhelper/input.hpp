#pragma once
// Blocking input (a process's standard input) brought onto the event loop: a thread of its own
// reads pieces of kReadBufferSize bytes and hands them over, at most two ahead of the reader.
//
//   InputPump pump(ex, platform::ReadStdin);
//   MessageReader reader;
//   Result<Message> m = co_await NextMessage(pump, reader);   // ErrEOF at the end of the input
//
// The thread may stay blocked in a read after the pump is gone (a pipe nobody closes); it then
// touches nothing of the pump's owner and ends with the process. The pump's Asio objects (its
// wake-up channel) belong to the pump alone and die with it on the loop; the thread shares only
// plain state with it, so it may outlive the event loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "techhelper/message.hpp"

namespace vexil::techhelper {

// Reads at least one byte, blocking; 0 at the end of the input.
using InputFunc = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
// Writes all of the bytes, blocking.
using OutputFunc = std::function<Error(std::span<const std::uint8_t>)>;

class InputPump {
 public:
  InputPump(boost::asio::any_io_executor ex, InputFunc read);
  ~InputPump();
  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;

  // The next piece of input; an empty string at the end of the input; the read's error. Call on
  // the executor's thread; cancel-safe (a cancelled read takes nothing).
  boost::asio::awaitable<Result<std::string>> Read();

  struct State;

 private:
  Channel<int> wake_;  // nudged by the reader thread through State while the pump lives
  std::shared_ptr<State> state_;
};

// The next message from the pump, through reader. Errors: the read's, ErrEOF, ErrUnexpectedEOF,
// ErrMessageTooLarge, and JSON syntax or decoding errors.
boost::asio::awaitable<Result<Message>> NextMessage(InputPump& pump, MessageReader& reader);

}  // namespace vexil::techhelper
