#include <cstdio>
#include <string>
#include <vector>

#include "app/host/dispatch.hpp"
#include "net/tls.hpp"
#include "platform/executable.hpp"
#include "platform/std_streams.hpp"
#include "platform/trust_store.hpp"

int main(int argc, char** argv) {
  // JSON lines end in "\n" alone, also on Windows.
  vexil::platform::UseBinaryStandardStreams();
  // Servers are verified against the system's trusted authorities (Windows keeps them in its
  // certificate stores, which OpenSSL does not read).
  vexil::net::SetTrustStoreLoader(vexil::platform::AddSystemTrustRoots);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vexil::app::lockedEmitter out(stdout);
  return vexil::app::hostMain(vexil::platform::ExecutablePath(), args, out, stderr);
}
