#include "tools/devbridge/routes.hpp"

#include "base/json.hpp"

namespace vexil::devbridge {

HttpAnswer HttpAnswer::Json(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.headers.Set("Content-Type", "application/json");
  a.body = std::move(body);
  if (a.body.empty() || a.body.back() != '\n') a.body += "\n";
  return a;
}

HttpAnswer HttpAnswer::Failure(int status, std::string_view message) {
  json::Value v = json::Value::Object{};
  v["error"] = std::string(message);
  Result<std::string> text = json::Encode(v);
  return Json(status, text ? *text : std::string("{}"));
}

HttpAnswer Routes::Serve(const HttpRequest& request) const {
  if (auto it = http_.find({request.method, request.path}); it != http_.end()) return it->second(request);
  for (const auto& [key, handler] : http_) {
    if (key.second == request.path) {
      HttpAnswer a = HttpAnswer::Failure(405, "method not allowed");
      return a;
    }
  }
  if (ws_.contains(request.path)) return HttpAnswer::Failure(426, "this endpoint is a WebSocket");
  bool other_method = false;
  for (const auto& [key, handler] : prefixes_) {
    if (!request.path.starts_with(key.second)) continue;
    if (key.first == request.method) return handler(request);
    other_method = true;
  }
  if (other_method) return HttpAnswer::Failure(405, "method not allowed");
  return HttpAnswer::Failure(404, "not found");
}

WsDecision Routes::Upgrade(const HttpRequest& request) const {
  if (auto it = ws_.find(request.path); it != ws_.end()) return it->second(request);
  WsDecision d;
  d.refuse = HttpAnswer::Failure(404, "not found");
  return d;
}

}  // namespace vexil::devbridge
