#pragma once
// The parts of the enrolled worker loop that tests drive on their own: the restart loop and the
// reconnect loop of the device channel.
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vexil::enrolledhost::detail {

// A restart request: one of the three migration restart sentinels, possibly wrapped.
bool IsRestartRequest(const Error& err);

// Calls run until it returns something other than a restart request (returned), or ctx has
// ended before a call (nil). A restart request starts the next call at once.
boost::asio::awaitable<Error> RunWithRestarts(Context ctx, const std::function<boost::asio::awaitable<Error>(Context)>& run);

// Delays between device-channel attempts: 1 s, doubled while below 30 s (1, 2, 4, ..., 32, 32).
std::chrono::seconds NextReconnectDelay(std::chrono::seconds delay);

}  // namespace vexil::enrolledhost::detail
