#pragma once
// Console interrupts for programs built on an Asio event loop.
//
// Linux: SIGINT is an interrupt, SIGTERM a termination request.
// Windows: Ctrl+C and Ctrl+Break are interrupts; closing the console window is a termination
// request (the handler then holds the system off until the process exits on its own).
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vexil::platform {

enum class InterruptKind { kInterrupt, kTerminate };

// Subscribes on construction, so a signal arriving before Wait() is not lost; unsubscribes on
// destruction (the default action applies again once no watcher is left). Use on one executor
// and destroy before its io_context.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(boost::asio::any_io_executor executor);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Completes with the next interrupt not yet reported, or nullopt when the wait is cancelled
  // (per-operation cancellation, e.g. losing an `||`, or Cancel()).
  boost::asio::awaitable<std::optional<InterruptKind>> Wait();
  // Ends a pending Wait() with nullopt. Call on the watcher's executor.
  void Cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Waits for the first interrupt or termination request on the current executor. Completes with
// nullopt when cancelled.
boost::asio::awaitable<std::optional<InterruptKind>> WaitForInterrupt();

}  // namespace vexil::platform
