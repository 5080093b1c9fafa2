#pragma once
// Test support: looks for a secret in every block freed through the global operator delete while
// a watch runs, to prove that every copy of it was wiped before its memory went back.
//
//   testing::FreedMemoryWatch watch;
//   ASSERT_TRUE(watch.Start(code));             // 1 to 256 bytes
//   ... run the code under test ...
//   watch.Stop();
//   EXPECT_EQ(watch.FreedWithNeedle(), 0);
//
// Only a test binary that has freed_memory_watch.cpp among its own sources watches anything: that
// file replaces the global operator delete (a static library would not be linked in for it). It
// searches each freed block up to malloc_usable_size, so operator new must stay the default one on
// top of malloc: a sanitizer build, whose allocator is its own, leaves such binaries out. One watch
// runs at a time in a process.
#include <cstddef>
#include <string_view>

namespace vexil::testing {

class FreedMemoryWatch {
 public:
  static constexpr std::size_t kMaxNeedle = 256;

  FreedMemoryWatch() = default;
  ~FreedMemoryWatch() { Stop(); }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Starts watching for needle and sets the count back to 0. False, and nothing watched, for an
  // empty needle or one longer than kMaxNeedle.
  [[nodiscard]] bool Start(std::string_view needle);
  // Stops watching; the count stays as it was.
  void Stop();
  // The blocks freed while watching that still held the needle.
  int FreedWithNeedle() const;
};

}  // namespace vexil::testing
