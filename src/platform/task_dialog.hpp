#pragma once
// Windows task dialogs (TaskDialogIndirect of the Common Controls 6 library), reduced to what a
// setup window needs: a title, a main instruction and content, common buttons or command links,
// a marquee progress bar, and a callback that sees creation, button clicks and timer ticks and
// may change texts, click a button or put text on the clipboard.
//
//   std::int32_t onEvent(platform::TaskDialogWindow& w, platform::TaskDialogNotification n,
//                        std::uint64_t wParam, std::int64_t lParam, std::intptr_t data) {
//     if (n == platform::TaskDialogNotification::kTimer && wParam > 9999) w.ClickButton(platform::kIdClose);
//     return platform::kTaskDialogContinue;
//   }
//   platform::TaskDialogConfig config{.title = "…", .callback = onEvent, .callbackData = 7};
//   auto shown = platform::ShowTaskDialog(config);   // blocks until the dialog closes
//   if (!shown) ...                                  // TaskDialogIndirect could not be loaded
//   if (shown->result < 0) ...                       // the call's HRESULT
//   shown->button                                    // the id of the button that closed it
//
// Windows: TaskDialogIndirect is looked up in comctl32.dll at the call (a process whose manifest
// does not ask for version 6 of the library gets version 5, which has none: that is the error);
// the configuration is the platform's packed TASKDIALOGCONFIG (160 bytes on x64, buttons as
// packed 12-byte TASKDIALOG_BUTTON records); the callback runs on the calling thread, inside
// the dialog's message loop, so it must not block. The window operations are SendMessageW with
// TDM_SET_MARQUEE_PROGRESS_BAR, TDM_SET_PROGRESS_BAR_MARQUEE, TDM_SET_ELEMENT_TEXT and
// TDM_CLICK_BUTTON; the clipboard copy puts UTF-16 text in movable global memory
// (GMEM_MOVEABLE) and hands it to the clipboard as CF_UNICODETEXT, owned by the dialog's window.
// Elsewhere ShowTaskDialog fails with ErrTaskDialogUnavailable.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vexil::platform {

inline const Error ErrTaskDialogUnavailable = NewSentinel("task dialogs are not available on this system");

// What the callback is told (TDN_CREATED, TDN_BUTTON_CLICKED, TDN_TIMER, anything else).
enum class TaskDialogNotification { kCreated, kButtonClicked, kTimer, kOther };

// The callback's answers: S_OK lets the dialog go on (a click closes it); S_FALSE refuses a click.
inline constexpr std::int32_t kTaskDialogContinue = 0;
inline constexpr std::int32_t kTaskDialogRefuse = 1;

// Button ids of the common buttons (IDOK, IDCLOSE).
inline constexpr int kIdOk = 1;
inline constexpr int kIdClose = 8;

// Common buttons (TDCBF_OK_BUTTON, TDCBF_CLOSE_BUTTON).
inline constexpr std::uint32_t kCommonButtonOk = 0x0001;
inline constexpr std::uint32_t kCommonButtonClose = 0x0020;

// The open dialog, as its callback may change it.
class TaskDialogWindow {
 public:
  virtual ~TaskDialogWindow() = default;
  // Switches the marquee progress bar on, animated every intervalMs.
  virtual void StartMarquee(std::uint32_t intervalMs) = 0;
  virtual void SetMainInstruction(std::string_view text) = 0;
  virtual void SetContent(std::string_view text) = 0;
  // Presses a button as the user would (the callback is told of the click).
  virtual void ClickButton(int id) = 0;
  // Puts the text on the clipboard, owned by this window.
  virtual Error CopyToClipboard(std::string_view text) = 0;
};

// wParam and lParam are the notification's own (for a timer tick, wParam is the number of
// milliseconds since the dialog was created; for a click, the button's id).
using TaskDialogCallback = std::int32_t (*)(TaskDialogWindow& window, TaskDialogNotification notification,
                                            std::uint64_t wParam, std::int64_t lParam, std::intptr_t data);

struct TaskDialogButton {
  int id = 0;
  std::string text;  // for a command link: the title, "\n", the note
};

struct TaskDialogConfig {
  std::string title;
  std::string mainInstruction;
  std::string content;
  std::uint32_t commonButtons = 0;
  std::vector<TaskDialogButton> buttons;
  int defaultButton = 0;  // 0: the first button
  bool marqueeProgressBar = false;
  bool callbackTimer = false;  // a timer tick about every 200 ms
  bool commandLinks = false;
  std::uint32_t width = 0;  // in dialog units; 0: the system's choice
  TaskDialogCallback callback = nullptr;
  std::intptr_t callbackData = 0;
};

struct TaskDialogOutcome {
  std::int32_t result = 0;  // the HRESULT of TaskDialogIndirect; negative on failure
  int button = 0;           // the button that closed the dialog
};

// Shows the dialog and returns when it has closed. Fails only when the task dialog function
// cannot be loaded; a failed call is a negative `result`.
Result<TaskDialogOutcome> ShowTaskDialog(const TaskDialogConfig& config);

}  // namespace vexil::platform
