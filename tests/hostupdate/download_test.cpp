// The release download against a real HTTPS server on loopback (the net tests' server and test
// CA): the URL rule, the status rule, the redirect rule, the size limits and the new file; and
// the file digest.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "hostupdate/download.hpp"
#include "net/test_server.hpp"
#include "platform/file_io.hpp"
#include "platform/remove_tree.hpp"

namespace vexil::hostupdate {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using net::testing::Pki;
using net::testing::RunCoroutine;
using net::testing::ServerReply;
using net::testing::ServerRequest;
using net::testing::TestServer;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pki();  // trusts the test CA before the first client context exists
    auto made = platform::MakeTempDir("vexil-download-test-");
    ASSERT_TRUE(made.ok()) << made.error().Message();
    dir_ = *made;
  }
  void TearDown() override {
    if (!dir_.empty()) (void)platform::RemoveTree(dir_);
  }

  std::string Path(std::string_view name) const { return platform::JoinPath({dir_, name}); }

  Error Download(const HTTPDownloader& downloader, const std::string& url, const std::string& destination,
                 Context ctx = Context::Background()) {
    Error result = Errorf("not run");
    HTTPDownloader d = downloader;
    bool finished = RunCoroutine(io_, [&]() -> asio::awaitable<void> { result = co_await d.Download(ctx, url, destination); });
    EXPECT_TRUE(finished) << "download hung";
    return result;
  }

  // A server whose every answer is 200 with `body`.
  void Serve(TestServer& server, std::string body) {
    server.on_http = [body = std::move(body)](const ServerRequest&) {
      ServerReply reply;
      reply.body = body;
      return reply;
    };
  }

  static std::string Content(const std::string& path) {
    auto content = platform::ReadWholeFile(path, 1 << 20);
    return content ? *content : "<" + content.error().Message() + ">";
  }

  asio::io_context io_;
  std::string dir_;
};

TEST_F(DownloadTest, WritesTheBodyToANewPrivateFile) {
  TestServer server(io_, Pki().main.server);
  Serve(server, "release bytes");
  const std::string dest = Path("vexil-host");
  Error err = Download(HTTPDownloader{}, server.URL("https", "/releases/r-1/vexil-host"), dest);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Content(dest), "release bytes");
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "GET");
  EXPECT_EQ(server.Requests()[0].target, "/releases/r-1/vexil-host");
}

TEST_F(DownloadTest, ExistingDestinationIsNotOverwritten) {
  TestServer server(io_, Pki().main.server);
  Serve(server, "new bytes");
  const std::string dest = Path("vexil-host");
  {
    auto f = platform::File::CreateExclusive(dest, 0600);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->WriteAll(AsBytes(std::string_view("old bytes"))));
    ASSERT_FALSE(f->Close());
  }
  Error err = Download(HTTPDownloader{}, server.URL("https", "/vexil-host"), dest);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(dest), std::string::npos) << err.Message();  // the creation error, unchanged
  EXPECT_EQ(Content(dest), "old bytes");
}

TEST_F(DownloadTest, SizeLimitFollowsTheDestinationName) {
  struct Case {
    std::string name;
    std::string file;  // destination base name
    std::string urlPath;
    std::int64_t maxBytes;
    std::size_t body;
    std::string want;  // empty: success
    std::size_t left;  // bytes in the file afterwards
  };
  const Case cases[] = {
      {"exactly the limit", "vexil-host", "/vexil-host", 1000, 1000, "", 1000},
      {"one byte more", "vexil-host", "/vexil-host", 1000, 1001, "release package exceeds 1000 bytes", 1001},
      {"far more: limit + 1 written", "vexil-host", "/vexil-host", 1000, 50'000,
       "release package exceeds 1000 bytes", 1001},
      {"empty body", "vexil-host", "/vexil-host", 1000, 0, "", 0},
      {"manifest at its limit", "release-manifest.json", "/m", 1 << 20, 16'384, "", 16'384},
      {"manifest over its limit though MaxBytes is larger", "release-manifest.json", "/m", 1 << 20, 16'385,
       "release package exceeds 16384 bytes", 16'385},
      {"signature over the manifest limit", "release-manifest.sig", "/s", 0, 16'385,
       "release package exceeds 16384 bytes", 16'385},
      {"the URL's name does not count", "vexil-host", "/release-manifest.json", 1 << 20, 16'385, "", 16'385},
      {"negative MaxBytes: the default limit", "vexil-host", "/vexil-host", -1, 20'000, "", 20'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(io_, Pki().main.server);
    Serve(server, std::string(c.body, 'x'));
    const std::string sub = Path(std::to_string(&c - cases));
    ASSERT_FALSE(platform::MakeDirs(sub, 0700));
    const std::string dest = platform::JoinPath({sub, c.file});
    HTTPDownloader downloader;
    downloader.MaxBytes = c.maxBytes;
    Error err = Download(downloader, server.URL("https", c.urlPath), dest);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_TRUE(Is(err, ErrPackageTooLarge));
    }
    EXPECT_EQ(fs::file_size(dest), c.left);  // a partly written file stays for the caller to remove
  }
}

TEST_F(DownloadTest, OnlyStatus200IsAccepted) {
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {204, "release server returned 204 No Content"},
      {206, "release server returned 206 Partial Content"},
      {404, "release server returned 404 Not Found"},
      {503, "release server returned 503 Service Unavailable"},
      {302, "release server returned 302 Found"},  // a redirect without a Location is an answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server(io_, Pki().main.server);
    server.on_http = [&](const ServerRequest&) {
      ServerReply reply;
      reply.status = c.status;
      if (c.status != 204) reply.body = "body of a refused answer";
      return reply;
    };
    const std::string dest = Path("vexil-host");
    Error err = Download(HTTPDownloader{}, server.URL("https", "/vexil-host"), dest);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(Is(err, ErrReleaseStatus));
    EXPECT_FALSE(platform::PathExists(dest));  // refused before the file is created
  }
}

// Answers /hop/<k> with a redirect to /hop/<k+1> until k reaches `hops`, then 200.
void ServeChain(TestServer& server, int hops) {
  server.on_http = [hops](const ServerRequest& r) {
    ServerReply reply;
    const int k = std::stoi(r.target.substr(std::string("/hop/").size()));
    if (k < hops) {
      reply.status = 302;
      reply.headers.Set("Location", "/hop/" + std::to_string(k + 1));
    } else {
      reply.body = "final";
    }
    return reply;
  };
}

TEST_F(DownloadTest, NineRedirectsAreFollowedTheTenthIsRefused) {
  {
    TestServer server(io_, Pki().main.server);
    ServeChain(server, 9);
    const std::string dest = Path("nine");
    Error err = Download(HTTPDownloader{}, server.URL("https", "/hop/0"), dest);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Content(dest), "final");
    EXPECT_EQ(server.Requests().size(), 10u);
  }
  {
    TestServer server(io_, Pki().main.server);
    ServeChain(server, 10);
    const std::string dest = Path("ten");
    Error err = Download(HTTPDownloader{}, server.URL("https", "/hop/0"), dest);
    EXPECT_TRUE(Is(err, ErrTooManyRedirects)) << err.Message();
    EXPECT_NE(err.Message().find("too many release redirects"), std::string::npos) << err.Message();
    EXPECT_EQ(server.Requests().size(), 10u);
    EXPECT_FALSE(platform::PathExists(dest));
  }
}

TEST_F(DownloadTest, RedirectTargetsMustBeCredentialFreeHTTPS) {
  struct Case {
    std::string name;
    std::string location;  // "PORT" is replaced by the server's port
    bool refused;
  };
  const Case cases[] = {
      {"https to http", "http://localhost:PORT/final", true},
      {"user information", "https://user@localhost:PORT/final", true},
      {"empty user information", "https://@localhost:PORT/final", true},
      {"a query and fragment are not examined", "https://localhost:PORT/final?t=1#top", false},
      {"upper-case scheme", "HTTPS://localhost:PORT/final", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(io_, Pki().main.server);
    std::string location = c.location;
    location.replace(location.find("PORT"), 4, std::to_string(server.Port()));
    server.on_http = [&](const ServerRequest& r) {
      ServerReply reply;
      if (r.target == "/start") {
        reply.status = 301;
        reply.headers.Set("Location", location);
      } else {
        reply.body = "final";
      }
      return reply;
    };
    const std::string dest = Path(std::to_string(&c - cases));
    Error err = Download(HTTPDownloader{}, server.URL("https", "/start"), dest);
    if (c.refused) {
      EXPECT_TRUE(Is(err, ErrRedirectNotHTTPS)) << err.Message();
      EXPECT_NE(err.Message().find("release redirect must use credential-free HTTPS"), std::string::npos);
      EXPECT_EQ(server.Requests().size(), 1u);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(Content(dest), "final");
    }
  }
}

TEST_F(DownloadTest, ConfiguredClientsCheckRunsAfterTheReleaseRulesOnACopy) {
  const Error refusedByClient = Error::New("client says no");
  std::vector<std::string> asked;
  net::HttpClient configured({.timeout = std::chrono::seconds(60)});
  configured.Options().check_redirect = [&](const std::string& target, int) -> Error {
    asked.push_back(target);
    return refusedByClient;
  };
  HTTPDownloader downloader;
  downloader.Client = configured;

  TestServer server(io_, Pki().main.server);
  std::string location;
  server.on_http = [&](const ServerRequest&) {
    ServerReply reply;
    reply.status = 302;
    reply.headers.Set("Location", location);
    return reply;
  };

  location = "http://localhost/plain";  // the release rule refuses first; the client is not asked
  Error err = Download(downloader, server.URL("https", "/a"), Path("a"));
  EXPECT_TRUE(Is(err, ErrRedirectNotHTTPS)) << err.Message();
  EXPECT_TRUE(asked.empty());

  location = server.URL("https", "/b");  // passes the release rule; the client's answer decides
  err = Download(downloader, server.URL("https", "/a"), Path("b"));
  EXPECT_TRUE(Is(err, refusedByClient)) << err.Message();
  EXPECT_EQ(asked, std::vector<std::string>{server.URL("https", "/b")});

  // The configured client itself is left as it was.
  EXPECT_EQ(downloader.Client->Options().redirects, net::RedirectPolicy::Never);
}

TEST_F(DownloadTest, URLMustBeCredentialFreeHTTPSBeforeAnyRequest) {
  TestServer server(io_, Pki().main.server);
  Serve(server, "release bytes");
  const std::string base = server.URL("https", "/vexil-host");
  const std::string hostPort = "localhost:" + std::to_string(server.Port());
  const std::string urls[] = {
      "http://" + hostPort + "/vexil-host",
      "https://user:secret@" + hostPort + "/vexil-host",
      "https://@" + hostPort + "/vexil-host",
      base + "?token=1",
      base + "#frag",
      "https:///vexil-host",
      "not a url",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const std::string dest = Path("vexil-host");
    Error err = Download(HTTPDownloader{}, url, dest);
    EXPECT_EQ(err.Message(), "release package URL must use HTTPS");
    EXPECT_TRUE(Is(err, ErrDownloadNotHTTPS));
    EXPECT_FALSE(platform::PathExists(dest));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DownloadTest, TransportErrorsComeBackUnchanged) {
  TestServer server(io_, Pki().main.server);
  Serve(server, "release bytes");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const std::string dest = Path("vexil-host");
  Error err = Download(HTTPDownloader{}, server.URL("https", "/vexil-host"), dest, ctx);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_FALSE(platform::PathExists(dest));
}

TEST(FileSHA256, StreamsTheContentIntoLowerCaseHex) {
  auto made = platform::MakeTempDir("vexil-sha-test-");
  ASSERT_TRUE(made.ok());
  const std::string dir = *made;
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read (64 KiB): the pieces add up to the whole.
      {std::string(200'000, 'a'), ""},
  };
  for (const Case& c : cases) {
    const std::string path = platform::JoinPath({dir, "f" + std::to_string(&c - cases)});
    auto f = platform::File::CreateExclusive(path, 0600);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->WriteAll(AsBytes(std::string_view(c.content))));
    ASSERT_FALSE(f->Close());
    Result<std::string> got = fileSHA256(dir + "/./f" + std::to_string(&c - cases));  // cleaned first
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want.empty() ? encoding::Hex(Sha256(c.content)) : c.want);
  }
  Result<std::string> missing = fileSHA256(platform::JoinPath({dir, "missing"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist));
  (void)platform::RemoveTree(dir);
}

TEST(CopySignatureFiles, DoesNothing) {
  EXPECT_FALSE(CopySignatureFiles("/nonexistent/a", "/nonexistent/b"));
}

}  // namespace
}  // namespace vexil::hostupdate
