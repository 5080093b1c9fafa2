#include "enrollmentui/terminal_window.hpp"

#include <memory>
#include <optional>
#include <string>

#include "base/encoding.hpp"
#include "enrollmentui/progress.hpp"
#include "enrollmentui/texts.hpp"
#include "platform/std_streams.hpp"

namespace vexil::enrollmentui {

namespace {

// Lines on standard error are what the person or the log sees; a failed write changes nothing.
void writeErr(std::string_view text) { (void)platform::WriteStderr(AsBytes(text)); }

void writeUpdate(std::string_view heading, std::string_view detail) {
  std::string text(heading);
  text += "\n";
  if (!detail.empty()) {
    text += detail;
    text += "\n";
  }
  writeErr(text);
}

// One run of the operation on its own thread, each update shown once as it comes.
OperationResult runWithProgress(const Operation& operation) {
  writeUpdate(kProgressHeading, kProgressDetail);
  Update shown{"", std::string(kProgressHeading), std::string(kProgressDetail)};
  progressState state(operation, /*keepEach=*/true);
  state.Start();
  for (;;) {
    auto [updates, done] = state.WaitEach();
    for (const Update& u : updates) {
      if (u.heading.empty() || (u.heading == shown.heading && u.detail == shown.detail)) continue;
      writeUpdate(u.heading, u.detail);
      shown = u;
    }
    if (done) break;
  }
  return state.WaitResult();
}

}  // namespace

Result<TerminalChoice> askOnTerminal(platform::Terminal& tty, std::string_view details) {
  const std::string menu = std::string("\n") + std::string(kFailureHeading) +
                           "\n"
                           "  [t] Try again: Repair the existing installation and check Bridge again.\n"
                           "  [c] Copy technical details: Copy the redacted attempt, health and startup report for "
                           "your technician.\n"
                           "  [x] Close (Esc): Keep this installer so it can be tried again later.\n"
                           "Choice (Enter: Try again): ";
  for (;;) {
    if (Error err = tty.Write(menu)) return err;
    for (;;) {
      auto key = tty.ReadKey();
      if (!key) return key.error();
      if (!*key) {
        (void)tty.Write("close\n");
        return TerminalChoice::kClose;
      }
      const unsigned char c = **key;
      if (c == '\r' || c == '\n' || c == 't' || c == 'T') {
        (void)tty.Write("try again\n");
        return TerminalChoice::kRetry;
      }
      if (c == 'x' || c == 'X' || c == 0x1b) {
        (void)tty.Write("close\n");
        return TerminalChoice::kClose;
      }
      if (c == 'c' || c == 'C') {
        std::string text = "copy technical details\n\n";
        text += details;
        text += "\n";
        if (Error err = tty.Write(text)) return err;
        break;  // the choice again, as the dialog stays open after a copy
      }
      // not a choice: keep waiting
    }
  }
}

Error runTerminalWindow(const Operation& operation) {
  for (;;) {
    OperationResult result = runWithProgress(operation);
    if (!result.err) {
      writeUpdate(kSuccessHeading, Sprintf(kSuccessDetailTerminal, result.name.empty() ? kThisDevice
                                                                                         : std::string_view(result.name)));
      return {};
    }
    writeUpdate(kFailureHeading, FriendlyFailure(result.err));
    const std::string details = TechnicalDetails(result.err);
    auto tty = platform::OpenControllingTerminal();
    if (!tty) {
      writeErr(details + "\n");
      return result.err;
    }
    auto choice = askOnTerminal(**tty, details);
    if (!choice) return Join(result.err, choice.error());
    if (*choice == TerminalChoice::kClose) return result.err;
  }
}

}  // namespace vexil::enrollmentui
