// Runs the test SSH server for manual checks and benchmarks:
//   ssh_test_server <authorized_keys file> [user] [rekey bytes]
// prints "port <n>" and the host key line, serves until standard input ends, then prints the
// events it recorded.
#include <cstdio>
#include <iostream>
#include <string>

#include "test_server.hpp"

int main(int argc, char** argv) {
  using namespace vexil::ssh;
  using namespace vexil::ssh::testing;
  if (argc < 2) {
    std::fprintf(stderr, "usage: ssh_test_server <authorized_keys file> [user|-] [rekey bytes]\n");
    return 2;
  }
  TestServerOptions options;
  std::string text = ReadFile(argv[1]);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto key = PublicKey::ParseAuthorizedKey(std::string_view(text).substr(start, end - start));
    if (key) options.authorizedKeys.push_back(*key);
    start = end + 1;
  }
  if (argc > 2 && std::string(argv[2]) != "-") options.user = argv[2];
  if (argc > 3) options.transport.rekeyBytes = std::stoull(argv[3]);
  TestServer server(options);
  std::printf("port %u\nhostkey %s\n", static_cast<unsigned>(server.Port()), server.HostKey().Public().AuthorizedKey().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (const auto& e : server.Events()) std::printf("event: %s\n", e.c_str());
  return 0;
}
