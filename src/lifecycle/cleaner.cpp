#include "lifecycle/cleaner.hpp"

#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vexil::lifecycle {

namespace asio = boost::asio;

namespace {

asio::awaitable<Error> runFunc(Cleaner::FuncTask run, Context ctx) { co_return run(ctx); }

}  // namespace

Cleaner::Cleaner(Observer observer) : observer_(std::move(observer)) {
  auto [done, finish] = WithCancel(Context::Background());
  done_ = std::move(done);
  finish_ = std::move(finish);
}

Cleaner::~Cleaner() = default;

void Cleaner::Add(std::string name, AsyncTask run) {
  if (!run) return;
  std::lock_guard lock(mu_);
  if (started_) return;  // it would never run
  tasks_.push_back(Task{std::move(name), std::move(run)});
}

void Cleaner::Add(std::string name, FuncTask run) {
  if (!run) return;
  Add(std::move(name), AsyncTask([run = std::move(run)](Context ctx) { return runFunc(run, ctx); }));
}

std::string Cleaner::Reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

bool Cleaner::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

asio::awaitable<Error> Cleaner::Cleanup(Context ctx, std::string reason) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<Task> tasks;
  Observer observer;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      first = true;
      started_ = true;
      reason_ = std::move(reason);
      tasks = tasks_;
      observer = observer_;
    }
  }

  if (!first) {
    if (!done_.Done() && !ctx.Done()) co_await (done_.Wait() || ctx.Wait());
    if (done_.Done()) {
      Error result;
      {
        std::lock_guard lock(mu_);
        result = result_;
      }
      co_return result;
    }
    co_return ctx.Err();
  }

  std::vector<Error> failures;
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    Error err;
    try {
      err = co_await it->run(ctx);
    } catch (const std::exception& e) {
      err = Error::New(e.what());
    } catch (...) {
      err = Error::New("clean-up task failed with an unknown exception");
    }
    if (observer) observer(it->name, err);
    if (err) failures.push_back(Error::New(it->name + ": " + err.Message()));
  }
  Error result = Join(std::move(failures));
  {
    std::lock_guard lock(mu_);
    result_ = result;
  }
  finish_();
  co_return result;
}

}  // namespace vexil::lifecycle
