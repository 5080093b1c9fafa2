// Key exchanges per second for each method, in process: the server's side alone (what a device
// pays per connection: one X25519 key, one agreement, one encapsulation) and both sides (the
// client's key generation and decapsulation too).
//
//   build/bench/kex_rate [seconds-per-method]      (default 1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ssh/kex.hpp"

namespace {

using namespace vexil;
using namespace vexil::ssh;
using Clock = std::chrono::steady_clock;

// Runs `step` for about `seconds`; operations per second.
template <typename Step>
double rate(double seconds, Step step) {
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  long n = 0;
  while (Clock::now() < until) {
    if (!step()) {
      std::fprintf(stderr, "kex_rate: an exchange failed\n");
      std::exit(1);
    }
    ++n;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::printf("%-36s %14s %14s %12s\n", "method", "server/s", "both sides/s", "server us");
  for (const std::string& method : SupportedKex()) {
    auto client = KexClient::Start(method);
    if (!client) return 1;
    const double server = rate(seconds, [&] { return KexRespond(method, client->Init()).ok(); });
    const double both = rate(seconds, [&] {
      auto c = KexClient::Start(method);
      if (!c) return false;
      auto s = KexRespond(method, c->Init());
      return s && c->Finish(s->reply).ok();
    });
    std::printf("%-36s %14.0f %14.0f %12.1f\n", method.c_str(), server, both, 1e6 / server);
  }
  return 0;
}
