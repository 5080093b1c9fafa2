#include "observability/event.hpp"

#include <algorithm>
#include <array>

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"

namespace vexil::observability {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t N>
bool oneOf(const std::string_view (&set)[N], std::string_view value) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

bool validCorrelation(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), isLowerHex) &&
         text.find_first_not_of('0') != std::string_view::npos;
}

std::string_view severityFor(std::string_view outcome) {
  if (outcome == "failed") return "error";
  if (outcome == "retrying" || outcome == "dropped") return "warning";
  return "info";
}

}  // namespace

std::string_view ThisPlatform() { return build::kWindowsTarget ? "windows" : "linux"; }

std::string ID() {
  Bytes b = RandomBytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = encoding::Hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string Correlation(std::string_view text) {
  if (validCorrelation(text)) return std::string(text);
  return encoding::Hex(RandomBytes(16));
}

bool ValidUUID(std::string_view text) {
  if (text.size() != 36) return false;
  bool nonZero = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (!isHex(c)) return false;
    if (c != '0') nonZero = true;
  }
  return nonZero;
}

bool ValidVersion(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (digits < 1 || digits > 8) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return parts >= 2 && parts <= 4;
}

Event New(std::string_view version, std::string_view operation, std::string_view outcome, std::string_view code,
          std::chrono::nanoseconds duration, std::string_view correlation) {
  Event e;
  e.EventID = ID();
  e.OccurredAt = Time::Now();
  e.Component = std::string(kComponent);
  e.Version = ValidVersion(version) ? std::string(version) : std::string(kFallbackVersion);
  e.Platform = std::string(ThisPlatform());
  e.Operation = std::string(operation);
  e.Outcome = std::string(outcome);
  e.Severity = std::string(severityFor(outcome));
  e.Code = std::string(code);
  e.CorrelationID = Correlation(correlation);
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  e.DurationMs = std::clamp<std::int64_t>(ms, 0, kMaxDurationMs);
  return e;
}

bool Valid(const Event& e) {
  return ValidUUID(e.EventID) && !e.OccurredAt.IsZero() && e.Component == kComponent && ValidVersion(e.Version) &&
         oneOf(kPlatforms, e.Platform) && oneOf(kOperations, e.Operation) && oneOf(kOutcomes, e.Outcome) &&
         oneOf(kSeverities, e.Severity) && oneOf(kCodes, e.Code) && validCorrelation(e.CorrelationID) &&
         e.DurationMs >= 0 && e.DurationMs <= kMaxDurationMs && e.Count >= 0 && e.Count <= kMaxCount;
}

void Observe(Recorder* recorder, std::string_view version, std::string_view operation, std::string_view outcome,
             std::chrono::nanoseconds duration, std::string_view code, std::string_view correlation) {
  if (recorder == nullptr) return;
  recorder->Emit(New(version, operation, outcome, code, duration, correlation));
}

}  // namespace vexil::observability
