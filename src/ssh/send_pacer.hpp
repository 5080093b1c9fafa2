#pragma once
// How much of a peer's channel window we actually fill.
//
// A peer's window says how much it is willing to buffer, not how much the path needs: on a fast
// local link a sender that always fills a 2 MiB window keeps the receiver's buffers full, and a
// receiver like OpenSSH's client then spends most of its time moving and regrowing buffers (its
// CPU use for a download nearly doubles). The pacer keeps the bytes in flight near what the path
// needs, measured from the peer's window adjustments:
//
//   in flight <= max(kMinInFlight, 2 * smallest adjustment, kGain * delivery rate * minimum RTT + kMinInFlight)
//
// where the round trip of a byte runs from sending it to the adjustment that returns its window,
// and the delivery rate is the adjusted bytes per second over the last adjustments, the highest
// such figure of the current and the previous kProbeInterval. A peer that adjusts only once it
// has consumed some amount adjusts by at least that amount every time, so twice the smallest
// adjustment stays above its threshold and pacing never stalls it.
//
// On a long path the bound is twice the measured bandwidth-delay product: a round trip that runs
// longer than the minimum (the peer waiting to adjust, its own processing) still finds the path
// full, and while the path has room the bound doubles every round trip (the delivery rate follows
// the bytes in flight), so a transfer reaches the peer's whole window within a few round trips.
// On a local link the product is small and the bound stays near kMinInFlight.
//
// Until the first adjustment nothing is known and the whole window may be used. The minimum RTT
// is re-measured every kProbeInterval (and at the first adjustment) by letting the bytes in flight
// drain to kProbeInFlight for one round trip, so that the queue the bound allows never counts as
// path delay. The delivery rate is not lowered by that drain (the figure is the interval's
// highest), so the bound is back to its level as soon as the new minimum is known. A peer that
// stops adjusting while we hold back for kStallLimit turns pacing off (the channel does that: see
// Channel::write).
//
// Single event-loop thread; time is passed in by the caller.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace vexil::ssh {

class SendPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kMinInFlight = 256 * 1024;
  static constexpr std::uint64_t kProbeInFlight = 64 * 1024;
  static constexpr Clock::duration kProbeInterval = std::chrono::seconds(10);
  static constexpr Clock::duration kStallLimit = std::chrono::seconds(1);
  static constexpr double kGain = 2;

  // The bytes that may be sent now, given the peer's remaining window.
  std::uint64_t Allowance(std::uint64_t remoteWindow) const;

  void OnSent(std::uint64_t bytes, Clock::time_point now);
  void OnAdjust(std::uint64_t bytes, Clock::time_point now);
  // Pacing off for good (the peer did not adjust while we held back).
  void Disable() { disabled_ = true; }

  // For tests and diagnostics.
  std::uint64_t InFlight() const { return sent_ - acked_; }
  std::optional<std::uint64_t> Limit() const;

 private:
  struct Mark {  // the end offset of a sent packet and when it went
    std::uint64_t end;
    Clock::time_point at;
  };
  struct Ack {  // the acknowledged offset after an adjustment and when it came
    std::uint64_t acked;
    Clock::time_point at;
  };
  static constexpr std::size_t kMaxMarks = 1024;
  static constexpr std::size_t kRateSamples = 16;

  void startProbe(Clock::time_point now);

  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;  // never beyond sent_: early window credit is not an acknowledgement
  std::deque<Mark> marks_;
  std::deque<Ack> acks_;
  std::uint64_t smallestAdjust_ = 0;
  std::optional<Clock::duration> minRtt_;
  double rate_ = 0;  // bytes per second: the highest of this and the previous probe interval
  double rateThisInterval_ = 0;
  double ratePreviousInterval_ = 0;
  std::uint64_t limit_ = 0;
  bool active_ = false;
  bool disabled_ = false;
  bool probing_ = false;
  std::uint64_t probeFrom_ = 0;
  Clock::time_point probeDue_{};
};

}  // namespace vexil::ssh
