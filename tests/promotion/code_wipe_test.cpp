// The enrollment code of a commit is a secret: every copy the handler and the service make of it
// (the bytes read from the channel, the decoded request, the commit's argument, the consume's
// argument) is wiped before its memory goes back to the allocator. This binary replaces the global
// operator delete to look for the code in every block freed while a commit is served, through the
// real handler and service (a real store in a temporary ProgramData; the consume and the service
// manager replaced, and the replacements wipe what they are given).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "promotion/handler.hpp"
#include "promotion/service.hpp"
#include "support/enrolled_identity.hpp"
#include "support/freed_memory_watch.hpp"
#include "support/scripted_stream.hpp"

namespace vexil::promotion {
namespace {

namespace asio = boost::asio;

const std::string kFingerprint = "SHA256:Qm9vdHN0cmFwLXRlY2huaWNpYW4ta2V5LWZpbmdlcnA";

asio::awaitable<vexil::Result<persistent::Enrollment>> answered(vexil::Result<persistent::Enrollment> r) {
  co_return r;
}

TEST(PromotionCodeWipe, NoFreedMemoryHoldsTheCode) {
  testing::TempProgramData programData;
  ASSERT_FALSE(programData.Dir().empty());
  const std::string code = "e7c1d5a0b3f2468e9d0c1b2a3f4e5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0a1f2e";
  testing::FreedMemoryWatch watch;

  for (bool consumed : {false, true}) {
    SCOPED_TRACE(consumed ? "a commit that installs" : "a refused consume");
    auto store = testing::NewGuardedStore(programData.HostRoot() + (consumed ? "1" : "0"));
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
    ASSERT_TRUE(watch.Start(code));
    {
      // The request arrives in two pieces; the stream wipes it when it ends.
      const std::size_t half = std::max<std::size_t>(1, request.size() / 2);
      testing::StreamScript script{.maxRead = half};
      script.chunks.push_back(std::move(request));
      SecureWipe(request);
      auto stream = std::make_shared<testing::ScriptedStream>(io.get_executor(), std::move(script));
      transport::ConnectionContext cc{Context::Background(), nullptr, std::nullopt};
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { served = co_await handler.Handle(cc, stream); }, asio::detached);
      io.run();
      written = stream->written;
    }
    watch.Stop();

    ASSERT_TRUE(served.has_value());
    EXPECT_FALSE(*served) << served->Message();
    EXPECT_EQ(consumes, 1);
    EXPECT_EQ(written.find(code), std::string::npos);
    EXPECT_NE(written.find(consumed ? R"("ok":true)" : R"("error_code":"promotion_failed")"), std::string::npos)
        << written;
    EXPECT_EQ(watch.FreedWithNeedle(), 0) << "blocks freed with the enrollment code still in them";
  }
}

}  // namespace
}  // namespace vexil::promotion
