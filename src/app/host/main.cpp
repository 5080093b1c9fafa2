#include <cstdio>
#include <string>
#include <vector>

#include "app/host/dispatch.hpp"
#include "platform/executable.hpp"
#include "platform/std_streams.hpp"

int main(int argc, char** argv) {
  // JSON lines end in "\n" alone, also on Windows.
  vexil::platform::UseBinaryStandardStreams();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vexil::app::lockedEmitter out(stdout);
  return vexil::app::hostMain(vexil::platform::ExecutablePath(), args, out, stderr);
}
