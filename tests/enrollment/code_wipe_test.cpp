// The enrollment code is a secret: every copy of it that the consume makes (the argument, the
// request record, the encoded request body, the HTTP client's copies of the body) is wiped before
// its memory goes back to the allocator. This binary replaces the global operator delete to look
// for the code in every block freed while a consume runs against the development Bridge.
#include <gtest/gtest.h>

// The replaced operator delete below hands operator new's blocks (from malloc) back with free,
// which g++ takes for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "enrollment/consume.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"
#include "support/devbridge_enrollment.hpp"

namespace {

// While watching, every block freed through operator delete is searched for the needle.
std::atomic<bool> gWatching{false};
char gNeedle[256];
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

namespace vexil::enrollment {
namespace {

namespace asio = boost::asio;

TEST(ConsumeCodeWipe, NoFreedMemoryHoldsTheCode) {
  if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
  testing::DevBridge bridge;
  Error err = bridge.Start(testing::DevBridgeOptions{.port = 0, .admin_port = 0});
  ASSERT_FALSE(err) << err.Message();
  Result<testing::EnrollmentCode> code = testing::NewEnrollmentCode(bridge, "t-wipe");
  ASSERT_TRUE(code) << code.error().Message();
  ASSERT_LT(code->code.size(), sizeof gNeedle);
  std::memcpy(gNeedle, code->code.data(), code->code.size());
  gNeedleSize = code->code.size();

  asio::io_context io;
  std::optional<Result<persistent::Enrollment>> out;
  gWatching = true;
  testing::RunCo(io, [&]() -> asio::awaitable<void> {
    out.emplace(co_await Client().ConsumeBound(Context::Background(), bridge.URL(), std::string(code->code), "0.16.3", ""));
  }());
  if (*out) (*out)->Wipe();
  out.reset();
  gWatching = false;

  EXPECT_EQ(gFreedWithNeedle.load(), 0) << "blocks freed with the enrollment code still in them";
}

}  // namespace
}  // namespace vexil::enrollment
