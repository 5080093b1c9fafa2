#pragma once
// Blocking work off the event loop: runs a function on a thread pool and resumes the awaiting
// coroutine on its own executor with the function's answer.
//
//   boost::asio::thread_pool pool{1};
//   Result<std::string> subject = co_await RunOnPool(pool, [path] { return verifier.Verify(path); });
//
// The answer's slot is shared with the pool's task, which may outlive an abandoned caller; the
// pool's destructor waits for a task still running. fn must not throw.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexil {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunOnPool(boost::asio::thread_pool& pool, F fn) {
  auto answer = std::make_shared<std::optional<std::invoke_result_t<F&>>>();
  // Named first: a closure built inside the co_await expression is destroyed twice (g++ 12).
  auto run = [answer, fn = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
    answer->emplace(fn());
    co_return;
  };
  co_await boost::asio::co_spawn(pool, std::move(run), boost::asio::use_awaitable);
  co_return std::move(**answer);
}

}  // namespace vexil
