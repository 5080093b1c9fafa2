#include "hostupdate/health_tracker.hpp"

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vexil::hostupdate {

HealthTracker::Outcome::Outcome() { std::tie(done, settle) = WithCancel(Context::Background()); }

std::shared_ptr<HealthTracker::Outcome> HealthTracker::outcome(std::string_view releaseID, std::string_view version) {
  std::string key(releaseID);
  key.push_back('\0');
  key.append(version);
  auto& slot = acknowledgements_[key];
  if (!slot) slot = std::make_shared<Outcome>();
  return slot;
}

boost::asio::awaitable<Error> HealthTracker::Wait(Context ctx, std::string releaseID, std::string version) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::shared_ptr<Outcome> o;
  {
    std::lock_guard lock(mu_);
    o = outcome(releaseID, version);
  }
  if (!o->done.Done()) {
    if (ctx.Done()) co_return ctx.Err();
    auto first = co_await (o->done.Wait() || ctx.Wait());
    if (first.index() == 1) co_return ctx.Err();
  }
  std::lock_guard lock(mu_);
  // Settled by a failure or an acknowledgement; a failure outweighs an acknowledgement.
  co_return o->failure;
}

void HealthTracker::Acknowledge(std::string_view releaseID, std::string_view version) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Outcome> o = outcome(releaseID, version);
  if (o->failure) return;
  o->acknowledged = true;
  o->settle();
}

bool HealthTracker::FailPending(std::string_view releaseID, std::string_view version, Error err) {
  if (!err) err = Errorf("candidate Host exited before healthy acknowledgement");
  std::lock_guard lock(mu_);
  std::shared_ptr<Outcome> o = outcome(releaseID, version);
  if (o->committed) return false;
  if (!o->failure) o->failure = err;
  o->settle();
  return true;
}

Error HealthTracker::Commit(std::string_view releaseID, std::string_view version, const std::function<Error()>& commit) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Outcome> o = outcome(releaseID, version);
  if (o->failure) return o->failure;
  if (!o->acknowledged || o->committed) return Errorf("candidate Host has no uncommitted healthy acknowledgement");
  if (Error err = commit()) return err;
  o->committed = true;
  return Error{};
}

std::shared_ptr<HealthTracker> NewHealthTracker() { return std::make_shared<HealthTracker>(); }

}  // namespace vexil::hostupdate
