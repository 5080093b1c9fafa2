#pragma once
// The one-operation sink for human-oriented events (stage or component, message, fields).
// The Rescue session's Reporter and the enrolled worker's JSON-lines sink implement it; the
// SSH server reports through it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::progress {

// Extra key/value pairs of an event. An absent map (std::nullopt) and an empty one differ
// for some sinks (the worker writes null for the first and {} for the second).
using Fields = std::map<std::string, std::string>;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Records one event; may be called from any thread.
  virtual void Event(std::string_view stage, std::string_view message,
                     const std::optional<Fields>& fields) = 0;
};

}  // namespace vexil::progress
