// The transport probe in process, against a loopback SSH server on our engine whose probe hook
// accepts or refuses, with real key files.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/json.hpp"
#include "probe_server.hpp"
#include "ssh/test_util.hpp"
#include "support/devbridge_co.hpp"
#include "techhelper/probe.hpp"

namespace vexil::techhelper {
namespace {

namespace asio = boost::asio;

// Input from a text, handed out in small pieces.
InputFunc textInput(std::string text) {
  auto state = std::make_shared<std::pair<std::mutex, std::string>>();
  state->second = std::move(text);
  return [state](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    std::lock_guard lock(state->first);
    const std::size_t n = std::min<std::size_t>({buf.size(), state->second.size(), 1000});
    std::copy_n(state->second.data(), n, buf.data());
    state->second.erase(0, n);
    return n;
  };
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_.emplace(ssh::testing::MakeKey(dir_, "tech"));
    Result<ssh::PrivateKey> host = ssh::PrivateKey::Generate();
    ASSERT_TRUE(host);
    host_ = *host;
  }

  std::string config(std::uint16_t port, std::string hostLine = {}, std::string keyPath = {}) {
    ProbeConfig c{"127.0.0.1:" + std::to_string(port), keyPath.empty() ? user_->path : keyPath,
                  hostLine.empty() ? host_->Public().AuthorizedKey() + " device\n" : hostLine, "vexil"};
    return *json::Encode(c);
  }

  Error probe(std::string input, std::string* out = nullptr, ProbeOptions options = {}) {
    asio::io_context io;
    Error result;
    std::string written;
    testing::RunCo(io, [&]() -> asio::awaitable<void> {
      result = co_await Probe(Context::Background(), textInput(std::move(input)),
                              [&](std::span<const std::uint8_t> b) -> Error {
                                written.append(reinterpret_cast<const char*>(b.data()), b.size());
                                return {};
                              },
                              options);
    }());
    if (out) *out = written;
    return result;
  }

  ssh::testing::TempDir dir_;
  std::optional<ssh::testing::KeyFile> user_;
  std::optional<ssh::PrivateKey> host_;
};

TEST_F(ProbeTest, AcceptedProbeWritesOk) {
  test::ProbeServer server({*host_, user_->key.Public(), true, false});
  std::string out;
  Error err = probe(config(server.Port()), &out);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "{\"ok\":true}\n");
  EXPECT_EQ(server.ProbesAnswered(), 1);
}

TEST_F(ProbeTest, Failures) {
  test::ProbeServer accepting({*host_, user_->key.Public(), true, false});
  test::ProbeServer refusing({*host_, user_->key.Public(), false, false});
  Result<ssh::PrivateKey> other = ssh::PrivateKey::Generate();
  ASSERT_TRUE(other);
  test::ProbeServer otherKey({*host_, other->Public(), true, false});
  const std::string wrongHost = (*ssh::PrivateKey::Generate()).Public().AuthorizedKey();
  ssh::testing::WriteFile(dir_.File("garbage"), "not a key\n");

  struct Case {
    std::string name;
    std::string input;
    std::string want;
  } cases[] = {
      {"not an object", "[1,2]", "invalid probe configuration"},
      {"not JSON", "probe please", "invalid probe configuration"},
      {"too long", "{\"user\":\"" + std::string(kMaxProbeConfig, 'a') + "\"}", "invalid probe configuration"},
      {"no input", "", "invalid probe configuration"},
      {"not loopback",
       R"({"loopback_address":"192.0.2.1:22","private_key_path":"/nonexistent","host_public_key":"x","user":"u"})",
       "transport-helper local_address must be loopback"},
      {"no key file", config(accepting.Port(), {}, dir_.File("missing")), "probe key unavailable"},
      {"bad key file", config(accepting.Port(), {}, dir_.File("garbage")), "invalid probe key"},
      {"bad host line", config(accepting.Port(), "ssh-ed25519 AAAA"), "invalid probe Host identity"},
      {"two host lines",
       config(accepting.Port(), host_->Public().AuthorizedKey() + "\n" + wrongHost + "\n"),
       "invalid probe Host identity"},
      {"nothing listens", config(1), "probe connection failed"},
      {"wrong host key", config(accepting.Port(), wrongHost), "probe SSH authentication failed"},
      {"refused user key", config(otherKey.Port()), "probe SSH authentication failed"},
      {"refused probe", config(refusing.Port()), "relay transport proof rejected"},
  };
  for (const Case& c : cases) {
    std::string out;
    Error err = probe(c.input, &out);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
  // The wrong host key was noticed before any probe was sent or login completed.
  EXPECT_EQ(accepting.ProbesAnswered(), 0);
  EXPECT_EQ(accepting.Logins(), 0);
}

TEST_F(ProbeTest, SilentPeerFailsWhenTimeIsUp) {
  test::ProbeServer silent({*host_, user_->key.Public(), true, true});
  ProbeOptions options;
  options.timeout = std::chrono::milliseconds(500);
  Error err = probe(config(silent.Port()), nullptr, options);
  EXPECT_EQ(err.Message(), "probe SSH authentication failed");
}

}  // namespace
}  // namespace vexil::techhelper
