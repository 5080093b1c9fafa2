#include "platform/task_dialog.hpp"

#include <cstring>

#include "platform/win32/text.hpp"
#include "platform/win32/windows.hpp"

#include <commctrl.h>

namespace vexil::platform {

namespace {

using win32::LastError;
using win32::Utf8ToWide;

// The layout TaskDialogIndirect reads: packed, whatever the compiler would otherwise do.
static_assert(sizeof(void*) != 8 || sizeof(TASKDIALOGCONFIG) == 160, "TASKDIALOGCONFIG is 160 packed bytes on x64");
static_assert(sizeof(void*) != 8 || sizeof(TASKDIALOG_BUTTON) == 12, "TASKDIALOG_BUTTON is 12 packed bytes on x64");

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

Result<TaskDialogIndirectFn> loadTaskDialog() {
  // Version 6 of the library (the one with task dialogs) comes through the activation context
  // of the executable's manifest; the search itself is confined to the system directory.
  HMODULE module = ::LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return Errorf("comctl32.dll: %w", LastError());
  auto proc = ::GetProcAddress(module, "TaskDialogIndirect");
  if (!proc) return Errorf("TaskDialogIndirect: %w", LastError());
  return reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(proc));
}

// A text for a Windows call; text that cannot be converted is shown empty rather than failing
// the dialog (every text shown is a fixed one of the caller's).
std::wstring wide(std::string_view text) {
  auto w = Utf8ToWide(text);
  return w ? std::move(*w) : std::wstring();
}

class Window final : public TaskDialogWindow {
 public:
  explicit Window(HWND hwnd) : hwnd_(hwnd) {}

  void StartMarquee(std::uint32_t intervalMs) override {
    ::SendMessageW(hwnd_, TDM_SET_MARQUEE_PROGRESS_BAR, TRUE, 0);
    ::SendMessageW(hwnd_, TDM_SET_PROGRESS_BAR_MARQUEE, TRUE, static_cast<LPARAM>(intervalMs));
  }
  void SetMainInstruction(std::string_view text) override { setElement(TDE_MAIN_INSTRUCTION, text); }
  void SetContent(std::string_view text) override { setElement(TDE_CONTENT, text); }
  void ClickButton(int id) override { ::SendMessageW(hwnd_, TDM_CLICK_BUTTON, static_cast<WPARAM>(id), 0); }

  // Movable global memory holding the UTF-16 text and its terminating zero; after a successful
  // SetClipboardData it belongs to the clipboard, on every failure it is freed here.
  Error CopyToClipboard(std::string_view text) override {
    const std::wstring w = wide(text);
    const SIZE_T bytes = (w.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) return Errorf("allocate clipboard text: %w", LastError());
    void* target = ::GlobalLock(memory);
    if (!target) {
      Error err = Errorf("lock clipboard text: %w", LastError());
      ::GlobalFree(memory);
      return err;
    }
    ::RtlMoveMemory(target, w.c_str(), bytes);
    ::GlobalUnlock(memory);
    if (!::OpenClipboard(hwnd_)) {
      Error err = Errorf("open clipboard: %w", LastError());
      ::GlobalFree(memory);
      return err;
    }
    if (!::EmptyClipboard()) {
      Error err = Errorf("empty clipboard: %w", LastError());
      ::CloseClipboard();
      ::GlobalFree(memory);
      return err;
    }
    if (!::SetClipboardData(CF_UNICODETEXT, memory)) {
      Error err = Errorf("set clipboard text: %w", LastError());
      ::CloseClipboard();
      ::GlobalFree(memory);
      return err;
    }
    ::CloseClipboard();
    return {};
  }

 private:
  void setElement(TASKDIALOG_ELEMENTS element, std::string_view text) {
    const std::wstring w = wide(text);
    ::SendMessageW(hwnd_, TDM_SET_ELEMENT_TEXT, static_cast<WPARAM>(element), reinterpret_cast<LPARAM>(w.c_str()));
  }

  HWND hwnd_;
};

struct Binding {
  TaskDialogCallback callback;
  std::intptr_t data;
};

HRESULT CALLBACK nativeCallback(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LONG_PTR ref) {
  auto* binding = reinterpret_cast<const Binding*>(ref);
  if (!binding || !binding->callback) return S_OK;
  TaskDialogNotification notification = TaskDialogNotification::kOther;
  switch (message) {
    case TDN_CREATED: notification = TaskDialogNotification::kCreated; break;
    case TDN_BUTTON_CLICKED: notification = TaskDialogNotification::kButtonClicked; break;
    case TDN_TIMER: notification = TaskDialogNotification::kTimer; break;
    default: break;
  }
  Window window(hwnd);
  return static_cast<HRESULT>(binding->callback(window, notification, static_cast<std::uint64_t>(wParam),
                                                static_cast<std::int64_t>(lParam), binding->data));
}

}  // namespace

Result<TaskDialogOutcome> ShowTaskDialog(const TaskDialogConfig& config) {
  auto taskDialogIndirect = loadTaskDialog();
  if (!taskDialogIndirect) return taskDialogIndirect.error();

  const std::wstring title = wide(config.title);
  const std::wstring instruction = wide(config.mainInstruction);
  const std::wstring content = wide(config.content);
  std::vector<std::wstring> texts;
  texts.reserve(config.buttons.size());
  std::vector<TASKDIALOG_BUTTON> buttons;
  for (const auto& b : config.buttons) {
    texts.push_back(wide(b.text));
    buttons.push_back(TASKDIALOG_BUTTON{b.id, texts.back().c_str()});
  }
  Binding binding{config.callback, config.callbackData};

  TASKDIALOGCONFIG native;
  std::memset(&native, 0, sizeof native);
  native.cbSize = sizeof native;
  native.dwFlags = 0;
  if (config.marqueeProgressBar) native.dwFlags |= TDF_SHOW_MARQUEE_PROGRESS_BAR;
  if (config.callbackTimer) native.dwFlags |= TDF_CALLBACK_TIMER;
  if (config.commandLinks) native.dwFlags |= TDF_USE_COMMAND_LINKS;
  native.dwCommonButtons = static_cast<TASKDIALOG_COMMON_BUTTON_FLAGS>(config.commonButtons);
  native.pszWindowTitle = title.c_str();
  native.pszMainInstruction = instruction.c_str();
  native.pszContent = content.c_str();
  native.cButtons = static_cast<UINT>(buttons.size());
  native.pButtons = buttons.empty() ? nullptr : buttons.data();
  native.nDefaultButton = config.defaultButton;
  native.pfCallback = nativeCallback;
  native.lpCallbackData = reinterpret_cast<LONG_PTR>(&binding);
  native.cxWidth = config.width;

  int pressed = 0;
  HRESULT hr = (*taskDialogIndirect)(&native, &pressed, nullptr, nullptr);
  return TaskDialogOutcome{static_cast<std::int32_t>(hr), pressed};
}

}  // namespace vexil::platform
