#pragma once
// TaskGroup: spawns coroutines on an executor, keeps count of them and lets the owner wait for
// all of them to finish.
//
//   TaskGroup group(ex, ctx);
//   group.Spawn(AcceptLoop(group.Ctx(), listener));      // awaitable<void>
//   group.Spawn(Heartbeat(group.Ctx(), conn));           // awaitable<Error>: failures collected
//   ...
//   group.Cancel();                                       // ends group.Ctx()
//   Error err = co_await group.Wait();                    // every task has finished
//
// The group's context is a child of the given parent; tasks stop when it ends (they watch it
// themselves, e.g. with `op || ctx.Wait()`). An exception escaping a task is caught, written to
// standard error and reported by Wait as an error, so it never passes unnoticed.
//
// Threading: use a group from the thread that runs its executor.
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vexil {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex, const Context& parent = Context());
  // Cancels the group's context. It cannot wait: Wait for the tasks before the group (and
  // whatever they use) goes away.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the tasks should run under.
  const Context& Ctx() const;

  void Spawn(boost::asio::awaitable<void> task);
  // A task whose Error is collected (success is ignored).
  void Spawn(boost::asio::awaitable<Error> task);

  // Ends the group's context (with ErrCanceled, or with cause). Tasks finish on their own.
  void Cancel();
  void CancelWithCause(Error cause);

  // Tasks spawned and not yet finished.
  std::size_t Running() const;

  // Completes once no task is running; returns the joined errors of the tasks that failed so far
  // (empty when none did). If the wait itself is cancelled it returns ErrCanceled at once.
  boost::asio::awaitable<Error> Wait();

 private:
  struct State;
  static boost::asio::awaitable<Error> waitAll(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace vexil
