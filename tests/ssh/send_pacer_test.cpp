// The sending side's pacing against simulated receivers: a local one that is slower than the
// link (its buffer must stay small), distant ones behind a slow path (the path must stay full,
// with room for round trips longer than the minimum, and be full again right after each
// round-trip measurement), and peers whose adjustments do not follow consumption.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "ssh/send_pacer.hpp"

namespace vexil::ssh {
namespace {

using namespace std::chrono_literals;
using Clock = SendPacer::Clock;

constexpr std::uint64_t kWindow = 2 * 1024 * 1024;
constexpr std::uint64_t kPacket = 32 * 1024;
constexpr std::uint64_t kAdjustEvery = 3 * kPacket;  // as OpenSSH's client does

// A sender filling 32 KiB packets as the pacer allows, a link of `linkRate` with one-way delay
// `delay`, and a receiver that consumes at `consumeRate` and returns window once it has
// consumed kAdjustEvery. Steps of 50 µs.
struct Simulation {
  double linkRate;     // bytes per second
  double consumeRate;  // bytes per second
  Clock::duration delay;

  SendPacer pacer;
  std::uint64_t window = kWindow;
  struct InTransit {
    std::uint64_t bytes;
    Clock::time_point at;
  };
  std::deque<InTransit> toReceiver, toSender;
  double linkBudget = 0, consumeBudget = 0;
  std::uint64_t buffered = 0, consumedUnadjusted = 0, delivered = 0, maxBuffered = 0;
  Clock::time_point now{};

  void run(Clock::duration total) {
    const auto step = 50us;
    const Clock::time_point end = now + total;
    for (; now < end; now += step) {
      const double dt = std::chrono::duration<double>(step).count();
      // Sender.
      linkBudget = std::min(linkBudget + linkRate * dt, 4.0 * kPacket);
      while (linkBudget >= kPacket && pacer.Allowance(window) >= kPacket) {
        window -= kPacket;
        pacer.OnSent(kPacket, now);
        toReceiver.push_back({kPacket, now + delay});
        linkBudget -= kPacket;
      }
      // Receiver.
      while (!toReceiver.empty() && toReceiver.front().at <= now) {
        buffered += toReceiver.front().bytes;
        toReceiver.pop_front();
      }
      maxBuffered = std::max(maxBuffered, buffered);
      consumeBudget = std::min(consumeBudget + consumeRate * dt, static_cast<double>(kWindow));
      const auto eaten = std::min<std::uint64_t>(buffered, static_cast<std::uint64_t>(consumeBudget));
      buffered -= eaten;
      consumeBudget -= static_cast<double>(eaten);
      delivered += eaten;
      consumedUnadjusted += eaten;
      if (consumedUnadjusted >= kAdjustEvery) {
        toSender.push_back({consumedUnadjusted, now + delay});
        consumedUnadjusted = 0;
      }
      while (!toSender.empty() && toSender.front().at <= now) {
        window += toSender.front().bytes;
        pacer.OnAdjust(toSender.front().bytes, now);
        toSender.pop_front();
      }
    }
  }
};

constexpr double MiB = 1024.0 * 1024.0;

TEST(SendPacer, LocalSlowReceiverKeepsASmallBuffer) {
  // Loopback: the link is far faster than the receiver.
  Simulation s{.linkRate = 4000 * MiB, .consumeRate = 300 * MiB, .delay = 20us};
  s.run(100ms);
  const std::uint64_t warmedUp = s.delivered;
  s.maxBuffered = 0;
  s.run(1s);
  EXPECT_LE(s.maxBuffered, 640u * 1024) << "the receiver buffers most of the window";
  // ... and it is never starved.
  EXPECT_GE(static_cast<double>(s.delivered - warmedUp), 0.97 * 300 * MiB);
}

TEST(SendPacer, DistantPathStaysFull) {
  // 25 ms each way, 40 MiB/s: a bandwidth-delay product of 2 MiB, the whole window.
  Simulation s{.linkRate = 40 * MiB, .consumeRate = 1000 * MiB, .delay = 25ms};
  s.run(1s);
  const std::uint64_t warmedUp = s.delivered;
  s.run(2s);
  EXPECT_GE(static_cast<double>(s.delivered - warmedUp), 0.95 * 2 * 40 * MiB);
}

TEST(SendPacer, DistantBoundIsTwiceTheBandwidthDelayProduct) {
  // 30 ms each way at 20 MiB/s: 1.2 MiB in flight fill the path. A round trip that runs longer
  // than the minimum (the peer adjusting late, a busy machine) needs more; the bound leaves
  // another bandwidth-delay product of room, as far as the window allows.
  Simulation s{.linkRate = 20 * MiB, .consumeRate = 1000 * MiB, .delay = 30ms};
  s.run(2s);
  ASSERT_TRUE(s.pacer.Limit().has_value());
  const double bdp = 20 * MiB * 0.060;
  EXPECT_GE(static_cast<double>(*s.pacer.Limit()), 2 * bdp) << *s.pacer.Limit() / MiB << " MiB";
}

TEST(SendPacer, BoundIsBackRightAfterARoundTripMeasurement) {
  // Every kProbeInterval the bytes in flight drain for one round trip to measure the minimum
  // again. The delivery rate during the drain is ours, not the path's: once the new minimum is
  // known the bound is where it was, instead of climbing back from the drained level.
  Simulation s{.linkRate = 20 * MiB, .consumeRate = 1000 * MiB, .delay = 30ms};
  s.run(SendPacer::kProbeInterval - 100ms);
  ASSERT_TRUE(s.pacer.Limit().has_value());
  const std::uint64_t before = *s.pacer.Limit();
  // Into the drain ...
  const std::uint64_t drained = std::max(SendPacer::kProbeInFlight, 2 * kAdjustEvery);
  for (int i = 0; i < 4000 && *s.pacer.Limit() > drained; ++i) s.run(50us);
  ASSERT_EQ(*s.pacer.Limit(), drained);
  // ... and out of it.
  for (int i = 0; i < 4000 && *s.pacer.Limit() == drained; ++i) s.run(50us);
  EXPECT_GE(*s.pacer.Limit(), before * 9 / 10) << "before " << before << ", after " << *s.pacer.Limit();
}

TEST(SendPacer, WholeWindowUntilThePeerAdjustsAndWhenDisabled) {
  SendPacer p;
  const Clock::time_point t0{};
  EXPECT_EQ(p.Allowance(kWindow), kWindow);
  p.OnSent(kWindow, t0);
  EXPECT_EQ(p.Allowance(0), 0u);
  p.OnAdjust(kAdjustEvery, t0 + 1ms);
  // The first adjustment starts a round-trip measurement: the bytes in flight drain first.
  EXPECT_EQ(p.Allowance(kAdjustEvery), 0u);
  p.Disable();
  EXPECT_EQ(p.Allowance(kAdjustEvery), kAdjustEvery);
}

TEST(SendPacer, BoundStaysAboveWhatThePeerWaitsForBeforeAdjusting) {
  // A peer that returns window only in steps of 1.5 MiB: holding back below that would stall.
  Simulation s{.linkRate = 4000 * MiB, .consumeRate = 300 * MiB, .delay = 20us};
  SendPacer& p = s.pacer;
  const std::uint64_t step = 1536 * 1024;
  p.OnSent(kWindow, s.now);
  s.window = 0;
  p.OnAdjust(step, s.now + 1ms);
  ASSERT_TRUE(p.Limit().has_value());
  EXPECT_GT(*p.Limit(), step);
}

TEST(SendPacer, EarlyCreditIsNotAnAcknowledgement) {
  SendPacer p;
  const Clock::time_point t0{};
  p.OnSent(kPacket, t0);
  p.OnAdjust(8 * kWindow, t0 + 1ms);  // a peer growing its window
  EXPECT_EQ(p.InFlight(), 0u);
  p.OnSent(kPacket, t0 + 2ms);
  EXPECT_EQ(p.InFlight(), kPacket);
}

}  // namespace
}  // namespace vexil::ssh
