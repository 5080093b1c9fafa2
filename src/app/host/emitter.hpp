#pragma once
// JSON-lines output of the command-line entry: one document per line, whole under a mutex.
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "progress/event_sink.hpp"

namespace vexil::app {

class lockedEmitter {
 public:
  explicit lockedEmitter(std::FILE* out) : out_(out) {}

  // Writes `value` as one JSON document and a line feed. Callers may ignore the result.
  template <class T>
  Error emit(const T& value) {
    auto text = json::Encode(value);
    if (!text.ok()) return text.error();
    return writeLine(*text);
  }

 private:
  Error writeLine(const std::string& line);

  std::mutex mu_;
  std::FILE* out_;
};

// {"ok": false, "error": text, ...extra} as one object (keys written in byte order).
json::Value FailureLine(std::string_view error);

// Event sink of the enrolled worker: each event becomes {"fields", "message", "stage"}, with
// "fields" null when no map is given.
class jsonEvents final : public progress::EventSink {
 public:
  explicit jsonEvents(lockedEmitter* out) : out_(out) {}
  void Event(std::string_view stage, std::string_view message,
             const std::optional<progress::Fields>& fields) override;

 private:
  lockedEmitter* out_;
};

}  // namespace vexil::app
