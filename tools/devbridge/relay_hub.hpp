#pragma once
// The relay: pairs the host side and the technician side of one connection id, forwards
// messages both ways unchanged, and closes one side when the other ends.
//
//   RelayHub hub(ioc.get_executor());                                   // forwards at once
//   RelayHub far(ioc.get_executor(), pair_wait, std::chrono::milliseconds(10));
//
// With a delay, each message is passed on that long after it arrived (in each direction, so a
// round trip through the relay grows by twice the delay), in order and without a cap on the
// rate: what arrives is queued with its due time and written when it is due, while reading goes
// on. It stands in for a Bridge far from both sides in benchmarks.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tools/devbridge/bridge_state.hpp"
#include "tools/devbridge/routes.hpp"

namespace vexil::devbridge {

class RelayHub {
 public:
  // A side that waits longer than pair_wait for its peer is closed.
  explicit RelayHub(boost::asio::any_io_executor executor,
                    std::chrono::steady_clock::duration pair_wait = std::chrono::seconds(kMaxTicketSeconds),
                    std::chrono::steady_clock::duration delay = {});
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  // Runs one admitted side: waits for its peer, then forwards what it sends until either side
  // ends. Returns when this side is finished.
  boost::asio::awaitable<void> Join(RelayAdmission admission, std::shared_ptr<WsConn> conn);

  // Drops every connection of a session (waiting or joined).
  void EndSession(const std::string& session_id);
  // Drops every connection.
  void Shutdown();

  std::size_t Live() const { return live_.size(); }

 private:
  struct Side;
  struct DelayLine;
  // Forwards what side reads to peer, each message delay_ after it came.
  boost::asio::awaitable<void> forwardDelayed(std::shared_ptr<Side> side, std::shared_ptr<Side> peer);

  boost::asio::any_io_executor executor_;
  std::chrono::steady_clock::duration pair_wait_;
  std::chrono::steady_clock::duration delay_;
  std::map<std::string, std::shared_ptr<Side>> waiting_;  // by connection id
  std::map<std::uint64_t, std::weak_ptr<Side>> live_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vexil::devbridge
