#include "ssh/send_pacer.hpp"

#include <algorithm>
#include <limits>

namespace vexil::ssh {

std::optional<std::uint64_t> SendPacer::Limit() const {
  if (disabled_ || !active_) return std::nullopt;
  return probing_ ? std::max(kProbeInFlight, 2 * smallestAdjust_) : limit_;
}

std::uint64_t SendPacer::Allowance(std::uint64_t remoteWindow) const {
  std::optional<std::uint64_t> limit = Limit();
  if (!limit) return remoteWindow;
  const std::uint64_t inFlight = InFlight();
  return inFlight >= *limit ? 0 : std::min(remoteWindow, *limit - inFlight);
}

void SendPacer::OnSent(std::uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  sent_ += bytes;
  // With the record full, later packets go unmeasured; their bytes are still counted.
  if (marks_.size() < kMaxMarks) marks_.push_back({sent_, now});
}

void SendPacer::startProbe(Clock::time_point now) {
  probing_ = true;
  probeFrom_ = sent_;
  minRtt_.reset();
  probeDue_ = now + kProbeInterval;
  ratePreviousInterval_ = rateThisInterval_;
  rateThisInterval_ = 0;
}

void SendPacer::OnAdjust(std::uint64_t bytes, Clock::time_point now) {
  if (disabled_ || bytes == 0) return;
  smallestAdjust_ = smallestAdjust_ == 0 ? bytes : std::min(smallestAdjust_, bytes);
  acked_ = std::min(sent_, acked_ + bytes);

  // The newest packet this adjustment covers gives one round-trip sample.
  std::optional<Mark> covered;
  while (!marks_.empty() && marks_.front().end <= acked_) {
    covered = marks_.front();
    marks_.pop_front();
  }
  if (covered) {
    const Clock::duration rtt = now - covered->at;
    if (!minRtt_ || rtt < *minRtt_) minRtt_ = rtt;
    if (probing_ && covered->end > probeFrom_) probing_ = false;
  }

  acks_.push_back({acked_, now});
  if (acks_.size() > kRateSamples) acks_.pop_front();
  const auto span = std::chrono::duration<double>(now - acks_.front().at).count();
  if (span > 0) rateThisInterval_ = std::max(rateThisInterval_, static_cast<double>(acked_ - acks_.front().acked) / span);

  if (!active_) {
    active_ = true;
    startProbe(now);
  } else if (!probing_ && now >= probeDue_) {
    startProbe(now);
  }

  rate_ = std::max(rateThisInterval_, ratePreviousInterval_);
  std::uint64_t limit = std::max(kMinInFlight, 2 * smallestAdjust_);
  if (minRtt_) {
    const double bdp = rate_ * std::chrono::duration<double>(*minRtt_).count();
    const double paced = kGain * bdp + static_cast<double>(kMinInFlight);
    const double ceiling = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    limit = std::max(limit, static_cast<std::uint64_t>(std::min(paced, ceiling)));
  }
  limit_ = limit;
}

}  // namespace vexil::ssh
