#pragma once
// The development Bridge's request model, free of the HTTP library: handlers see a plain
// request and return a plain answer; WebSocket handlers get a connection object. The server
// (server.cpp) does the wire work. New endpoints are added by registering routes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace vexil::devbridge {

struct HttpRequest {
  std::string method;
  std::string path;   // decoded target path, without the query
  std::string query;  // raw query text, without "?"
  net::Headers headers;
  std::string body;
  std::string origin;  // the Bridge URL of the public origin it came in on (empty on the admin port)
};

struct HttpAnswer {
  int status = 200;
  net::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering

  // A JSON answer ("Content-Type: application/json").
  static HttpAnswer Json(int status, std::string body);
  // {"error": message} with the status.
  static HttpAnswer Failure(int status, std::string_view message);
};

// One accepted WebSocket on the server side.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // One whole message. A close from the peer gives an error that Is net::ErrPeerClosed, with
  // PeerClose() set.
  virtual boost::asio::awaitable<Result<net::Message>> Read() = 0;
  // Sends one message; writers may overlap, messages go out whole and in call order.
  virtual boost::asio::awaitable<Error> Write(net::MessageType type, std::string data) = 0;
  // The closing handshake (bounded). Idempotent.
  virtual boost::asio::awaitable<void> Close(std::uint16_t code, std::string reason) = 0;
  // Drops the connection at once.
  virtual void Abort() = 0;
  virtual std::optional<net::CloseStatus> PeerClose() const = 0;
};

// The value as a JSON answer (500 when it cannot be encoded).
template <class T>
HttpAnswer JsonAnswer(int status, const T& value) {
  Result<std::string> text = json::Encode(value);
  if (!text) return HttpAnswer::Failure(500, text.error().Message());
  return HttpAnswer::Json(status, std::move(*text));
}

// Decodes a JSON request body; the 400 answer when it is not what T takes.
template <class T>
std::optional<HttpAnswer> DecodeBody(const HttpRequest& request, T& out) {
  if (Error err = json::Decode(request.body, out)) return HttpAnswer::Failure(400, "invalid JSON body: " + err.Message());
  return std::nullopt;
}

using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

// The decision on a WebSocket upgrade: a refusal answered in HTTP, or the task that runs the
// accepted connection.
struct WsDecision {
  std::optional<HttpAnswer> refuse;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<WsConn>)> run;
};
using WsHandler = std::function<WsDecision(const HttpRequest&)>;

class Routes {
 public:
  void Http(std::string method, std::string path, HttpHandler handler) {
    http_[{std::move(method), std::move(path)}] = std::move(handler);
  }
  // Every path under prefix (which ends in "/") that has no route of its own.
  void HttpPrefix(std::string method, std::string prefix, HttpHandler handler) {
    prefixes_[{std::move(method), std::move(prefix)}] = std::move(handler);
  }
  void WebSocket(std::string path, WsHandler handler) { ws_[std::move(path)] = std::move(handler); }

  // The answer for a plain request: the route's, or 404 / 405.
  HttpAnswer Serve(const HttpRequest& request) const;
  // The decision for an upgrade request: the route's, or a 404 refusal.
  WsDecision Upgrade(const HttpRequest& request) const;

 private:
  std::map<std::pair<std::string, std::string>, HttpHandler> http_;
  std::map<std::pair<std::string, std::string>, HttpHandler> prefixes_;
  std::map<std::string, WsHandler> ws_;
};

}  // namespace vexil::devbridge
