#include "tools/devbridge/admin_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vexil::devbridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMaxAnswer = 16 * 1024 * 1024;

asio::awaitable<Result<AdminResponse>> call(std::uint16_t port, std::string method, std::string path,
                                            std::string body, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(timeout);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto [cec] = co_await stream.async_connect(endpoint, kTok);
  if (cec) co_return Errorf("admin interface at 127.0.0.1:%d: %s", static_cast<int>(port), cec.message());

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(path);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::user_agent, "vexil-devbridge-admin");
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.keep_alive(false);
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, kTok);
  (void)wn;
  if (wec) co_return Errorf("admin request %s %s: %s", method, path, wec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswer);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTok);
  (void)rn;
  if (rec) co_return Errorf("admin request %s %s: %s", method, path, rec.message());
  AdminResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = std::move(parser.get().body());
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  co_return out;
}

}  // namespace

Result<AdminResponse> AdminCall(std::uint16_t port, std::string_view method, std::string_view path,
                                std::string_view body, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  std::optional<Result<AdminResponse>> result;
  auto run = [&]() -> asio::awaitable<void> {
    result.emplace(co_await call(port, std::string(method), std::string(path), std::string(body), timeout));
  };
  asio::co_spawn(ioc, run(), [](std::exception_ptr) {});
  ioc.run();
  if (!result) return Errorf("admin request did not complete");
  return std::move(*result);
}

}  // namespace vexil::devbridge
