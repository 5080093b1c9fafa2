// Test program: a process that runs an event pump on a spool directory and records events, so
// that tests can kill it (SIGKILL) with events spooled and check what a restarted pump delivers.
//
//   observability_pump_child DIR BRIDGE_URL CREDENTIAL COUNT
//
// Emits COUNT events, prints their ids one per line, then "emitted", and runs until killed (or
// until standard input closes: then it closes the pump and exits 0).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "observability/pump.hpp"

int main(int argc, char** argv) {
  using namespace vexil;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DIR BRIDGE_URL CREDENTIAL COUNT\n", argv[0]);
    return 2;
  }
  boost::asio::io_context io(1);
  observability::Config config;
  config.Directory = argv[1];
  config.Version = "1.2.3";
  config.BridgeURL = argv[2];
  config.Credential = argv[3];
  config.Tick = std::chrono::milliseconds(100);
  auto pump = observability::Pump::Start(io.get_executor(), std::move(config));
  const int count = std::stoi(argv[4]);
  for (int i = 0; i < count; ++i) {
    observability::Event e = observability::New("1.2.3", "exec", "started", "ok", {}, "");
    std::printf("%s\n", e.EventID.c_str());
    pump->Emit(std::move(e));
  }
  std::printf("emitted\n");
  std::fflush(stdout);
  std::thread stdinWatch([&io, pump] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    boost::asio::post(io, [pump] { pump->Stop(); });
  });
  stdinWatch.detach();
  io.run();  // ends when the pump's run task has ended
  return 0;
}
