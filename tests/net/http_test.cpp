#include "net/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "test_server.hpp"

namespace vexil::net {
namespace {

namespace asio = boost::asio;
using testing::Pki;
using testing::RunCoroutine;
using testing::ServerReply;
using testing::ServerRequest;
using testing::SilentServer;
using testing::TestServer;
using ::testing::HasSubstr;

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override { Pki(); }

  Result<Response> Fetch(const HttpClient& client, Request request, Context ctx = Context::Background()) {
    Result<Response> result = Errorf("not run");
    bool finished = RunCoroutine(io_, [&]() -> asio::awaitable<void> { result = co_await client.Do(ctx, request); });
    EXPECT_TRUE(finished) << "request hung";
    return result;
  }

  asio::io_context io_;
};

TEST_F(HttpsTest, SendsRequestAndReadsResponse) {
  TestServer server(io_, Pki().main.server);
  server.on_http = [](const ServerRequest&) {
    ServerReply reply;
    reply.headers.Set("X-Answer", "yes");
    reply.body = R"({"capsule":"abc"})";
    return reply;
  };
  Request req;
  req.method = "POST";
  req.url = server.URL("https", "/api/v1/rescue-bootstraps/redeem?x=1#frag");
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "Vexil-Rescue-Host");
  req.body = R"({"code":"c","platform":"win-x64"})";

  Result<Response> res = Fetch(HttpClient{}, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(res->Status(), "200 OK");
  EXPECT_EQ(res->headers.Get("x-answer"), "yes");
  EXPECT_EQ(res->body, R"({"capsule":"abc"})");
  EXPECT_FALSE(res->truncated);

  ASSERT_EQ(server.Requests().size(), 1u);
  const ServerRequest& got = server.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/v1/rescue-bootstraps/redeem?x=1");
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.headers.Get("User-Agent"), "Vexil-Rescue-Host");
  EXPECT_EQ(got.headers.Get("Host"), "localhost:" + std::to_string(server.Port()));
  EXPECT_EQ(got.body, R"({"code":"c","platform":"win-x64"})");
}

TEST_F(HttpsTest, RedirectIsReturnedWhenNotFollowing) {
  TestServer server(io_, Pki().main.server);
  server.on_http = [](const ServerRequest&) {
    ServerReply reply;
    reply.status = 302;
    reply.headers.Set("Location", "/elsewhere");
    reply.body = "moved";
    return reply;
  };
  Request req{.method = "POST", .url = server.URL("https", "/start"), .body = "payload"};
  Result<Response> res = Fetch(HttpClient{}, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status_code, 302);
  EXPECT_EQ(res->headers.Get("Location"), "/elsewhere");
  EXPECT_EQ(res->body, "moved");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpsTest, FollowHttpsAppliesMethodAndBodyRules) {
  struct Case {
    int status;
    std::string expect_method;
    std::string expect_body;
    bool expect_content_type;
  };
  const Case cases[] = {
      {301, "GET", "", false}, {302, "GET", "", false}, {303, "GET", "", false},
      {307, "POST", "payload", true}, {308, "POST", "payload", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server(io_, Pki().main.server);
    server.on_http = [&](const ServerRequest& r) {
      ServerReply reply;
      if (r.target == "/start") {
        reply.status = c.status;
        reply.headers.Set("Location", "final?step=2");
      } else {
        reply.body = r.method + " " + r.body;
      }
      return reply;
    };
    Request req{.method = "POST", .url = server.URL("https", "/start"), .body = "payload"};
    req.headers.Set("Content-Type", "text/plain");
    req.headers.Set("Authorization", "Bearer same-host");
    Result<Response> res = Fetch(HttpClient({.redirects = RedirectPolicy::FollowHttps}), req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->body, c.expect_method + " " + c.expect_body);
    EXPECT_EQ(res->url, server.URL("https", "/final?step=2"));
    ASSERT_EQ(server.Requests().size(), 2u);
    const ServerRequest& second = server.Requests()[1];
    EXPECT_EQ(second.target, "/final?step=2");
    EXPECT_EQ(second.headers.Has("Content-Type"), c.expect_content_type);
    EXPECT_EQ(second.headers.Get("Authorization"), "Bearer same-host");
  }
}

TEST_F(HttpsTest, FollowHttpsRefusesPlainHttpTarget) {
  TestServer server(io_, Pki().main.server);
  server.on_http = [&](const ServerRequest&) {
    ServerReply reply;
    reply.status = 302;
    reply.headers.Set("Location", server.URL("http", "/plain"));
    return reply;
  };
  Result<Response> res =
      Fetch(HttpClient({.redirects = RedirectPolicy::FollowHttps}), Request{.url = server.URL("https", "/start")});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrInsecureRedirect)) << res.error().Message();
  EXPECT_THAT(res.error().Message(), HasSubstr("Get \"" + server.URL("https", "/start") + "\": "));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpsTest, RedirectChainsAreBounded) {
  const Error stop = NewSentinel("too many release redirects");
  struct Case {
    const char* name;
    HttpClientOptions options;
    std::size_t expect_requests;
    std::string expect_text;
  };
  std::vector<std::string> seen_targets;
  std::vector<int> seen_counts;
  HttpClientOptions custom{.redirects = RedirectPolicy::FollowHttps};
  custom.check_redirect = [&](const std::string& target, int requests) -> Error {
    seen_targets.push_back(target);
    seen_counts.push_back(requests);
    if (requests >= 3) return stop;
    return {};
  };
  Case cases[] = {
      {"default limit", {.redirects = RedirectPolicy::FollowHttps}, 10, "stopped after 10 redirects"},
      {"caller's check", custom, 3, "too many release redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(io_, Pki().main.server);
    int hop = 0;
    server.on_http = [&](const ServerRequest&) {
      ServerReply reply;
      reply.status = 307;
      reply.headers.Set("Location", "/hop/" + std::to_string(++hop));
      return reply;
    };
    Result<Response> res = Fetch(HttpClient(c.options), Request{.url = server.URL("https", "/hop/0")});
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().Message(), HasSubstr(c.expect_text));
    EXPECT_EQ(server.Requests().size(), c.expect_requests);
  }
  ASSERT_EQ(seen_counts, (std::vector<int>{1, 2, 3}));
  EXPECT_THAT(seen_targets[0], HasSubstr("https://localhost:"));
  EXPECT_THAT(seen_targets[0], ::testing::EndsWith("/hop/1"));
}

TEST_F(HttpsTest, RedirectToAnotherHostDropsCredentials) {
  TestServer server(io_, Pki().main.server);
  server.on_http = [&](const ServerRequest& r) {
    ServerReply reply;
    if (r.target == "/start") {
      reply.status = 307;
      reply.headers.Set("Location", server.URL("https", "/final", "127.0.0.1"));
    }
    return reply;
  };
  Request req{.url = server.URL("https", "/start")};
  req.headers.Set("Authorization", "Bearer secret");
  req.headers.Set("X-Other", "kept");
  Result<Response> res = Fetch(HttpClient({.redirects = RedirectPolicy::FollowHttps}), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_FALSE(server.Requests()[1].headers.Has("Authorization"));
  EXPECT_EQ(server.Requests()[1].headers.Get("X-Other"), "kept");
}

TEST_F(HttpsTest, BodyCapKeepsAtMostMaxBytes) {
  struct Case {
    std::size_t size;
    bool chunked;
    std::size_t expect_kept;
    bool expect_truncated;
  };
  const Case cases[] = {
      {16383, false, 16383, false}, {16384, false, 16384, false}, {16385, false, 16384, true},
      {16384, true, 16384, false},  {100000, true, 16384, true},  {100000, false, 16384, true},
      {0, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    TestServer server(io_, Pki().main.server);
    std::string body(c.size, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    server.on_http = [&](const ServerRequest&) {
      ServerReply reply;
      reply.body = body;
      reply.chunked = c.chunked;
      return reply;
    };
    Result<Response> res = Fetch(HttpClient{}, Request{.url = server.URL("https", "/big"), .max_body = 16384});
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->body, body.substr(0, c.expect_kept));
    EXPECT_EQ(res->truncated, c.expect_truncated);
  }
}

TEST_F(HttpsTest, BodySinkReceivesTheBodyInsteadOfResponse) {
  TestServer server(io_, Pki().main.server);
  const std::string body(300000, 'q');
  server.on_http = [&](const ServerRequest&) { return ServerReply{.body = body}; };
  std::string sunk;
  Request req{.url = server.URL("https", "/pkg"), .max_body = body.size() + 1};
  req.body_sink = [&](std::span<const std::uint8_t> part) -> Error {
    sunk.append(reinterpret_cast<const char*>(part.data()), part.size());
    return {};
  };
  Result<Response> res = Fetch(HttpClient{}, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(sunk, body);
  EXPECT_TRUE(res->body.empty());
  EXPECT_FALSE(res->truncated);

  // A failing sink ends the request with its own error.
  const Error disk_full = NewSentinel("disk full");
  req.body_sink = [&](std::span<const std::uint8_t>) -> Error { return disk_full; };
  Result<Response> failed = Fetch(HttpClient{}, req);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(SameError(failed.error(), disk_full));
}

TEST_F(HttpsTest, OverallTimeoutEndsAStalledRequest) {
  SilentServer silent(io_);  // accepts TCP, never starts TLS
  TestServer hanging(io_, Pki().main.server);
  hanging.on_http = [](const ServerRequest&) { return ServerReply{.hang = true}; };
  const std::string urls[] = {"https://127.0.0.1:" + std::to_string(silent.Port()) + "/x",
                              hanging.URL("https", "/x")};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Result<Response> res = Fetch(HttpClient({.timeout = std::chrono::milliseconds(300)}), Request{.url = url});
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded)) << res.error().Message();
    EXPECT_EQ(res.error().Message(), "Get \"" + url +
                                         "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
}

TEST_F(HttpsTest, CancellingTheContextEndsTheRequest) {
  TestServer server(io_, Pki().main.server);
  auto [ctx, cancel] = WithCancel(Context::Background());
  server.on_http = [cancel = cancel](const ServerRequest&) {
    cancel();  // the request has arrived; the client is now waiting for the answer
    return ServerReply{.hang = true};
  };
  const std::string url = server.URL("https", "/wait");
  Result<Response> res = Fetch(HttpClient({.timeout = std::chrono::seconds(30)}), Request{.url = url}, ctx);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrCanceled)) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "Get \"" + url + "\": context canceled");
}

TEST_F(HttpsTest, CertificateAndHostChecks) {
  struct Case {
    const char* name;
    const DevCertificate* cert;
    std::string listen;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"trusted, DNS name", &Pki().main.server, "127.0.0.1", "localhost", true},
      {"trusted, IPv4 literal in certificate", &Pki().main.server, "127.0.0.1", "127.0.0.1", true},
      {"trusted, IPv6 literal in certificate", &Pki().main.server, "::1", "::1", true},
      {"untrusted CA", &Pki().other_server, "127.0.0.1", "localhost", false},
      {"name not in certificate", &Pki().wrong_name, "127.0.0.1", "localhost", false},
      {"address not in certificate", &Pki().names_only, "127.0.0.1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(io_, *c.cert, c.listen);
    if (!server.Listening()) {
      std::cout << "skipping " << c.name << ": cannot listen on " << c.listen << "\n";
      continue;
    }
    server.on_http = [](const ServerRequest&) { return ServerReply{.body = "ok"}; };
    Result<Response> res = Fetch(HttpClient{}, Request{.url = server.URL("https", "/", c.host)});
    if (c.ok) {
      ASSERT_TRUE(res.ok()) << res.error().Message();
      EXPECT_EQ(res->body, "ok");
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_THAT(res.error().Message(), HasSubstr("tls: failed to verify certificate: x509: "));
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

TEST_F(HttpsTest, RefusesBadInputBeforeConnecting) {
  struct Case {
    Request request;
    std::string expect;
  };
  Request bad_header{.url = "https://127.0.0.1:1/"};
  bad_header.headers.Set("X-Injected", "a\r\nEvil: 1");
  const Case cases[] = {
      {Request{.url = "http://127.0.0.1:1/"}, "Get \"http://127.0.0.1:1/\": unsupported protocol scheme \"http\""},
      {Request{.method = "PO ST", .url = "https://127.0.0.1:1/"}, "net/http: invalid method \"PO ST\""},
      {bad_header, "net/http: invalid header field value for \"X-Injected\""},
      {Request{.url = "https://:443/"}, "Get \"https://:443/\": http: no Host in request URL"},
  };
  for (const Case& c : cases) {
    Result<Response> res = Fetch(HttpClient{}, c.request);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), c.expect);
  }
}

TEST_F(HttpsTest, ConnectionRefusedReadsLikeGo) {
  std::uint16_t port = 0;
  {
    asio::ip::tcp::acceptor probe(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  Result<Response> res = Fetch(HttpClient{}, Request{.url = url});
  if (res.ok()) GTEST_SKIP() << "port was reused";
  EXPECT_EQ(res.error().Message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

}  // namespace
}  // namespace vexil::net
