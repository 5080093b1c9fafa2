#pragma once
// The setup window where there are no task dialogs: the progress headings and details, and the
// outcome, as lines on standard error; after a failure the choice of "Try again", "Copy
// technical details" and "Close" on the controlling terminal.
//
//   Error err = runTerminalWindow(operation);
//
// Standard error receives, in order: the first heading and detail, then each update the
// operation reports (one line for the heading, one for the detail; an update equal to the one
// just shown, or without a heading, is not repeated), then either the success heading and
// "<name> is securely enrolled and online." (the dialog's promise to close itself has nothing
// to keep here), or the failure heading and the friendly message. The choice is asked on the
// terminal: t (or Enter) tries again, c prints the technical details there and asks again, x
// (or Escape, or the end of input) closes. Without a terminal, the technical details follow
// the message on standard error and the run fails as after "Close".
#include "base/error.hpp"
#include "enrollmentui/window.hpp"
#include "platform/terminal.hpp"

namespace vexil::enrollmentui {

Error runTerminalWindow(const Operation& operation);

enum class TerminalChoice { kRetry, kClose };
// The choice on an open terminal; "Copy technical details" writes `details` there and asks again.
Result<TerminalChoice> askOnTerminal(platform::Terminal& tty, std::string_view details);

}  // namespace vexil::enrollmentui
