// Runs the SSH access server behind the loopback adapter for manual checks, benchmarks and the
// technician helper's end-to-end tests:
//   transport_test_server <authorized_keys file> [user|-] [--probe accept|refuse]
// prints "port <n>" and "hostkey <line>", serves until standard input ends, then prints the
// events it recorded as "event: <line>".
#include <cstdio>
#include <iostream>
#include <string>

#include "access_server.hpp"
#include "test_util.hpp"
#include "transport/runner.hpp"

namespace {

// Admits any of several keys for one user name (any when empty).
class KeyListAuthorizer final : public vexil::transport::KeyAuthorizer {
 public:
  KeyListAuthorizer(std::string user, std::vector<vexil::ssh::PublicKey> keys)
      : user_(std::move(user)), keys_(std::move(keys)) {}
  vexil::Error Authorize(const std::string& user, const vexil::ssh::PublicKey& key, vexil::Time now) override {
    vexil::Error last = vexil::Error::New("no authorized keys");
    for (const auto& allowed : keys_) {
      last = vexil::transport::StaticKeyAuthorizer(user_, allowed).Authorize(user, key, now);
      if (!last) return {};
    }
    return last;
  }

 private:
  std::string user_;
  std::vector<vexil::ssh::PublicKey> keys_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vexil;
  if (argc < 2) {
    std::fprintf(stderr, "usage: transport_test_server <authorized_keys file> [user|-] [--probe accept|refuse]\n");
    return 2;
  }
  std::string user;
  bool probe = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--probe" && i + 1 < argc) {
      probe = std::string(argv[++i]) == "accept";
    } else if (arg != "-") {
      user = arg;
    }
  }
  std::vector<ssh::PublicKey> keys;
  std::string text = ssh::testing::ReadFile(argv[1]);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto key = ssh::PublicKey::ParseAuthorizedKey(std::string_view(text).substr(start, end - start));
    if (key) keys.push_back(*key);
    start = end + 1;
  }

  transport::ServerOptions options;
  options.Authorizer = std::make_shared<KeyListAuthorizer>(user, keys);
  options.Runner = std::make_shared<transport::ShellRunner>();
  if (probe) {
    options.CanTransportProbe = [](const std::shared_ptr<net::Stream>&) { return true; };
    options.OnTransportProbe = [](const std::shared_ptr<net::Stream>&) { return Error(); };
  }
  transport::testing::AccessServer server(options);
  std::printf("port %u\nhostkey %s\n", static_cast<unsigned>(server.Port()),
              server.HostKey().Public().AuthorizedKey().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (const auto& e : server.Events().Lines()) std::printf("event: %s\n", e.c_str());
  return 0;
}
