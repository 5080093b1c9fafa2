#include "platform/task_dialog.hpp"

namespace vexil::platform {

// There are no task dialogs here: the setup window uses the terminal instead.
Result<TaskDialogOutcome> ShowTaskDialog(const TaskDialogConfig&) { return ErrTaskDialogUnavailable; }

}  // namespace vexil::platform
