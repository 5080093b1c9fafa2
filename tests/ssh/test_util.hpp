#pragma once
// Test helpers: run real programs (ssh, ssh-keygen, openssl, python3), temporary directories,
// files, keys made by ssh-keygen.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/private_key.hpp"

namespace vexil::ssh::testing {

// Runs `program` with `args`, `input` on standard input; collects output; kills it after the
// timeout. Output may be large (the transfer tests), input is written while output is read.
struct ProcessOutput {
  int exitCode = -1;  // -1: killed or not started
  std::string out;
  std::string err;
};
ProcessOutput RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view data, int mode = 0600);
std::string ReadFile(const std::string& path);

// The options every test runs the OpenSSH client with: no configuration or agent, only the
// given identities, the given known-hosts file strictly, quiet unless `extra` sets LogLevel.
// `extra` follows them; the destination and command are the caller's.
std::vector<std::string> SshClientArgs(const std::string& knownHosts, std::uint16_t port,
                                       const std::vector<std::string>& identities,
                                       const std::vector<std::string>& extra = {});

// A key made by ssh-keygen (the real tool), parsed with our parser.
struct KeyFile {
  std::string path;
  PrivateKey key;
};
KeyFile MakeKey(const TempDir& dir, std::string_view name);

}  // namespace vexil::ssh::testing
