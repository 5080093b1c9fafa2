#pragma once
// Progress of an attended Rescue session: one line per event on the console and one JSON
// record per event in the session's JSON-lines log, every text scrubbed by the Redactor.
//
//   auto redactor = std::make_shared<progress::Redactor>();
//   progress::Reporter reporter(progress::StdoutWriter(), redactor);
//   reporter.AttachJSONL(progress::FileWriter(jsonl_file));
//   reporter.Event("relay", "connected", progress::Fields{{"addr", addr}});
//   reporter.DetachJSONL();  // then close jsonl_file
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "progress/event_sink.hpp"
#include "progress/redactor.hpp"

namespace vexil::progress {

// Receives whole lines, line feed included (one call per line). Write errors are the
// writer's own business; the reporter ignores them.
using Writer = std::function<void(std::string_view)>;
// Writes to standard output and flushes.
Writer StdoutWriter();
// Writes to an open stdio file and flushes; the caller keeps ownership of the file.
Writer FileWriter(std::FILE* file);

using Clock = std::function<Time()>;

// One record of the JSON-lines log.
struct Event {
  Time ts;
  std::int64_t elapsed_ms = 0;
  std::string stage;
  std::string message;
  Fields fields;  // omitted when empty
};

class Reporter final : public EventSink {
 public:
  // console may be empty (no console output). A null redactor gets a fresh one. The clock
  // defaults to Time::Now.
  explicit Reporter(Writer console, std::shared_ptr<Redactor> redactor = nullptr,
                    Clock clock = nullptr);

  void Event(std::string_view stage, std::string_view message,
             const std::optional<Fields>& fields = std::nullopt) override;
  // Does nothing for a success; otherwise an event with the message "error: " + the text.
  void Errorf(std::string_view stage, const Error& err,
              const std::optional<Fields>& fields = std::nullopt);

  // Set or clear the JSON-lines writer. Detaching waits for an event in progress, so the
  // writer's owner may close it as soon as DetachJSONL returns.
  void AttachJSONL(Writer writer);
  void DetachJSONL();

  std::string Redact(std::string_view text) const { return redactor_->Redact(text); }
  Redactor& redactor() const { return *redactor_; }

 private:
  std::mutex mu_;
  Writer console_;
  Writer jsonl_;
  Clock clock_;
  Time first_;
  std::shared_ptr<Redactor> redactor_;
};

// The console line of an event, without the line feed:
// "2024-05-01T10:20:30Z +15ms  stage  message key=value ..." (keys in byte order).
std::string ConsoleLine(const progress::Event& event);

}  // namespace vexil::progress

template <>
inline constexpr auto vexil::json::kFields<vexil::progress::Event> = vexil::json::Fields(
    vexil::json::Field("ts", &vexil::progress::Event::ts),
    vexil::json::Field("elapsed_ms", &vexil::progress::Event::elapsed_ms),
    vexil::json::Field("stage", &vexil::progress::Event::stage),
    vexil::json::Field("message", &vexil::progress::Event::message),
    vexil::json::Field("fields", &vexil::progress::Event::fields, vexil::json::kOmitEmpty));
