// The reserved close command through the access server with the real OpenSSH client: the
// prepared stage shuts other services, and a commit shuts the Host down once the client has
// acknowledged the channel's close, or after 5 seconds; a connection that ends first is no
// acknowledgment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/json.hpp"
#include "server_fixture.hpp"
#include "transport/close_control.hpp"

namespace vexil::transport::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A TCP relay between a client and the server that can stop passing the client's bytes on
// (and the end of its connection), as a client that never answers would.
class FreezingProxy {
 public:
  explicit FreezingProxy(std::uint16_t target) : target_(target) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 1);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FreezingProxy() {
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    for (int fd : {client_.load(), server_.load()}) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  void Freeze() { frozen_ = true; }
  // Ends the connection to the server, as a relay that goes away would.
  void Cut() {
    frozen_ = true;
    if (int fd = server_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  void run() {
    int c = accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(target_);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    client_ = c;
    server_ = s;
    std::thread down([&] { pump(s, c, false); });
    pump(c, s, true);
    down.join();
    close(c);
    close(s);
  }
  void pump(int from, int to, bool upstream) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (upstream && frozen_) continue;
      if (write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    if (!(upstream && frozen_)) shutdown(to, SHUT_WR);
  }
  std::uint16_t target_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<int> server_{-1};
  std::atomic<bool> frozen_{false};
  std::thread thread_;
};

class CloseFlowTest : public ServerFixture {
 protected:
  void StartRescue() {
    sink_ = std::make_shared<RecordingSink>();
    close_ = std::make_shared<CloseController>(CloseControllerOptions{
        .persist = [this](std::string_view stage) {
          std::lock_guard lock(mu_);
          persisted_.emplace_back(stage);
          return Error();
        }});
    Start({.Close = close_,
           .Events = sink_,
           .Shutdown = [this](std::string_view reason) {
             std::lock_guard lock(mu_);
             shutdowns_.emplace_back(reason);
             shutdownAt_ = Clock::now();
             cv_.notify_all();
           }});
  }

  std::string Prepare() {
    auto r = Ssh("vexil-rescue-close prepare");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    json::Value doc;
    EXPECT_FALSE(json::Decode(r.out, doc)) << r.out;
    const json::Value* nonce = doc.Find("nonce");
    return nonce && nonce->String() ? *nonce->String() : "";
  }

  bool WaitShutdown() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !shutdowns_.empty(); });
  }

  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<CloseController> close_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> persisted_;
  std::vector<std::string> shutdowns_;
  Clock::time_point shutdownAt_;
};

TEST_F(CloseFlowTest, PreparedSessionsRefuseOtherServicesAndACommitShutsDown) {
  StartRescue();
  auto status = Ssh("vexil-rescue-close status");
  EXPECT_EQ(status.out, "{\"status\":\"ok\",\"stage\":\"open\"}\n");
  auto unknown = Ssh("vexil-rescue-close");
  EXPECT_EQ(unknown.exitCode, 2);

  const std::string nonce = Prepare();
  ASSERT_EQ(nonce.size(), 32u);
  auto refused = Ssh("echo never");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "vexil-rescue: session cleanup is already prepared\n");
  auto sftp = Sftp("ls\n");
  EXPECT_NE(sftp.exitCode, 0);
  EXPECT_TRUE(contains(sftp.err, "subsystem request failed")) << sftp.err;

  auto mismatch = Ssh("vexil-rescue-close commit 0123");
  EXPECT_EQ(mismatch.exitCode, 4);
  auto commit = Ssh("vexil-rescue-close commit " + nonce);
  EXPECT_EQ(commit.exitCode, 0) << commit.err;
  EXPECT_EQ(commit.out,
            "{\"status\":\"committed\",\"stage\":\"committed\",\"message\":\"cleanup commit accepted; host shutdown is in "
            "progress\"}\n");
  ASSERT_TRUE(WaitShutdown());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(shutdowns_, std::vector<std::string>{"close_committed"});
    EXPECT_EQ(persisted_, (std::vector<std::string>{"prepared", "committed"}));
  }
  // The client acknowledged the close at once.
  EXPECT_TRUE(sink_->With("acknowledgment not observed").empty());
  EXPECT_EQ(sink_->With("close: reserved close command handled {action=commit, exit_code=0}").size(), 1u);
  EXPECT_EQ(sink_->With("close: reserved close command handled {action=unknown, exit_code=2}").size(), 1u);
  EXPECT_EQ(sink_->With("close: reserved close command handled {action=commit, exit_code=4}").size(), 1u);
}

TEST_F(CloseFlowTest, AClientThatNeverAcknowledgesDelaysTheShutdownByFiveSeconds) {
  StartRescue();
  const std::string nonce = Prepare();
  ASSERT_FALSE(nonce.empty());
  FreezingProxy proxy(server_->Port());
  ssh::testing::WriteFile(dir_.File("proxy_known_hosts"), "[127.0.0.1]:" + std::to_string(proxy.Port()) + " " +
                                                               server_->HostKey().Public().AuthorizedKey() + "\n");
  // From the moment the reply is out, nothing more of the client reaches the server.
  Clock::time_point handled;
  sink_->SetOnLine([&](const std::string& line) {
    if (contains(line, "reserved close command handled")) {
      proxy.Freeze();
      handled = Clock::now();
    }
  });
  auto args = ssh::testing::SshClientArgs(dir_.File("proxy_known_hosts"), proxy.Port(), {tech_.path});
  args.insert(args.end(), {"vexil-rescue@127.0.0.1", "vexil-rescue-close commit " + nonce});
  auto commit = ssh::testing::RunProgram("ssh", args, "", std::chrono::seconds(60));
  EXPECT_EQ(commit.exitCode, 0) << commit.err;
  EXPECT_TRUE(contains(commit.out, "\"status\":\"committed\""));
  ASSERT_TRUE(WaitShutdown());
  ASSERT_TRUE(sink_->WaitFor("close: peer channel-close acknowledgment not observed before shutdown"));
  std::lock_guard lock(mu_);
  EXPECT_GE(shutdownAt_ - handled, std::chrono::seconds(5));
}

TEST_F(CloseFlowTest, AConnectionThatEndsBeforeTheAcknowledgmentIsNoAcknowledgment) {
  StartRescue();
  const std::string nonce = Prepare();
  ASSERT_FALSE(nonce.empty());
  FreezingProxy proxy(server_->Port());
  ssh::testing::WriteFile(dir_.File("proxy_known_hosts"), "[127.0.0.1]:" + std::to_string(proxy.Port()) + " " +
                                                               server_->HostKey().Public().AuthorizedKey() + "\n");
  // The connection ends right after the reply went out, before the client could answer it.
  sink_->SetOnLine([&](const std::string& line) {
    if (contains(line, "reserved close command handled")) proxy.Cut();
  });
  auto args = ssh::testing::SshClientArgs(dir_.File("proxy_known_hosts"), proxy.Port(), {tech_.path});
  args.insert(args.end(), {"vexil-rescue@127.0.0.1", "vexil-rescue-close commit " + nonce});
  (void)ssh::testing::RunProgram("ssh", args, "", std::chrono::seconds(60));
  ASSERT_TRUE(WaitShutdown());
  EXPECT_EQ(sink_->With("close: peer channel-close acknowledgment not observed before shutdown").size(), 1u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(shutdowns_, std::vector<std::string>{"close_committed"});
}

}  // namespace
}  // namespace vexil::transport::testing
