#pragma once
// The one place the enrollment operation and a front end meet: the operation runs on a thread
// of its own and reports through a nativeReporter; the front end reads the newest update (the
// dialog, on its timer) or every update in order (the terminal, woken by each), and the
// result once the completed flag is set.
//
//   auto state = std::make_shared<progressState>(operation);
//   state->Start();                        // the operation's thread; started = true
//   ... state->Latest() / state->WaitEach() ...
//   if (state->completed) { auto [name, err] = state->WaitResult(); }
//
// State table (one run):
//   started  completed  result queue  meaning
//   false    false      empty         not started (the dialog never got to create it)
//   true     false      empty         operation running; clicks on OK are refused
//   true     false      full          operation returned, about to mark itself completed
//   true     true       full          done; the dialog clicks OK at its next tick
//   true     true       empty         WaitResult took the result (the thread is joined)
// The result is queued before `completed` is set, so whoever sees `completed` finds it there.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "enrollmentui/window.hpp"

namespace vexil::enrollmentui {

struct OperationResult {
  std::string name;
  Error err;
};

class progressState {
 public:
  // keepEach: also keep every update in order, for a front end that shows them all.
  explicit progressState(Operation operation, bool keepEach = false);
  ~progressState();  // joins the operation's thread
  progressState(const progressState&) = delete;
  progressState& operator=(const progressState&) = delete;

  // Runs the operation on its own thread (once).
  void Start();
  bool Started() const { return started_; }

  // The operation's side: replaces the latest update (and queues it when keeping each).
  void Report(const Update& update);

  // The newest update (an empty heading when none came yet).
  Update Latest();
  // Blocks until there are updates not taken yet or the operation completed; returns them in
  // order, and whether it completed. Every update reported before completion is returned
  // before (or together with) completed = true.
  std::pair<std::vector<Update>, bool> WaitEach();

  // Blocks until the result is there; joins the operation's thread. Only after Start.
  OperationResult WaitResult();

  std::atomic<bool> completed{false};

 private:
  Operation operation_;
  const bool keepEach_;
  bool started_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  Update latest_;
  std::deque<Update> each_;
  std::optional<OperationResult> result_;  // the result queue (capacity 1)
};

// The operation's reporter: everything goes to the progress state.
class nativeReporter final : public Reporter {
 public:
  explicit nativeReporter(progressState* state) : state_(state) {}
  void Report(const Update& update) override { state_->Report(update); }

 private:
  progressState* state_;
};

}  // namespace vexil::enrollmentui
