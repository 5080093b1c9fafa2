#pragma once
// Test support: runs a coroutine on an io_context until it completes, bounded so that a hang
// fails the test instead of stopping the run.
#include <chrono>
#include <exception>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vexil::testing {

inline constexpr auto kCoroutineBound = std::chrono::seconds(90);

inline void RunCo(boost::asio::io_context& io, boost::asio::awaitable<void> aw,
                  std::chrono::steady_clock::duration bound = kCoroutineBound) {
  std::exception_ptr ex;
  bool done = false;
  io.restart();
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    ex = e;
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (!done && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(100));
  if (ex) std::rethrow_exception(ex);
  if (!done) {
    ADD_FAILURE() << "coroutine did not complete in time";
    throw std::runtime_error("coroutine did not complete in time");
  }
}

}  // namespace vexil::testing
