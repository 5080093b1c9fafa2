#pragma once
// Polls a condition until it holds or a limit passes: for tests that wait on another process.
//
//   EXPECT_TRUE(testing::Eventually([&] { return fs::exists(marker); }, std::chrono::seconds(30)));
#include <chrono>
#include <thread>

namespace vexil::testing {

// True once cond() is; checks every `every` for at most `limit`, and once more at the end.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit, std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace vexil::testing
