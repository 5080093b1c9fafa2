#pragma once
// The clean-up registry of a session: everything the session started is stopped in the reverse
// order of starting, exactly once, however many parts of the program ask for it.
//
//   lifecycle::Cleaner cleaner([&](std::string_view task, const Error& err) { report(task, err); });
//   cleaner.Add("rescue-relay", [relay](Context ctx) -> awaitable<Error> {  // a coroutine
//     co_return co_await relay->Close(ctx);
//   });
//   cleaner.Add("host-runtime", [rt](const Context&) { return rt->Close(); });  // a function
//   Error err = co_await cleaner.Cleanup(Context::Background(), "session_expired");
//
// Tasks are coroutines on the caller's event loop (awaitable<Error>) or plain functions
// returning Error; plain functions run inline on the loop, so they must be quick. Add may be
// called from any thread; tasks added once the clean-up has started never run. A second
// Cleanup, from any coroutine or executor, waits for the first and returns its result, or
// returns its own context's error if that ends first. The Cleaner must outlive every Cleanup
// call.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vexil::lifecycle {

class Cleaner {
 public:
  using AsyncTask = std::function<boost::asio::awaitable<Error>(Context ctx)>;
  using FuncTask = std::function<Error(const Context& ctx)>;
  // Called after each task with its name and its outcome (empty on success).
  using Observer = std::function<void(std::string_view task, const Error& err)>;

  explicit Cleaner(Observer observer = {});
  ~Cleaner();
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;

  // Registers a task; an empty function is ignored.
  void Add(std::string name, AsyncTask run);
  void Add(std::string name, FuncTask run);

  // Runs the tasks once, last registered first, each with `ctx`; a failing task does not stop
  // the others. The result joins one error per failed task, "<name>: <failure text>", in the
  // order they occurred.
  boost::asio::awaitable<Error> Cleanup(Context ctx, std::string reason);

  // Ends when the clean-up has finished (its result is then fixed).
  Context Done() const { return done_; }
  // The reason given to the first Cleanup; empty before.
  std::string Reason() const;
  // Whether a clean-up has started.
  bool Started() const;

 private:
  struct Task {
    std::string name;
    AsyncTask run;
  };

  mutable std::mutex mu_;
  std::vector<Task> tasks_;
  Observer observer_;
  bool started_ = false;
  std::string reason_;
  Error result_;
  Context done_;
  CancelFunc finish_;
};

}  // namespace vexil::lifecycle
