// The enrollment code is a secret: every copy of it that the consume makes (the argument, the
// request record, the encoded request body, the HTTP client's copies of the body) is wiped before
// its memory goes back to the allocator. This binary replaces the global operator delete to look
// for the code in every block freed while a consume runs against the development Bridge.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "enrollment/consume.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"
#include "support/devbridge_enrollment.hpp"
#include "support/freed_memory_watch.hpp"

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

  asio::io_context io;
  std::optional<Result<persistent::Enrollment>> out;
  testing::FreedMemoryWatch watch;
  ASSERT_TRUE(watch.Start(code->code));
  testing::RunCo(io, [&]() -> asio::awaitable<void> {
    out.emplace(co_await Client().ConsumeBound(Context::Background(), bridge.URL(), std::string(code->code), "0.16.3", ""));
  }());
  if (*out) (*out)->Wipe();
  out.reset();
  watch.Stop();

  EXPECT_EQ(watch.FreedWithNeedle(), 0) << "blocks freed with the enrollment code still in them";
}

}  // namespace
}  // namespace vexil::enrollment
