// The access server against the SSH clients technicians use, each moving a file both ways byte
// for byte: paramiko, PuTTY's psftp, pscp and plink, and curl's SFTP (libssh2). Each pipelines
// its requests in its own way (paramiko keeps over a hundred writes outstanding before it reads a
// reply, PuTTY and libssh2 keep a window of their own), so together they cover what one client
// alone would not.
#include <cstdio>
#include <functional>
#include <random>

#include "server_fixture.hpp"

namespace vexil::transport::testing {
namespace {

// Large enough that every client pipelines for a while (paramiko's upload goes past its hundred
// outstanding writes many times), odd so that the last request is a short one.
constexpr std::size_t kFileSize = 24 * 1024 * 1024 + 12345;

constexpr std::string_view kParamikoScript = R"PY(
import socket, sys
import paramiko

port, key_file, direction, local, remote = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
key = paramiko.Ed25519Key.from_private_key_file(key_file)
sock = socket.create_connection(("127.0.0.1", port), timeout=30)
t = paramiko.Transport(sock)
t.start_client(timeout=30)
t.auth_publickey("vexil-rescue", key)
sftp = paramiko.SFTPClient.from_transport(t)
if direction == "put":
    sftp.put(local, remote)
else:
    sftp.get(remote, local)
sftp.close()
t.close()
)PY";

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(std::random_device{}());
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

class ClientMatrixTest : public ServerFixture {
 protected:
  void SetUp() override {
    Start();
    const std::string hostKey = dir_.File("host.pub");
    ssh::testing::WriteFile(hostKey, server_->HostKey().Public().AuthorizedKey() + "\n");
    // "256 SHA256:<base64> comment (ED25519)": PuTTY takes "SHA256:<base64>", curl the base64.
    auto fp = ssh::testing::RunProgram("ssh-keygen", {"-l", "-E", "sha256", "-f", hostKey});
    ASSERT_EQ(fp.exitCode, 0) << fp.err;
    const std::size_t at = fp.out.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << fp.out;
    hostFingerprint_ = fp.out.substr(at, fp.out.find(' ', at) - at);
    // PuTTY reads its own key format.
    ppk_ = dir_.File("technician.ppk");
    auto converted = ssh::testing::RunProgram("puttygen", {tech_.path, "-O", "private", "-o", ppk_});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
  }

  std::vector<std::string> PuttyArgs() const {
    return {"-batch", "-hostkey", hostFingerprint_, "-i", ppk_, "-P", std::to_string(server_->Port())};
  }
  std::string CurlUrl(const std::string& path) const {
    return "sftp://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  std::vector<std::string> CurlArgs() const {
    return {"-sS", "--fail", "-u", "vexil-rescue:", "--key", tech_.path, "--pubkey", tech_.path + ".pub",
            "--hostpubsha256", hostFingerprint_.substr(7)};
  }

  std::string hostFingerprint_;
  std::string ppk_;
};

// One way for a client to copy a local file to the server and a server file back.
struct Client {
  std::string name;
  // (local, remote) -> program and arguments
  std::function<std::pair<std::string, std::vector<std::string>>(const std::string&, const std::string&)> upload;
  std::function<std::pair<std::string, std::vector<std::string>>(const std::string&, const std::string&)> download;
};

TEST_F(ClientMatrixTest, EveryClientTransfersFilesByteExact) {
  const std::string data = randomBytes(kFileSize);
  const std::string source = dir_.File("source.bin");
  ssh::testing::WriteFile(source, data);
  ssh::testing::WriteFile(dir_.File("client.py"), kParamikoScript);
  const std::string port = std::to_string(server_->Port());
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  auto psftp = [&](const std::string& command) {
    ssh::testing::WriteFile(dir_.File("psftp.batch"), command + "\n");
    return std::make_pair(std::string("psftp"),
                          with(PuttyArgs(), {"-b", dir_.File("psftp.batch"), "vexil-rescue@127.0.0.1"}));
  };
  const std::vector<Client> clients = {
      {"paramiko",
       [&](const std::string& local, const std::string& remote) {
         return std::make_pair(std::string("/usr/bin/python3"),
                               std::vector<std::string>{dir_.File("client.py"), port, tech_.path, "put", local, remote});
       },
       [&](const std::string& local, const std::string& remote) {
         return std::make_pair(std::string("/usr/bin/python3"),
                               std::vector<std::string>{dir_.File("client.py"), port, tech_.path, "get", local, remote});
       }},
      {"psftp", [&](const std::string& local, const std::string& remote) { return psftp("put " + local + " " + remote); },
       [&](const std::string& local, const std::string& remote) { return psftp("get " + remote + " " + local); }},
      {"pscp",
       [&](const std::string& local, const std::string& remote) {
         return std::make_pair(std::string("pscp"),
                               with(PuttyArgs(), {"-sftp", "-q", local, "vexil-rescue@127.0.0.1:" + remote}));
       },
       [&](const std::string& local, const std::string& remote) {
         return std::make_pair(std::string("pscp"),
                               with(PuttyArgs(), {"-sftp", "-q", "vexil-rescue@127.0.0.1:" + remote, local}));
       }},
      {"curl",
       [&](const std::string& local, const std::string& remote) {
         return std::make_pair(std::string("curl"), with(CurlArgs(), {"-T", local, CurlUrl(remote)}));
       },
       [&](const std::string& local, const std::string& remote) {
         return std::make_pair(std::string("curl"), with(CurlArgs(), {"-o", local, CurlUrl(remote)}));
       }},
  };
  for (const Client& c : clients) {
    SCOPED_TRACE(c.name);
    const std::string uploaded = dir_.File(c.name + "-uploaded.bin");
    const std::string downloaded = dir_.File(c.name + "-downloaded.bin");
    auto [program, args] = c.upload(source, uploaded);
    auto r = ssh::testing::RunProgram(program, args, "", std::chrono::seconds(120));
    ASSERT_EQ(r.exitCode, 0) << "upload" << (r.exitCode == -1 ? " stalled (killed after its time limit)" : "") << ": "
                             << r.err << r.out;
    EXPECT_TRUE(ssh::testing::ReadFile(uploaded) == data) << "the uploaded file differs";
    std::tie(program, args) = c.download(downloaded, uploaded);
    r = ssh::testing::RunProgram(program, args, "", std::chrono::seconds(120));
    ASSERT_EQ(r.exitCode, 0) << "download" << (r.exitCode == -1 ? " stalled (killed after its time limit)" : "") << ": "
                             << r.err << r.out;
    EXPECT_TRUE(ssh::testing::ReadFile(downloaded) == data) << "the downloaded file differs";
    std::remove(uploaded.c_str());
    std::remove(downloaded.c_str());
  }
}

// plink passes on the command's exit status and its two output streams.
TEST_F(ClientMatrixTest, PlinkReportsTheExitStatus) {
  struct Case {
    std::string command;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"true", 0, "", ""},
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"exit 255", 255, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto args = PuttyArgs();
    args.insert(args.end(), {"vexil-rescue@127.0.0.1", c.command});
    auto r = ssh::testing::RunProgram("plink", args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// PuTTY (its own sntrup761) takes the post-quantum hybrid; paramiko and curl above, which know
// none, fall back to curve25519.
TEST_F(ClientMatrixTest, PuttyNegotiatesThePostQuantumHybrid) {
  auto args = PuttyArgs();
  args.insert(args.end(), {"-v", "vexil-rescue@127.0.0.1", "true"});
  auto r = ssh::testing::RunProgram("plink", args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("NTRU Prime / Curve25519 hybrid key exchange"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vexil::transport::testing
