#include "progress/reporter.hpp"

namespace vexil::progress {

namespace {

Writer stdioWriter(std::FILE* file) {
  return [file](std::string_view line) {
    if (file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  };
}

// Writers are outside code; whatever goes wrong in them stays there.
void writeLine(const Writer& writer, std::string_view line) {
  try {
    writer(line);
  } catch (...) {
  }
}

}  // namespace

Writer StdoutWriter() { return stdioWriter(stdout); }

Writer FileWriter(std::FILE* file) { return stdioWriter(file); }

std::string ConsoleLine(const progress::Event& event) {
  std::string line = FormatRFC3339(event.ts);
  line += " +";
  line += std::to_string(event.elapsed_ms);
  line += "ms  ";
  line += event.stage;
  line += "  ";
  line += event.message;
  for (const auto& [key, value] : event.fields) {  // std::map: ascending byte order
    line += ' ';
    line += key;
    line += '=';
    line += value;
  }
  return line;
}

Reporter::Reporter(Writer console, std::shared_ptr<Redactor> redactor, Clock clock)
    : console_(std::move(console)),
      clock_(clock ? std::move(clock) : Clock(&Time::Now)),
      redactor_(redactor ? std::move(redactor) : std::make_shared<Redactor>()) {}

void Reporter::Event(std::string_view stage, std::string_view message,
                     const std::optional<Fields>& fields) {
  const Time now = clock_();  // our Time is UTC wall clock without a monotonic reading
  std::lock_guard lock(mu_);
  if (first_.IsZero()) first_ = now;
  progress::Event event;
  event.ts = now;
  event.elapsed_ms = now.Sub(first_).count() / 1'000'000;  // truncated toward zero
  event.stage = redactor_->Redact(stage);
  event.message = redactor_->Redact(message);
  if (fields) {
    // Keys that redact to the same text collapse; the later one in map order wins.
    for (const auto& [key, value] : *fields) {
      event.fields.insert_or_assign(redactor_->Redact(key), redactor_->Redact(value));
    }
  }
  if (console_) writeLine(console_, ConsoleLine(event) + "\n");
  if (jsonl_) {
    Result<std::string> record = json::Encode(event);
    if (record) writeLine(jsonl_, *record + "\n");
  }
}

void Reporter::Errorf(std::string_view stage, const Error& err,
                      const std::optional<Fields>& fields) {
  if (!err) return;
  Event(stage, "error: " + err.Message(), fields);
}

void Reporter::AttachJSONL(Writer writer) {
  std::lock_guard lock(mu_);
  jsonl_ = std::move(writer);
}

void Reporter::DetachJSONL() {
  std::lock_guard lock(mu_);
  jsonl_ = nullptr;
}

}  // namespace vexil::progress
