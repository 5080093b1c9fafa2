#include "net/http.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "net/stream.hpp"
#include "net/tls_dial.hpp"

namespace vexil::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using detail::TlsStream;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr int kMaxRequests = 10;  // Go's default: "stopped after 10 redirects"


bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

// Go's url.Error operation: "Get", "Post", ...
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = LowerASCII(method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The URL as shown in errors: a password is replaced by "***", as Go does.
std::string ShownURL(urls::url_view url) {
  if (!url.has_password()) return std::string(url.buffer());
  urls::url copy(url);
  copy.set_password("***");
  return std::string(copy.buffer());
}

Error URLError(std::string_view op, const std::string& url, const Error& cause) {
  return Errorf("%s %q: %w", op, url, cause);
}

Error TimeoutError(bool reading_body) {
  return Error::Wrap(ErrDeadlineExceeded.Message() + (reading_body
                                                          ? " (Client.Timeout or context cancellation while reading body)"
                                                          : " (Client.Timeout exceeded while awaiting headers)"),
                     {ErrDeadlineExceeded});
}

// The error to report for a failed step: the caller's context first, then our own time-out.
Error Failure(const Context& ctx, const Context& request_ctx, const Error& cause, bool reading_body) {
  if (ctx.Done()) return ctx.Err();
  if (request_ctx.Done()) return TimeoutError(reading_body);
  return cause;
}

// Sensitive headers survive a redirect only to the same host or one of its subdomains.
bool KeepSensitiveHeaders(std::string_view initial_host, std::string_view new_host) {
  std::string a = LowerASCII(initial_host), b = LowerASCII(new_host);
  if (a == b) return true;
  return b.size() > a.size() && b.compare(b.size() - a.size(), a.size(), a) == 0 && b[b.size() - a.size() - 1] == '.';
}

// One connection: request out, response header in, then the body.
struct Exchange {
  explicit Exchange(asio::any_io_executor ex, asio::ssl::context& tls) : resolver(ex), stream(ex, tls) {}
  asio::ip::tcp::resolver resolver;
  TlsStream stream;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;

  void Abort() {
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }
};

asio::awaitable<Error> SendAndReadHeader(Exchange& x, const detail::Target& target, const std::string& method,
                                         const Headers& headers, const std::string& body) {
  if (Error err = co_await detail::ConnectTls(x.stream, x.resolver, target)) co_return err;

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(target.target);
  req.set(http::field::host, target.host_header);
  for (const auto& [name, value] : headers.Fields()) {
    if (EqualFoldASCII(name, "Host") || EqualFoldASCII(name, "Content-Length") ||
        EqualFoldASCII(name, "Transfer-Encoding")) {
      continue;
    }
    req.insert(name, value);
  }
  req.body() = body;
  req.prepare_payload();
  // The header first, then the body as one buffer of its own: the TLS stream copies a sequence of
  // small buffers into a buffer of its own before it writes them (which nobody could wipe), but
  // passes a single buffer through.
  http::request_serializer<http::string_body> serializer(req);
  serializer.split(true);
  auto [wec, written] = co_await http::async_write_header(x.stream, serializer, kTok);
  (void)written;
  if (!wec && !req.body().empty()) {
    auto [bec, sent] = co_await asio::async_write(x.stream, asio::buffer(req.body()), kTok);
    (void)sent;
    wec = bec;
  }
  SecureWipe(req.body());
  if (wec) co_return Error::New(detail::ErrorText(wec));

  // Informational answers (100 Continue, 103 Early Hints) precede the real one.
  for (int i = 0; i < 8; ++i) {
    x.parser.emplace();
    x.parser->body_limit(boost::none);  // the body cap is applied while reading
    x.parser->header_limit(kHeaderLimit);
    if (method == "HEAD") x.parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(x.stream, x.buffer, *x.parser, kTok);
    (void)n;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        co_return Error::New("EOF");
      }
      co_return Error::New(detail::ErrorText(ec));
    }
    const int status = x.parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) co_return Error{};
  }
  co_return Errorf("too many informational responses");
}

// Reads the body: at most max bytes are kept (or given to the sink); more sets truncated.
// A failure of the caller's sink sets sink_failed and is returned as it is.
asio::awaitable<Error> ReadBody(Exchange& x, const Request& request, Response& response, bool& sink_failed) {
  std::vector<char> chunk(kChunk);
  std::size_t kept = 0;
  while (!x.parser->is_done()) {
    x.parser->get().body().data = chunk.data();
    x.parser->get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(x.stream, x.buffer, *x.parser, kTok);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = chunk.size() - x.parser->get().body().size;
    if (ec && got == 0) {
      if (ec == http::error::partial_message || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated) {
        co_return ErrUnexpectedEOF;
      }
      co_return Error::New(detail::ErrorText(ec));
    }
    const std::size_t room = request.max_body - kept;
    const std::size_t take = std::min(got, room);
    if (take > 0) {
      std::span<const std::uint8_t> part(reinterpret_cast<const std::uint8_t*>(chunk.data()), take);
      if (request.body_sink) {
        if (Error err = request.body_sink(part)) {
          sink_failed = true;
          co_return err;
        }
      } else {
        response.body.append(chunk.data(), take);
      }
      kept += take;
    }
    if (got > room) {
      response.truncated = true;
      co_return Error{};
    }
    if (ec) {
      if (ec == http::error::partial_message || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated) {
        co_return ErrUnexpectedEOF;
      }
      co_return Error::New(detail::ErrorText(ec));
    }
  }
  co_return Error{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared connect step (also used by the WebSocket client).

namespace detail {

Result<Target> TargetFromURL(urls::url_view url, std::string_view default_port) {
  Target t;
  switch (url.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
    case urls::host_type::name:
      t.host = url.host_address();
      break;
    default:
      return Errorf("unsupported host in URL");
  }
  if (t.host.empty()) return Errorf("http: no Host in request URL");
  t.host_header = std::string(url.encoded_host());
  if (url.has_port() && !url.port().empty()) {
    const std::string_view port = url.port();
    if (url.port_number() == 0 || port.size() > 5) return Errorf("invalid port %q", std::string(":") + std::string(port));
    t.port = std::to_string(url.port_number());
    t.host_header += ":" + std::string(port);
  } else {
    t.port = std::string(default_port);
  }
  t.target = std::string(url.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (url.has_query()) t.target += "?" + std::string(url.encoded_query());
  return t;
}

asio::awaitable<Error> ConnectTls(TlsStream& stream, asio::ip::tcp::resolver& resolver, const Target& target) {
  auto [rec, results] = co_await resolver.async_resolve(target.host, target.port,
                                                        asio::ip::tcp::resolver::numeric_service, kTok);
  if (rec) co_return Errorf("dial tcp: lookup %s: %s", target.host, ErrorText(rec));
  auto [cec, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(results, kTok);
  (void)endpoint;
  if (cec) co_return Errorf("dial tcp %s: connect: %s", JoinHostPort(target.host, target.port), ErrorText(cec));
  beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), cec);
  if (Error err = ConfigureClientConnection(stream.native_handle(), target.host)) co_return err;
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTok);
  if (hec) co_return Error::New(DescribeHandshakeFailure(stream.native_handle(), ErrorText(hec)));
  co_return Error{};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

Error ValidateHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.Fields()) {
    if (!IsToken(name)) return Errorf("net/http: invalid header field name %q", name);
    for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') return Errorf("net/http: invalid header field value for %q", name);
    }
  }
  return {};
}

std::string Response::Status() const {
  std::string out = std::to_string(status_code);
  if (!reason.empty()) out += " " + reason;
  return out;
}

asio::awaitable<Result<Response>> HttpClient::Do(Context ctx, Request request) const {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  const std::string op = OpName(request.method);

  auto parsed = urls::parse_uri(request.url);
  if (!parsed) co_return Errorf("parse %q: %s", request.url, parsed.error().message());
  urls::url current(*parsed);
  current.remove_fragment();
  if (!IsToken(request.method)) co_return Errorf("net/http: invalid method %q", request.method);
  if (Error err = ValidateHeaders(request.headers)) co_return err;
  if (ctx.Done()) co_return URLError(op, ShownURL(current), ctx.Err());

  TlsContextPtr tls = options_.tls;
  if (!tls) {
    Result<TlsContextPtr> def = DefaultClientTlsContext();
    if (!def) co_return URLError(op, ShownURL(current), def.error());
    tls = *def;
  }

  Context request_ctx = ctx;
  CancelFunc cancel_timeout;
  if (options_.timeout > std::chrono::steady_clock::duration::zero()) {
    std::tie(request_ctx, cancel_timeout) = WithTimeout(ctx, executor, options_.timeout);
  }
  struct Release {
    CancelFunc& fn;
    ~Release() {
      if (fn) fn();
    }
  } release{cancel_timeout};

  std::string method = request.method;
  std::string body = request.body;
  // Bodies carry codes and credentials (an enrollment code, a bootstrap code): every copy of the
  // body made for this request is wiped when it ends.
  struct WipeBodies {
    std::string& given;
    std::string& sent;
    ~WipeBodies() {
      SecureWipe(given);
      SecureWipe(sent);
    }
  } wipe_bodies{request.body, body};
  Headers headers = request.headers;
  const std::string initial_host(current.host_address());
  int requests = 0;

  for (;;) {
    const std::string shown = ShownURL(current);
    if (current.scheme_id() != urls::scheme::https) {
      co_return URLError(op, shown, Errorf("unsupported protocol scheme %q", std::string(current.scheme())));
    }
    Result<detail::Target> target = detail::TargetFromURL(current, "443");
    if (!target) co_return URLError(op, shown, target.error());
    ++requests;

    Exchange x(executor, *tls);
    detail::Watchdog watchdog(request_ctx, executor, [&x] { x.Abort(); });
    if (Error err = co_await SendAndReadHeader(x, *target, method, headers, body)) {
      co_return URLError(op, shown, Failure(ctx, request_ctx, err, false));
    }

    Response response;
    const auto& msg = x.parser->get();
    response.status_code = msg.result_int();
    response.reason = std::string(msg.reason());
    for (const auto& field : msg) response.headers.Add(field.name_string(), field.value());
    response.url = shown;

    const int status = response.status_code;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string location = response.headers.Get("Location");
    if (options_.redirects == RedirectPolicy::FollowHttps && redirect && !location.empty()) {
      urls::url next;
      boost::system::error_code perr;
      if (auto ref = urls::parse_uri_reference(location); !ref) {
        perr = ref.error();
      } else if (auto resolved = urls::resolve(current, *ref, next); !resolved) {
        perr = resolved.error();
      }
      if (perr) {
        co_return URLError(op, shown, Errorf("failed to parse Location header %q: %s", location, perr.message()));
      }
      next.remove_fragment();
      const std::string next_text(next.buffer());
      if (options_.check_redirect) {
        if (Error err = options_.check_redirect(next_text, requests)) co_return URLError(op, shown, err);
      }
      if (next.scheme_id() != urls::scheme::https) {
        co_return URLError(op, shown, Errorf("%w %q", ErrInsecureRedirect, ShownURL(next)));
      }
      if (requests >= kMaxRequests) co_return URLError(op, shown, Errorf("stopped after 10 redirects"));

      if (status == 301 || status == 302 || status == 303) {
        // As Go's net/http: only GET and HEAD keep their method; the body is not sent again.
        if (method != "GET" && method != "HEAD") method = "GET";
        SecureWipe(body);
        headers.Del("Content-Type");
      }
      if (!KeepSensitiveHeaders(initial_host, next.host_address())) {
        for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"}) {
          headers.Del(name);
        }
      }
      current = std::move(next);
      continue;
    }

    if (request.on_header) {
      if (Error err = request.on_header(response)) co_return err;
    }
    bool sink_failed = false;
    if (Error err = co_await ReadBody(x, request, response, sink_failed)) {
      if (sink_failed) co_return err;
      Error failure = URLError(op, shown, Failure(ctx, request_ctx, err, true));
      if (!request.body_error_in_response) co_return failure;
      response.body_error = std::move(failure);
    }
    co_return response;
  }
}

}  // namespace vexil::net
