#pragma once
// The setup window as task dialogs: the decisions of their callbacks, the registry that ties a
// dialog's callback to its data, and the sequence progress → success, or failure with its three
// choices. Showing a dialog is a function, so that the sequence runs on every system with a
// scripted stand-in for the dialog (the real one is platform::ShowTaskDialog).
//
//   Error err = runNativeWindow(operation, platform::ShowTaskDialog);
//
// The dialogs run on the calling thread, the operation on one of its own; the dialog thread
// never waits for the operation while a dialog is open (it reads the progress state on its
// timer and clicks OK once the operation has completed).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "enrollmentui/progress.hpp"
#include "enrollmentui/window.hpp"
#include "platform/task_dialog.hpp"

namespace vexil::enrollmentui {

using ShowDialog = std::function<Result<platform::TaskDialogOutcome>(const platform::TaskDialogConfig&)>;

// Marquee animation interval of the progress dialog.
inline constexpr std::uint32_t kMarqueeIntervalMs = 35;
// The success dialog closes itself at the first tick after this many milliseconds.
inline constexpr std::uint64_t kSuccessCloseAfterMs = 9999;
inline constexpr std::uint32_t kProgressWidth = 300;
inline constexpr std::uint32_t kSuccessWidth = 300;
inline constexpr std::uint32_t kFailureWidth = 320;

// ---- callback registry: number → the data of one open dialog
using DialogData = std::variant<std::shared_ptr<progressState>, std::shared_ptr<const std::string>>;
// A new number (a process-wide counter, first value 1) holding data until unregisterDialog.
std::intptr_t registerDialog(DialogData data);
void unregisterDialog(std::intptr_t number);
std::optional<DialogData> lookupDialog(std::intptr_t number);

// ---- the three callbacks (reference data: the registry number)
std::int32_t progressCallback(platform::TaskDialogWindow& window, platform::TaskDialogNotification notification,
                              std::uint64_t wParam, std::int64_t lParam, std::intptr_t data);
std::int32_t successCallback(platform::TaskDialogWindow& window, platform::TaskDialogNotification notification,
                             std::uint64_t wParam, std::int64_t lParam, std::intptr_t data);
std::int32_t failureCallback(platform::TaskDialogWindow& window, platform::TaskDialogNotification notification,
                             std::uint64_t wParam, std::int64_t lParam, std::intptr_t data);

// ---- the dialogs
platform::TaskDialogConfig progressDialogConfig();
platform::TaskDialogConfig successDialogConfig(std::string_view name);
platform::TaskDialogConfig failureDialogConfig(std::string_view message);

// The operation under the progress dialog: its name, and its error joined with the dialog's.
OperationResult runProgressDialog(const Operation& operation, const ShowDialog& show);
Error showSuccessDialog(std::string_view name, const ShowDialog& show);
enum class FailureChoice { kRetry, kClose };
Result<FailureChoice> showFailureDialog(std::string_view message, std::string_view details, const ShowDialog& show);

// Shows one dialog: the load failure and a failed call as the setup window's errors.
Result<int> showDialog(const platform::TaskDialogConfig& config, const ShowDialog& show);

// The whole sequence.
Error runNativeWindow(const Operation& operation, const ShowDialog& show);

}  // namespace vexil::enrollmentui
