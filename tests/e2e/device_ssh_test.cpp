// A technician session with an enrolled device through the development Bridge: an in-process
// device (device channel client and controller, grant manager, relay listener and the SSH access
// server with the grant manager as its key authorizer) and, on the technician side, stock ssh with
// the technician key through vexil-transport-helper driven by `vexil-devbridge controller
// --device`. A grant pushed for the key admits it; another key is refused; before any grant
// nobody is admitted.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "hostruntime/runtime.hpp"
#include "ssh/test_util.hpp"
#include "techhelper/helper_process.hpp"
#include "transport/runner.hpp"
#include "devicechannel/devbridge_channel_fixture.hpp"

namespace vexil::devicechannel {
namespace {

using namespace std::chrono_literals;
using techhelper::test::ChildProcess;

const std::string kHelper = VEXIL_HELPER_PATH;
const std::string kDevBridge = VEXIL_DEVBRIDGE_PATH;

// One offer: dial the relay's host role and hand the connection to the SSH server.
asio::awaitable<void> dialAndDeliver(Context ctx, std::string bridgeURL, std::string credential, relay::Offer offer,
                                     std::shared_ptr<relay::Listener> listener) {
  Result<std::shared_ptr<relay::Conn>> conn =
      co_await relay::Dial(ctx, std::move(bridgeURL), std::string(relay::kRoleHost), std::move(credential), offer);
  if (!conn) co_return;
  std::shared_ptr<net::Stream> stream = *conn;
  (void)co_await listener->Deliver(ctx, stream);
}

class EnrolledDeviceSsh : public DevBridgeChannelTest {
 protected:
  void TearDown() override {
    controller_process_.reset();
    if (thread_.joinable()) {
      asio::post(io_, [this] {
        cancel_();
        if (runtime_) (void)runtime_->Close();
      });
      work_.reset();
      thread_.join();
    }
  }

  // Starts the device on a thread of its own and waits until the Bridge has its resume.
  void startDevice() {
    hostKey_ = *ssh::PrivateKey::Generate();
    grants_ = newGrants();
    prepare(client_, controller_);
    controller_.Grants = grants_;
    auto listener = relay::Listener::New(io_.get_executor());
    transport::ServerOptions options;
    options.HostKey = hostKey_;
    options.Authorizer = grants_;
    options.Runner = transport::NewDefaultRunner();
    options.SFTPRoot = dir_.Path();
    Result<std::shared_ptr<hostruntime::Runtime>> runtime = hostruntime::Start(listener, std::move(options));
    ASSERT_TRUE(runtime.ok()) << runtime.error().Message();
    runtime_ = *runtime;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    controller_.OnRelayOpen = [this, ctx = ctx, listener](Context, relay::Offer offer) -> asio::awaitable<Error> {
      asio::co_spawn(io_, dialAndDeliver(ctx, bridge_.URL(), device_.credential, std::move(offer), listener),
                     asio::detached);
      co_return Error{};
    };
    asio::co_spawn(io_, runtime_->Serve(ctx), asio::detached);
    start(client_, ctx, ended_, resume());
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    bool resumed = false;
    for (int i = 0; i < 2000 && !(resumed = view().resumed); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(resumed);
    ssh::testing::WriteFile(dir_.File("known_hosts"), "device " + hostKey_.Public().AuthorizedKey() + "\n");
  }

  std::uint16_t startController() {
    controller_process_.emplace(kDevBridge, std::vector<std::string>{"controller", "--device", device_.device_id,
                                                                     "--helper", kHelper, "--admin-port",
                                                                     std::to_string(bridge_.AdminPort())});
    return testing::ControllerReadyPort(*controller_process_);
  }

  ssh::testing::ProcessOutput runSsh(std::uint16_t port, const ssh::testing::KeyFile& key, const std::string& command) {
    std::vector<std::string> args = ssh::testing::SshClientArgs(dir_.File("known_hosts"), port, {key.path},
                                                                {"-o", "HostKeyAlias=device"});
    args.push_back("vexil@127.0.0.1");
    args.push_back(command);
    return ssh::testing::RunProgram("/usr/bin/ssh", args, "", 120s);
  }

  ssh::testing::TempDir dir_;
  ssh::PrivateKey hostKey_ = *ssh::PrivateKey::Generate();
  std::shared_ptr<access::Manager> grants_;
  Client client_;
  Controller controller_;
  std::shared_ptr<hostruntime::Runtime> runtime_;
  CancelFunc cancel_;
  std::optional<Error> ended_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::optional<ChildProcess> controller_process_;
};

TEST_F(EnrolledDeviceSsh, GrantedKeyRunsACommandOtherKeysAreRefused) {
  ssh::testing::KeyFile tech = ssh::testing::MakeKey(dir_, "tech");
  ssh::testing::KeyFile other = ssh::testing::MakeKey(dir_, "other");
  ASSERT_NO_FATAL_FAILURE(startDevice());
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_process_->Stderr();

  // No grant yet: nobody is admitted.
  ssh::testing::ProcessOutput before = runSsh(port, tech, "echo no");
  EXPECT_EQ(before.exitCode, 255) << before.err;

  Result<testing::PushedGrant> grant = PushDeviceGrant(bridge_, device_.device_id, tech.key.Public().AuthorizedKey());
  ASSERT_TRUE(grant.ok()) << grant.error().Message();
  bool active = false;
  for (int i = 0; i < 2000 && !(active = grants_->Current().has_value()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(active);

  ssh::testing::ProcessOutput exec = runSsh(port, tech, "echo enrolled-$((6*7)); exit 3");
  EXPECT_EQ(exec.exitCode, 3) << exec.err;
  EXPECT_EQ(exec.out, "enrolled-42\n");

  ssh::testing::ProcessOutput refused = runSsh(port, other, "echo no");
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_EQ(refused.out, "");

  EXPECT_FALSE(ended_.has_value());
  EXPECT_GE(view().offers, 3);
}

}  // namespace
}  // namespace vexil::devicechannel
