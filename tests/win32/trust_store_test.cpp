// The system trust store behind the product's TLS client context: a test CA added to the
// machine's "ROOT" store through the certificate API makes a loopback server's certificate
// verify, with the host name still checked; a certificate of an unknown CA fails, and so does
// the test CA once it is removed from the store or when the system store is not consulted
// (what OpenSSL alone trusts on Windows). Both the TLS step alone and the product's HTTPS client
// are checked. SSL_CERT_FILE and SSL_CERT_DIR are cleared, so that only the system store can
// vouch for the test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/context.hpp"
#include "net/dev_cert.hpp"
#include "net/http.hpp"
#include "net/tls.hpp"
#include "platform/trust_store.hpp"
#include "machine_store.hpp"
#include "support.hpp"


namespace vexil::win32test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

constexpr const char* kUnknownIssuer = "tls: failed to verify certificate: x509: unable to get local issuer certificate";
constexpr const char* kNoRoot = "tls: failed to verify certificate: x509: unable to get issuer certificate";

// Adds the entry, or fails the test (skips it on Windows without administrator rights).
void addEntry(MachineStoreEntry& entry) {
  const DWORD code = entry.Add();
  if (code == ERROR_ACCESS_DENIED && !Elevated()) GTEST_SKIP() << "the machine's certificate stores need administrator rights";
  ASSERT_EQ(code, 0u) << "add a certificate to a machine store";
}

// Adds the entry; returns from the test when that failed or the test was skipped.
#define ADD_ENTRY_OR_RETURN(entry)   \
  ASSERT_NO_FATAL_FAILURE(addEntry(entry)); \
  if (IsSkipped()) return

// A TLS server on 127.0.0.1 (a kernel-picked port) in a thread of its own: it completes the
// handshake of every connection with its certificate and answers an HTTP request there with
// "204 No Content", until its owner ends.
class LoopbackTlsServer {
 public:
  static constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

  explicit LoopbackTlsServer(net::TlsContextPtr tls) : tls_(std::move(tls)), acceptor_(io_) {
    boost::system::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    if (!ec) acceptor_.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) {
      port_ = 0;
      return;
    }
    acceptNext();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackTlsServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  // 0 when the server could not listen.
  std::uint16_t port() const { return port_; }

 private:
  void acceptNext() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *tls_);
      stream->async_handshake(ssl::stream_base::server, [stream](boost::system::error_code ec) {
        if (ec) return;
        auto request = std::make_shared<std::string>();
        asio::async_read_until(*stream, asio::dynamic_buffer(*request), "\r\n\r\n",
                               [stream, request](boost::system::error_code ec, std::size_t) {
                                 if (ec) return;
                                 asio::async_write(*stream, asio::buffer(kNoContent),
                                                   [stream](boost::system::error_code ec, std::size_t) {
                                                     if (!ec) stream->async_shutdown([stream](auto) {});
                                                   });
                               });
      });
      acceptNext();
    });
  }

  net::TlsContextPtr tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A TLS handshake with 127.0.0.1:port as the product's clients make it, checking `name`: empty
// when it succeeds, else the failure text the product reports.
std::string handshake(std::uint16_t port, const std::string& name) {
  Result<net::TlsContextPtr> tls = net::NewClientTlsContext();
  if (!tls) return "client context: " + tls.error().Message();
  asio::io_context io;
  ssl::stream<tcp::socket> stream(io, **tls);
  boost::system::error_code ec;
  stream.next_layer().connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "connect: " + ec.message();
  if (Error err = net::ConfigureClientConnection(stream.native_handle(), name)) return err.Message();
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return net::DescribeHandshakeFailure(stream.native_handle(), ec.message());
  return "";
}

// A GET of https://127.0.0.1:port/ through the product's HTTPS client (asynchronous connect and
// handshake): the status code, or the failure text.
std::string httpsGet(std::uint16_t port) {
  Result<net::TlsContextPtr> tls = net::NewClientTlsContext();
  if (!tls) return "client context: " + tls.error().Message();
  net::HttpClient client({.timeout = std::chrono::seconds(30), .tls = *tls});
  net::Request request{.url = "https://127.0.0.1:" + std::to_string(port) + "/"};
  asio::io_context io;
  std::string outcome = "not finished";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Result<net::Response> response = co_await client.Do(Context::Background(), request);
        outcome = response ? std::to_string(response->status_code) : response.error().Message();
      },
      asio::detached);
  io.run();
  return outcome;
}

void clearVariable(const char* name) {
  // OpenSSL reads the C runtime's copy of the environment, or the process's when asked for UTF-8.
  (void)::_putenv((std::string(name) + "=").c_str());
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  ::SetEnvironmentVariableW(wide.c_str(), nullptr);
}

class SystemTrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    clearVariable("SSL_CERT_FILE");
    clearVariable("SSL_CERT_DIR");
  }
  void TearDown() override { net::SetTrustStoreLoader(nullptr); }
};

TEST_F(SystemTrustStore, VerifiesServersAgainstTheMachineRootStore) {
  auto trusted = net::NewDevCA(UniqueName("Vexil Trust Test CA "));
  auto unknown = net::NewDevCA(UniqueName("Vexil Unknown Test CA "));
  ASSERT_TRUE(trusted.ok() && unknown.ok());
  auto trustedServer = net::IssueDevServerCertificate(*trusted);
  net::DevServerOptions elsewhere;
  elsewhere.common_name = "elsewhere.test";
  elsewhere.dns_names = {"elsewhere.test"};
  elsewhere.ip_addresses = {"127.0.0.2"};
  auto elsewhereServer = net::IssueDevServerCertificate(*trusted, elsewhere);
  auto unknownServer = net::IssueDevServerCertificate(*unknown);
  ASSERT_TRUE(trustedServer.ok() && elsewhereServer.ok() && unknownServer.ok());

  MachineStoreEntry entry(L"ROOT", DerOfPem(trusted->cert_pem));
  ADD_ENTRY_OR_RETURN(entry);

  struct Server {
    const char* name;
    const net::DevCertificate* cert;
  };
  std::vector<Server> servers = {{"trusted", &*trustedServer}, {"elsewhere", &*elsewhereServer},
                                 {"unknown", &*unknownServer}};
  std::vector<std::unique_ptr<LoopbackTlsServer>> running;
  std::vector<std::uint16_t> ports;
  for (const Server& s : servers) {
    auto tls = net::NewServerTlsContext(*s.cert);
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    running.push_back(std::make_unique<LoopbackTlsServer>(*tls));
    ASSERT_NE(running.back()->port(), 0) << s.name;
    ports.push_back(running.back()->port());
  }

  struct Case {
    const char* what;
    bool systemStore;    // the loader the entries register
    std::size_t server;  // index into servers
    std::string name;    // the name the client checks
    std::string want;    // "" for success, else the failure text
  };
  const std::vector<Case> cases = {
      {"CA in the system store, DNS name", true, 0, "localhost", ""},
      {"CA in the system store, IP address", true, 0, "127.0.0.1", ""},
      {"CA in the system store, certificate for another name", true, 1, "localhost",
       "tls: failed to verify certificate: x509: hostname mismatch"},
      {"CA in the system store, certificate for another address", true, 1, "127.0.0.1",
       "tls: failed to verify certificate: x509: IP address mismatch"},
      {"unknown CA", true, 2, "localhost", kUnknownIssuer},
      {"system store not consulted", false, 0, "localhost", kUnknownIssuer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net::SetTrustStoreLoader(c.systemStore ? net::TrustStoreLoader(platform::AddSystemTrustRoots) : nullptr);
    EXPECT_EQ(handshake(ports[c.server], c.name), c.want);
  }

  // The product's HTTPS client, with its asynchronous connect and handshake, the same way.
  const std::string unknownUrl = "\"https://127.0.0.1:" + std::to_string(ports[2]) + "/\"";
  const std::vector<std::pair<std::size_t, std::string>> gets = {
      {0, "204"},
      {2, "Get " + unknownUrl + ": " + kUnknownIssuer},
  };
  net::SetTrustStoreLoader(platform::AddSystemTrustRoots);
  for (const auto& [server, want] : gets) EXPECT_EQ(httpsGet(ports[server]), want) << servers[server].name;

  // Each new context reads the store again: without the test CA there, its server is unknown.
  ASSERT_TRUE(entry.Remove());
  net::SetTrustStoreLoader(platform::AddSystemTrustRoots);
  EXPECT_EQ(handshake(ports[0], "localhost"), kUnknownIssuer);
}

// A server that sends only its own certificate, signed by an intermediate CA: the client completes
// the chain from the "CA" store, and anchors it only in "ROOT" (an intermediate is no root).
TEST_F(SystemTrustStore, CompletesChainsFromTheMachineCAStore) {
  auto root = net::NewDevCA(UniqueName("Vexil Chain Test Root "));
  ASSERT_TRUE(root.ok());
  auto intermediate = net::IssueDevIntermediateCA(*root, UniqueName("Vexil Chain Test Intermediate "));
  ASSERT_TRUE(intermediate.ok()) << intermediate.error().Message();
  auto leaf = net::IssueDevServerCertificate(*intermediate);
  ASSERT_TRUE(leaf.ok());
  auto tls = net::NewServerTlsContext(*leaf);  // the leaf alone, no chain
  ASSERT_TRUE(tls.ok()) << tls.error().Message();
  LoopbackTlsServer server(*tls);
  ASSERT_NE(server.port(), 0);
  net::SetTrustStoreLoader(platform::AddSystemTrustRoots);

  MachineStoreEntry rootEntry(L"ROOT", DerOfPem(root->cert_pem));
  MachineStoreEntry intermediateEntry(L"CA", DerOfPem(intermediate->cert_pem));
  ADD_ENTRY_OR_RETURN(rootEntry);
  EXPECT_EQ(handshake(server.port(), "localhost"), kUnknownIssuer) << "root only";
  ADD_ENTRY_OR_RETURN(intermediateEntry);
  EXPECT_EQ(handshake(server.port(), "localhost"), "") << "root and intermediate";
  ASSERT_TRUE(rootEntry.Remove());
  EXPECT_EQ(handshake(server.port(), "localhost"), kNoRoot) << "intermediate only";
}

}  // namespace
}  // namespace vexil::win32test
