// What a failed enrollment shows and copies: fixed texts chosen from the attempt's structured
// report, or from a few words of an unstructured error's text; never that text itself.
#include <string>

#include "base/text.hpp"
#include "enrollment/attempt.hpp"
#include "enrollmentui/texts.hpp"
#include "enrollmentui/window.hpp"

namespace vexil::enrollmentui {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string FriendlyFailure(const Error& err) {
  if (!err) return std::string(kMessageNoError);
  if (auto failure = enrollment::AsFailure(err)) {
    const enrollment::AttemptReport& report = failure->Report;
    if (report.Transport.RelayRuntimeBlocked || (report.Host && report.Host->BootstrapRejected)) {
      return std::string(kMessageTechnicianRecovery);
    }
    if (report.Stage == enrollment::kStageConnect) return std::string(kMessageConnect);
    if (report.Stage == enrollment::kStageVerify) return std::string(kMessageVerify);
    if (report.Stage == enrollment::kStageRegister) return std::string(kMessageRegister);
    return std::string(kMessageOtherStage);
  }
  const std::string text = LowerASCII(err.Message());
  if (contains(text, "invalid, expired, revoked, or already consumed")) return std::string(kMessageSpentInstaller);
  if (contains(text, "health acknowledgement")) return std::string(kMessageHealthAcknowledgement);
  if (contains(text, "bridge") && (contains(text, "timeout") || contains(text, "connect"))) {
    return std::string(kMessageBridgeUnreachable);
  }
  if (!contains(text, "publisher") && !contains(text, "authenticode") && !contains(text, "signature")) {
    return std::string(kMessageRetryable);
  }
  return std::string(kMessageUnverifiedInstaller);
}

std::string TechnicalDetails(const Error& err) {
  if (auto failure = enrollment::AsFailure(err)) {
    auto report = enrollment::FormatReport(failure->Report);
    if (!report) return std::string(kDetailsUnavailable);
    return *report;
  }
  return std::string(kDetailsUnclassified);
}

}  // namespace vexil::enrollmentui
