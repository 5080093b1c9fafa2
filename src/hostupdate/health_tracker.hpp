#pragma once
// The staged-activation handshake between an update and the supervisor: the update waits until
// the worker started on the new release reports a healthy Bridge handshake, and commits only
// while no exit of that candidate was recorded.
//
//   auto health = std::make_shared<HealthTracker>();
//   Error err = co_await health->Wait(ctx, "r-17", "0.17.0");   // update task
//   health->Acknowledge("r-17", "0.17.0");                       // supervisor: "health_ack"
//   bool handled = health->FailPending("r-17", "0.17.0", exit);   // supervisor: candidate ended
//   Error c = health->Commit("r-17", "0.17.0", [&] { return store.Commit(staged); });
//
// Each release id and version has one outcome, created by whichever call comes first and never
// removed. A recorded failure is final: a later acknowledgement is ignored and Commit returns the
// failure. Once committed, FailPending answers false and changes nothing, so a later exit of the
// new worker is an ordinary worker failure.
//
// Every member is safe to call from any thread. Commit holds the tracker's mutex while the commit
// function runs, so a candidate's exit and the commit exclude each other; Wait does not hold it
// while it waits.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vexil::hostupdate {

class HealthTracker {
 public:
  HealthTracker() = default;
  HealthTracker(const HealthTracker&) = delete;
  HealthTracker& operator=(const HealthTracker&) = delete;

  // Until the outcome is settled or ctx ends. Settled: the recorded failure, or nothing when it
  // was acknowledged. ctx ending first: ctx's error (deadline exceeded or cancelled).
  boost::asio::awaitable<Error> Wait(Context ctx, std::string releaseID, std::string version);
  // Marks the outcome acknowledged and settles it, unless a failure is recorded.
  void Acknowledge(std::string_view releaseID, std::string_view version);
  // Records err (empty: "candidate Host exited before healthy acknowledgement") unless a failure
  // is recorded already, settles the outcome and answers true; answers false and changes nothing
  // once the outcome is committed.
  bool FailPending(std::string_view releaseID, std::string_view version, Error err);
  // The recorded failure; "candidate Host has no uncommitted healthy acknowledgement" when not
  // acknowledged or already committed; otherwise commit's error (the outcome stays uncommitted)
  // or, on success, nothing and the outcome is committed.
  Error Commit(std::string_view releaseID, std::string_view version, const std::function<Error()>& commit);

 private:
  struct Outcome {
    Outcome();
    Context done;        // ends when the outcome is settled
    CancelFunc settle;   // idempotent
    Error failure;
    bool acknowledged = false;
    bool committed = false;
  };
  // Under mu_.
  std::shared_ptr<Outcome> outcome(std::string_view releaseID, std::string_view version);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Outcome>> acknowledgements_;  // release id, NUL, version
};

std::shared_ptr<HealthTracker> NewHealthTracker();

}  // namespace vexil::hostupdate
