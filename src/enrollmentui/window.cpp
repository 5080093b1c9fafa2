#include "enrollmentui/window.hpp"

#include "base/build_settings.hpp"
#include "enrollmentui/native_window.hpp"
#include "enrollmentui/terminal_window.hpp"
#include "platform/task_dialog.hpp"

namespace vexil::enrollmentui {

// The dialogs and the operation's thread end before Run returns, so the calling thread is the
// dialogs' one thread for the whole sequence.
Error Run(const Operation& operation) {
  if (build::kWindowsTarget) return runNativeWindow(operation, platform::ShowTaskDialog);
  return runTerminalWindow(operation);
}

}  // namespace vexil::enrollmentui
