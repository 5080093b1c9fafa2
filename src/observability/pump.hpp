#pragma once
// The operational event pump: takes events from anywhere in the process without blocking, keeps
// them in a durable spool (spool.hpp) and delivers them to the Bridge in acknowledged batches,
// with back-off and loss accounting. One pump per process; its spool lock keeps a second process
// (or a second pump) off the same directory.
//
//   observability::Config config{.Directory = JoinPath({root, "observability", tenant}),
//                                .Version = version, .BridgeURL = bridgeURL,
//                                .Credential = Base64URL(deviceSecret),
//                                .Warn = [sink](std::string_view code) { sink->Event("observability", code, {}); }};
//   std::shared_ptr<observability::Pump> pump = observability::Pump::Start(ex, std::move(config), runCtx);
//   pump->Emit(observability::New(version, "exec", "started", "ok", {}, corr));   // any thread
//   co_await pump->Close();        // one last round moves queued events into the spool; no sending
//
// Each round (every second, and once more when stopping):
//   1 open the spool if it is not open (failure: warn "storage_unavailable"; retried next round)
//   2 move the in-memory queue (256 events) into the spool; 3 add the events dropped meanwhile
//   4 report losses as one "coverage_gap" event at most hourly ("coverage_gap" warning)
//   5 form the batch; 6 save the spool (failure: warn "storage_unavailable", no delivery)
//   7 deliver (not when stopping): retry → back off 2^attempts s (at most 300 s), warn
//     "delivery_failed"; rejected → drop and count, warn "ingest_rejected"; accepted after a
//     warning → warn "recovered"; then save again.
// Warnings: Warn is called once per episode of trouble: the first warning sets a flag that only
// "recovered" clears.
//
// Threads: Emit and Stop may be called from any thread. The run task lives on the given
// executor; the spool's file work runs on a private thread of the pump, and Warn is called from
// there. Close and Wait are awaited on the executor's thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/context.hpp"
#include "base/time.hpp"
#include "base/timer.hpp"
#include "net/http.hpp"
#include "observability/delivery.hpp"
#include "observability/event.hpp"
#include "observability/spool.hpp"

namespace vexil::observability {

inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::chrono::seconds kTick{1};

struct Config {
  std::string Directory;  // the spool directory
  std::string Version;    // the Host version, for the events the pump makes itself
  std::string BridgeURL;
  std::string Credential;  // bearer text; wiped when the pump ends
  std::function<void(std::string_view code)> Warn;  // may be empty
  std::shared_ptr<const net::HttpClient> HTTPClient;  // null: a default client (no redirects)
  std::chrono::steady_clock::duration Tick{};  // zero means kTick (tests shorten it)
  Spool::Options SpoolOptions;                 // guards (empty: the platform's); tests: a step hook
  std::function<Time()> Clock;                 // empty: Time::Now
};

class Pump final : public Recorder, public std::enable_shared_from_this<Pump> {
 public:
  // Starts the run task on `ex`. The pump stops when Stop or Close is called or `parent` ends.
  static std::shared_ptr<Pump> Start(boost::asio::any_io_executor ex, Config config,
                                     const Context& parent = Context());
  ~Pump() override;

  // Never blocks. An invalid event, a full queue or a stopping pump counts the event as dropped.
  void Emit(Event event) override;
  // Signals stop (once); the run task ends after one final round.
  void Stop();
  // Stop, then wait until the final round is over and the spool lock released.
  boost::asio::awaitable<void> Close();
  // Waits until the run task has ended.
  boost::asio::awaitable<void> Wait();
  bool Done() const { return done_; }

 private:
  Pump(boost::asio::any_io_executor ex, Config config, const Context& parent);
  boost::asio::awaitable<void> run();
  std::optional<Batch> prepare(bool stopping);  // steps 1..6, on the pool thread
  void settle(Delivery delivery);               // step 7 after the delivery, on the pool thread
  void warn(std::string_view code);
  Time now() const { return config_.Clock ? config_.Clock() : Time::Now(); }

  boost::asio::any_io_executor ex_;
  Config config_;
  std::shared_ptr<const net::HttpClient> client_;
  Context ctx_;
  CancelFunc cancel_;
  boost::asio::thread_pool files_{1};

  std::mutex mu_;  // guards queue_
  std::deque<Event> queue_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> dropped_{0};

  // The run task's own (pool thread and loop thread in turn, never at once).
  std::unique_ptr<Spool> spool_;
  bool warned_ = false;

  bool done_ = false;  // loop thread
  Notifier doneSignal_;
};

}  // namespace vexil::observability
