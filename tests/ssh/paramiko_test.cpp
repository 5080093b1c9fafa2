// Our server against paramiko (python3-paramiko 2.12): a second independent client, with the
// curve25519-sha256@libssh.org name, AES-CTR with both MAC forms, no strict KEX, and an API for
// global requests.
#include <gtest/gtest.h>

#include <map>

#include "test_server.hpp"

namespace vexil::ssh::testing {
namespace {

// Prints "name=value" lines; the test reads them back.
constexpr std::string_view kScript = R"PY(
import socket, sys
import paramiko

port, key_file, host_key, cipher, mac = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]

def out(name, value):
    print("%s=%s" % (name, value), flush=True)

key = paramiko.Ed25519Key.from_private_key_file(key_file)
sock = socket.create_connection(("127.0.0.1", port), timeout=30)
t = paramiko.Transport(sock)
opts = t.get_security_options()
opts.ciphers = (cipher,)
opts.digests = (mac,)
t.start_client(timeout=30)
server_key = t.get_remote_server_key()
out("hostkey_ok", server_key.get_name() + " " + server_key.get_base64() == host_key)
t.auth_publickey("tech", key)
out("authenticated", t.is_authenticated())
out("cipher", t.local_cipher + "/" + t.remote_cipher)
out("mac", t.local_mac + "/" + t.remote_mac)

reply = t.global_request("ping@vexil.test", wait=True)
out("ping", reply.get_text() if reply is not None else "refused")
reply = t.global_request("unknown@vexil.test", wait=True)
out("unknown", "answered" if reply is not None else "refused")
reply = t.global_request("probe@vexil.test", wait=True)
out("probe", "answered" if reply is not None else "refused")

def run(command):
    ch = t.open_session()
    ch.exec_command(command)
    data = ch.makefile("rb").read()
    err = ch.makefile_stderr("rb").read()
    return data.decode(), err.decode(), ch.recv_exit_status()

o, e, status = run("echo out; echo err >&2; exit 5")
out("exec", "%r %r %d" % (o, e, status))

try:
    t.open_channel("direct-tcpip", ("127.0.0.1", 9), ("127.0.0.1", 4242), timeout=20)
    out("direct", "opened")
except paramiko.ChannelException as ex:
    out("direct", "%d %s" % (ex.code, ex.text))

ch = t.open_session()
try:
    ch.invoke_shell()
    out("shell", "accepted")
except paramiko.SSHException:
    out("shell", "refused")

o, e, status = run("head -c 3000000 /dev/zero | tr '\\0' x | wc -c")
out("still_up", "%s %d" % (o.strip(), status))
t.close()
out("done", "yes")
)PY";

std::map<std::string, std::string> parse(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

TEST(ParamikoTest, GlobalRequestsChannelsAndCiphersWork) {
  TempDir dir;
  KeyFile user = MakeKey(dir, "technician");
  TestServerOptions options;
  options.user = "tech";
  options.authorizedKeys = {user.key.Public()};
  TestServer server(std::move(options));
  WriteFile(dir.File("client.py"), kScript);

  struct Case {
    std::string cipher;
    std::string mac;
  };
  const Case cases[] = {
      {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
      {"aes128-ctr", "hmac-sha2-512"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + c.mac);
    auto r = RunProgram("/usr/bin/python3",
                        {dir.File("client.py"), std::to_string(server.Port()), user.path,
                         server.HostKey().Public().AuthorizedKey(), c.cipher, c.mac},
                        "", std::chrono::seconds(90));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto got = parse(r.out);
    EXPECT_EQ(got["hostkey_ok"], "True");
    EXPECT_EQ(got["authenticated"], "True");
    EXPECT_EQ(got["cipher"], c.cipher + "/" + c.cipher);
    EXPECT_EQ(got["mac"], c.mac + "/" + c.mac);
    EXPECT_EQ(got["ping"], "pong");
    EXPECT_EQ(got["unknown"], "refused");
    EXPECT_EQ(got["probe"], "answered");
    EXPECT_EQ(got["exec"], "'out\\n' 'err\\n' 5");
    EXPECT_EQ(got["direct"], "3 Unknown channel type");  // paramiko shows its own text for the code
    EXPECT_EQ(got["shell"], "refused");
    EXPECT_EQ(got["still_up"], "3000000 0");
    EXPECT_EQ(got["done"], "yes");
    ASSERT_TRUE(server.WaitForEvents("connection-ended", ++n));
    auto auth = server.EventsWith("authenticated").back();
    EXPECT_NE(auth.find("strict=no"), std::string::npos) << auth;
    EXPECT_NE(auth.find("kex=curve25519-sha256@libssh.org"), std::string::npos) << auth;
  }
  EXPECT_EQ(server.EventsWith("global ping@vexil.test want=1").size(), 2u);
  EXPECT_EQ(server.EventsWith("probe accepted").size(), 2u);
  EXPECT_EQ(server.EventsWith("request-rejected shell").size(), 2u);
  EXPECT_EQ(server.EventsWith("connection-ended ok").size(), 2u);
}

}  // namespace
}  // namespace vexil::ssh::testing
