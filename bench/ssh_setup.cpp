// Connection set-up time with our own SSH client, for each key exchange method: TCP connect, key
// exchange, public-key login, one exec of `true`, close. The client's own key generation is
// cheap (ML-KEM-768 about 0.1 ms, sntrup761 a few ms), so the figures show what the server and
// the path cost, where OpenSSH's client adds its own sntrup761 key generation to every run.
//
//   build/bench/ssh_setup PORT USER KEY-FILE RUNS METHOD...
//
// Prints "METHOD MICROSECONDS" per connection; the methods take turns within each round, after one
// connection per method that is not counted (the process's first use of each algorithm loads it).
// The server's host key is not checked (a benchmark on loopback).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client_util.hpp"

namespace {

using namespace vexil;
using namespace vexil::ssh;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: ssh_setup PORT USER KEY-FILE RUNS METHOD...\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::ifstream keyFile(argv[3]);
  std::stringstream keyText;
  keyText << keyFile.rdbuf();
  auto key = PrivateKey::Parse(keyText.str());
  if (!key) {
    std::fprintf(stderr, "ssh_setup: %s: %s\n", argv[3], key.error().Message().c_str());
    return 1;
  }
  const int runs = std::atoi(argv[4]);
  const std::vector<std::string> methods(argv + 5, argv + argc);
  for (int run = -1; run < runs; ++run) {
    for (const std::string& method : methods) {
      ClientConfig config;
      config.user = argv[2];
      config.key = *key;
      config.checkHostKey = [](const PublicKey&) { return Error(); };
      config.transport.kexAlgorithms = {method};
      std::string failure;
      const auto start = Clock::now();
      const bool finished = testing::RunCo([&]() -> boost::asio::awaitable<void> {
        auto conn = co_await testing::Dial(port, config);
        if (!conn) {
          failure = conn.error().Message();
          co_return;
        }
        testing::CommandResult r = co_await testing::RunCommand(**conn, "true");
        if (r.error || r.status != 0u) failure = r.error ? r.error.Message() : "true failed: " + r.err;
        (*conn)->Close();
      });
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      if (!finished || !failure.empty()) {
        std::fprintf(stderr, "ssh_setup: %s: %s\n", method.c_str(), finished ? failure.c_str() : "timed out");
        return 1;
      }
      if (run >= 0) std::printf("%s %lld\n", method.c_str(), static_cast<long long>(us));
    }
  }
  return 0;
}
