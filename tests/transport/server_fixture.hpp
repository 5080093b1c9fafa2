#pragma once
// A fixture running the access server with the Rescue settings (static key, user
// "vexil-rescue", the shell as command runner) and the real OpenSSH client against it.
#include <gtest/gtest.h>

#include "access_server.hpp"
#include "test_util.hpp"
#include "transport/runner.hpp"

namespace vexil::transport::testing {

using ssh::testing::KeyFile;
using ssh::testing::ProcessOutput;
using ssh::testing::TempDir;

inline bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class ServerFixture : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    if (!options.Authorizer) options.Authorizer = std::make_shared<StaticKeyAuthorizer>("vexil-rescue", tech_.key.Public());
    if (!options.Runner) options.Runner = std::make_shared<ShellRunner>();
    server_ = std::make_unique<AccessServer>(std::move(options));
    TrustHostKey(server_->HostKey().Public());
  }

  void TrustHostKey(const ssh::PublicKey& key) {
    ssh::testing::WriteFile(dir_.File("known_hosts"),
                            "[127.0.0.1]:" + std::to_string(server_->Port()) + " " + key.AuthorizedKey() + "\n");
  }

  std::vector<std::string> SshArgs(std::vector<std::string> extra = {}, std::vector<std::string> identities = {}) {
    if (identities.empty()) identities = {tech_.path};
    return ssh::testing::SshClientArgs(dir_.File("known_hosts"), server_->Port(), identities, extra);
  }

  ProcessOutput Ssh(const std::string& command, std::vector<std::string> extra = {},
                    std::vector<std::string> identities = {}, std::string user = "vexil-rescue",
                    std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto args = SshArgs(std::move(extra), std::move(identities));
    args.push_back(user + "@127.0.0.1");
    if (!command.empty()) args.push_back(command);
    return ssh::testing::RunProgram("ssh", args, "", timeout);
  }

  // sftp in batch mode with the same options.
  ProcessOutput Sftp(const std::string& batch, std::chrono::seconds timeout = std::chrono::seconds(300)) {
    ssh::testing::WriteFile(dir_.File("batch"), batch);
    auto all = SshArgs();
    // sftp takes the port as -P and no -p.
    std::vector<std::string> args;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == "-p") {
        args.push_back("-P");
        args.push_back(all[++i]);
      } else {
        args.push_back(all[i]);
      }
    }
    args.insert(args.end(), {"-b", dir_.File("batch"), "vexil-rescue@127.0.0.1"});
    return ssh::testing::RunProgram("sftp", args, "", timeout);
  }

  TempDir dir_;
  KeyFile tech_ = ssh::testing::MakeKey(dir_, "technician");
  std::unique_ptr<AccessServer> server_;
};

}  // namespace vexil::transport::testing
