#pragma once
// HTTPS client: one connection per request, an overall time-out, a cap on the body that is kept,
// and a redirect policy that by default hands 3xx answers back to the caller.
//
//   net::HttpClient client({.timeout = std::chrono::seconds(15)});   // never follows redirects
//   net::Request req{.method = "POST", .url = url, .body = json, .max_body = 16384};
//   req.headers.Set("Content-Type", "application/json");
//   Result<net::Response> res = co_await client.Do(ctx, req);
//   if (res && res->status_code == 200 && !res->truncated) ... res->body ...
//
// Transport failures read like Go's net/http: `Post "https://bridge/x": <cause>`; a time-out of the
// client wraps ErrDeadlineExceeded ("... context deadline exceeded (Client.Timeout exceeded while
// awaiting headers)"), the end of the caller's context gives its error (ErrCanceled, ...).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/tls.hpp"

namespace vexil::net {

// Header fields in order; names compare without regard to letter case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  // The first value of name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Checks header names (tokens) and values (no CR, LF or NUL) before they go on the wire.
Error ValidateHeaders(const Headers& headers);

inline constexpr std::size_t kDefaultMaxBody = 1 << 20;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;  // https only
  Headers headers;
  std::string body;  // the client's copies of it are wiped when the request ends
  // At most this many body bytes are kept (or passed to body_sink); a longer body sets
  // Response::truncated and the rest is not read.
  std::size_t max_body = kDefaultMaxBody;
  // When set, body bytes go here as they arrive instead of into Response::body. An error from
  // the sink ends the request with that error.
  std::function<Error(std::span<const std::uint8_t>)> body_sink;
  // When set, a failure while reading the body (the header has arrived) does not fail the
  // request: the response comes back with the body read so far and the failure, wrapped as any
  // transport failure, in Response::body_error (as Go's client leaves it to the body's reader).
  bool body_error_in_response = false;
  // When set, called with the final response (status, reason, header; no body yet) before its
  // body is read, so that a caller can refuse it or prepare for the body (open the file the
  // body_sink writes). An error ends the request and is returned as it is.
  std::function<Error(const Response&)> on_header;
};

struct Response {
  int status_code = 0;
  std::string reason;  // as sent by the server
  Headers headers;
  std::string body;
  bool truncated = false;  // the body went on past max_body
  std::string url;         // the URL that gave this response (after redirects)
  Error body_error;        // with Request::body_error_in_response: what cut the body short

  // "404 Not Found", as Go's Response.Status.
  std::string Status() const;
};

// FollowHttps met a redirect to a URL that is not https.
inline const Error ErrInsecureRedirect = NewSentinel("refusing redirect to a non-HTTPS URL");

enum class RedirectPolicy {
  Never,        // a 3xx answer is returned as the response, Location visible
  // Follow redirects to https targets, at most 10 requests in a chain (then "stopped after 10
  // redirects"), method and body as Go's net/http: 301/302/303 turn other methods into GET and
  // drop the body; 307/308 repeat method and body. Credentials are dropped when the host changes.
  FollowHttps,
};

struct HttpClientOptions {
  // Whole request: resolve, connect, TLS, write, read of the header and body. Zero: none.
  std::chrono::steady_clock::duration timeout{};
  RedirectPolicy redirects = RedirectPolicy::Never;
  // With FollowHttps: asked before each redirect is followed, with the absolute target URL and
  // the number of requests made so far in this chain. An error stops the chain and is returned
  // wrapped (`Get "<url>": <error>`), reachable with Is. Runs before the built-in checks.
  std::function<Error(const std::string& target, int requests)> check_redirect;
  // Null: the process-wide default client context.
  TlsContextPtr tls;
};

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  const HttpClientOptions& Options() const { return options_; }
  HttpClientOptions& Options() { return options_; }

  // Sends the request and reads the response with its (capped) body; the connection is closed
  // before this returns.
  boost::asio::awaitable<Result<Response>> Do(Context ctx, Request request) const;

 private:
  HttpClientOptions options_;
};

}  // namespace vexil::net
