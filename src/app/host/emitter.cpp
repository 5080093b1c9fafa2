#include "app/host/emitter.hpp"

namespace vexil::app {

Error lockedEmitter::writeLine(const std::string& line) {
  std::lock_guard lock(mu_);
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fputc('\n', out_) == EOF ||
      std::fflush(out_) != 0) {
    return Errorf("write JSON line");
  }
  return {};
}

json::Value FailureLine(std::string_view error) {
  json::Value line;
  line["ok"] = false;
  line["error"] = error;
  return line;
}

void jsonEvents::Event(std::string_view stage, std::string_view message,
                       const std::optional<progress::Fields>& fields) {
  json::Value event;
  event["stage"] = stage;
  event["message"] = message;
  json::Value& f = event["fields"];
  if (fields) {
    json::Value::Object object;
    for (const auto& [k, v] : *fields) object.emplace(k, json::Value(v));
    f = json::Value(std::move(object));
  }
  (void)out_->emit(event);
}

}  // namespace vexil::app
