// The replaced global operator delete behind FreedMemoryWatch. It must stay out of line and in the
// test binary's own sources: the linker then uses it for every delete in the process.
//
// The replacement hands operator new's blocks (from malloc) back with free, which g++ takes for a
// mismatch wherever it sees both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "support/freed_memory_watch.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Written only while no watch runs; read by every delete while one does.
std::atomic<bool> gWatching{false};
char gNeedle[vexil::testing::FreedMemoryWatch::kMaxNeedle];
std::size_t gNeedleSize = 0;
std::atomic<int> gFreedWithNeedle{0};

void inspect(void* p) noexcept {
  if (p == nullptr || !gWatching.load(std::memory_order_acquire)) return;
  if (::memmem(p, ::malloc_usable_size(p), gNeedle, gNeedleSize) != nullptr) ++gFreedWithNeedle;
}

}  // namespace

void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace vexil::testing {

bool FreedMemoryWatch::Start(std::string_view needle) {
  Stop();
  if (needle.empty() || needle.size() > kMaxNeedle) return false;
  std::memcpy(gNeedle, needle.data(), needle.size());
  gNeedleSize = needle.size();
  gFreedWithNeedle = 0;
  gWatching.store(true, std::memory_order_release);
  return true;
}

void FreedMemoryWatch::Stop() { gWatching.store(false, std::memory_order_release); }

int FreedMemoryWatch::FreedWithNeedle() const { return gFreedWithNeedle.load(); }

}  // namespace vexil::testing
