// The enrollment code of a commit is a secret: every copy the handler and the service make of it
// (the bytes read from the channel, the decoded request, the commit's argument, the consume's
// argument) is wiped before its memory goes back to the allocator. This binary replaces the global
// operator delete to look for the code in every block freed while a commit is served, through the
// real handler and service (a real store in a temporary ProgramData; the consume and the service
// manager replaced, and the replacements wipe what they are given).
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
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/data_protection.hpp"
#include "platform/protected_node.hpp"
#include "promotion/handler.hpp"
#include "promotion/service.hpp"
#include "support/enrolled_identity.hpp"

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

namespace vexil::promotion {
namespace {

namespace asio = boost::asio;

const std::string kFingerprint = "SHA256:Qm9vdHN0cmFwLXRlY2huaWNpYW4ta2V5LWZpbmdlcnA";

// The technician's request, handed out in two pieces and wiped as it goes.
class secretStream final : public net::Stream {
 public:
  secretStream(asio::any_io_executor ex, std::string request) : ex_(std::move(ex)), request_(std::move(request)) {}
  ~secretStream() override { SecureWipe(request_); }

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<vexil::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    if (at_ == request_.size()) co_return net::ErrEOF;
    const std::size_t n = std::min({buffer.size(), request_.size() - at_, std::max<std::size_t>(1, request_.size() / 2)});
    std::memcpy(buffer.data(), request_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  asio::awaitable<Error> Write(std::span<const std::uint8_t> data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Error{};
  }
  asio::awaitable<Error> Close() override { co_return Error{}; }
  void Abort() override {}
  std::string RemoteAddress() const override { return {}; }

  std::string written;

 private:
  asio::any_io_executor ex_;
  std::string request_;
  std::size_t at_ = 0;
};

asio::awaitable<vexil::Result<persistent::Enrollment>> answered(vexil::Result<persistent::Enrollment> r) {
  co_return r;
}

TEST(PromotionCodeWipe, NoFreedMemoryHoldsTheCode) {
  testing::TempProgramData programData;
  ASSERT_FALSE(programData.Dir().empty());
  const std::string code = "e7c1d5a0b3f2468e9d0c1b2a3f4e5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0a1f2e";
  ASSERT_LT(code.size(), sizeof gNeedle);
  std::memcpy(gNeedle, code.data(), code.size());
  gNeedleSize = code.size();

  for (bool consumed : {false, true}) {
    SCOPED_TRACE(consumed ? "a commit that installs" : "a refused consume");
    auto store = persistent::NewStoreWithGuards(programData.Dir() + "/Vexil/Host" + (consumed ? "1" : "0"),
                                                platform::MachineProtector(), platform::SecureNode,
                                                platform::VerifyNode);
    ASSERT_TRUE(store) << store.error().Message();
    auto service = std::make_shared<Service>();
    service->Executable = programData.Dir() + "/vexil-host";
    service->ExpectedPublisher = "CN=Vexil";
    service->HostVersion = "0.16.3";
    service->SessionFingerprint = kFingerprint;
    service->Store = *store;
    service->VerifyPublisher = [](const std::string&) -> vexil::Result<std::string> { return std::string("CN=Vexil"); };
    service->PreflightInstall = [] { return Error{}; };
    service->Install = [](const std::string&, const std::string&) { return Error{}; };
    service->Repair = [](const std::string&, const std::string&) { return Error{}; };
    int consumes = 0;
    service->Consume = [&consumes, consumed](Context, std::string, std::string given, std::string, std::string) {
      ++consumes;
      SecureWipe(given);
      if (!consumed) return answered(Errorf("consume enrollment: Bridge returned HTTP 410"));
      return answered(testing::SampleEnrollment());
    };
    Handler handler(kFingerprint, service);

    std::string request = R"({"version":1,"type":"rescue.enroll.commit","request_id":"c1","session_fingerprint":")" +
                          kFingerprint + R"(","bridge_url":"https://bridge.example","enrollment_code":")" + code +
                          R"("})";
    asio::io_context io;
    std::optional<Error> served;
    std::string written;
    gFreedWithNeedle = 0;
    gWatching = true;
    {
      auto stream = std::make_shared<secretStream>(io.get_executor(), std::move(request));
      SecureWipe(request);
      transport::ConnectionContext cc{Context::Background(), nullptr, std::nullopt};
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { served = co_await handler.Handle(cc, stream); }, asio::detached);
      io.run();
      written = stream->written;
    }
    gWatching = false;

    ASSERT_TRUE(served.has_value());
    EXPECT_FALSE(*served) << served->Message();
    EXPECT_EQ(consumes, 1);
    EXPECT_EQ(written.find(code), std::string::npos);
    EXPECT_NE(written.find(consumed ? R"("ok":true)" : R"("error_code":"promotion_failed")"), std::string::npos)
        << written;
    EXPECT_EQ(gFreedWithNeedle.load(), 0) << "blocks freed with the enrollment code still in them";
  }
}

}  // namespace
}  // namespace vexil::promotion
