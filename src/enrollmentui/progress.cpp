#include "enrollmentui/progress.hpp"

namespace vexil::enrollmentui {

progressState::progressState(Operation operation, bool keepEach)
    : operation_(std::move(operation)), keepEach_(keepEach) {}

progressState::~progressState() {
  if (thread_.joinable()) thread_.join();
}

void progressState::Start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] {
    nativeReporter reporter(this);
    OperationResult result;
    if (!operation_) {
      result.err = Error::New("no enrollment operation");
    } else {
      auto done = operation_(reporter);
      if (done) {
        result.name = std::move(*done);
      } else {
        result.err = done.error();
      }
    }
    {
      std::lock_guard lock(mu_);
      result_ = std::move(result);
      completed.store(true);
    }
    changed_.notify_all();
  });
}

void progressState::Report(const Update& update) {
  {
    std::lock_guard lock(mu_);
    latest_ = update;
    if (keepEach_) each_.push_back(update);
  }
  changed_.notify_all();
}

Update progressState::Latest() {
  std::lock_guard lock(mu_);
  return latest_;
}

std::pair<std::vector<Update>, bool> progressState::WaitEach() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !each_.empty() || completed.load(); });
  std::vector<Update> updates(std::make_move_iterator(each_.begin()), std::make_move_iterator(each_.end()));
  each_.clear();
  return {std::move(updates), completed.load()};
}

OperationResult progressState::WaitResult() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return result_.has_value(); });
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  OperationResult result = std::move(*result_);
  result_.reset();
  return result;
}

}  // namespace vexil::enrollmentui
