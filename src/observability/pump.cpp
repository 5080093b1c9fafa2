#include "observability/pump.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto.hpp"

namespace vexil::observability {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::shared_ptr<Pump> Pump::Start(asio::any_io_executor ex, Config config, const Context& parent) {
  std::shared_ptr<Pump> pump(new Pump(ex, std::move(config), parent));
  asio::co_spawn(ex, [pump]() { return pump->run(); }, asio::detached);
  return pump;
}

Pump::Pump(asio::any_io_executor ex, Config config, const Context& parent)
    : ex_(ex), config_(std::move(config)), doneSignal_(ex) {
  client_ = config_.HTTPClient;
  if (!client_) client_ = std::make_shared<net::HttpClient>(net::HttpClientOptions{.timeout = kRequestTimeout});
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

Pump::~Pump() {
  cancel_();
  files_.join();
  SecureWipe(config_.Credential);
}

void Pump::Emit(Event event) {
  if (!Valid(event)) {
    dropped_.fetch_add(1);
    return;
  }
  // Checked under the lock: the final round sets stopping_ before it takes the queue, so an event
  // is either in the queue it takes or counted here.
  std::lock_guard lock(mu_);
  if (stopping_.load() || ctx_.Done() || queue_.size() >= kQueueCapacity) {
    dropped_.fetch_add(1);
    return;
  }
  queue_.push_back(std::move(event));
}

void Pump::Stop() {
  stopping_.store(true);
  cancel_();
}

asio::awaitable<void> Pump::Wait() {
  while (!done_) co_await doneSignal_.Wait();
}

asio::awaitable<void> Pump::Close() {
  Stop();
  co_await Wait();
}

void Pump::warn(std::string_view code) {
  if (warned_) return;
  warned_ = true;
  if (config_.Warn) config_.Warn(code);
}

std::optional<Batch> Pump::prepare(bool stopping) {
  if (!spool_) {
    Result<std::unique_ptr<Spool>> opened = Spool::Open(config_.Directory, config_.SpoolOptions);
    if (!opened) {
      warn("storage_unavailable");
      return std::nullopt;
    }
    spool_ = std::move(*opened);
  }
  std::deque<Event> moved;
  {
    std::lock_guard lock(mu_);
    moved.swap(queue_);
  }
  spool_->Append(std::vector<Event>(std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end())));
  spool_->AddDropped(dropped_.exchange(0));
  const Time t = now();
  if (spool_->ReportLoss(t, config_.Version)) warn("coverage_gap");
  std::optional<Batch> batch = spool_->NextBatch(t);
  if (Error err = spool_->Save()) {
    warn("storage_unavailable");
    return std::nullopt;
  }
  if (stopping) return std::nullopt;
  return batch;
}

void Pump::settle(Delivery delivery) {
  switch (delivery) {
    case Delivery::kRetry:
      warn("delivery_failed");
      break;
    case Delivery::kAccepted:
      if (warned_) {
        if (config_.Warn) config_.Warn("recovered");
        warned_ = false;
      }
      break;
    case Delivery::kRejected:
      warn("ingest_rejected");
      break;
  }
  spool_->Settle(delivery, now());
  if (Error err = spool_->Save()) warn("storage_unavailable");
}

asio::awaitable<void> Pump::run() {
  std::shared_ptr<Pump> self = shared_from_this();
  const auto tick = config_.Tick.count() > 0 ? config_.Tick : std::chrono::steady_clock::duration(kTick);
  for (;;) {
    bool stopping = ctx_.Done();
    if (!stopping) {
      (void)co_await (SleepFor(tick) || ctx_.Wait());
      stopping = ctx_.Done();
    }
    if (stopping) stopping_.store(true);
    std::optional<Batch> batch;
    co_await asio::co_spawn(
        files_, [this, stopping, &batch]() -> asio::awaitable<void> {
          batch = prepare(stopping);
          co_return;
        },
        asio::use_awaitable);
    if (stopping) break;
    if (!batch) continue;
    // The delivery is not cut short by a stop: it is bounded by its own time-out.
    const Delivery delivery =
        co_await SendBatch(Context::Background(), *client_, config_.BridgeURL, config_.Credential, *batch);
    co_await asio::co_spawn(
        files_, [this, delivery]() -> asio::awaitable<void> {
          settle(delivery);
          co_return;
        },
        asio::use_awaitable);
  }
  co_await asio::co_spawn(
      files_, [this]() -> asio::awaitable<void> {
        if (spool_) (void)spool_->Close();
        spool_.reset();
        co_return;
      },
      asio::use_awaitable);
  done_ = true;
  doneSignal_.Notify();
}

}  // namespace vexil::observability
