#include "platform/terminal.hpp"

namespace vexil::platform {

// Windows asks its questions in dialogs; a Rescue executable has no console to type into.
Result<std::unique_ptr<Terminal>> OpenControllingTerminal() {
  return Error::New("open controlling terminal: not supported on Windows");
}

}  // namespace vexil::platform
