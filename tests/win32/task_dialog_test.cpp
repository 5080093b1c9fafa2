// The task dialog of the setup window through the real TaskDialogIndirect: the configuration
// reaches the dialog (its window's title reads back), the callback sees creation and ticks and
// changes the dialog, a click from the callback or from another thread closes it with that
// button, the clipboard gets the text; then the setup window's whole sequence with the real
// dialogs, its failure dialog read back through its child windows and answered from another
// thread by task-dialog messages. Wine creates the dialogs only with a display (Xvfb); without
// one these tests skip and say so.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "enrollmentui/native_window.hpp"
#include "platform/task_dialog.hpp"
#include "platform/win32/text.hpp"
#include "platform/win32/windows.hpp"

#include <commctrl.h>

namespace vexil::win32test {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::atomic<int> created{0};
  std::atomic<int> ticks{0};
  Error copied;
  std::wstring title;
};

std::int32_t closeAtFirstTick(platform::TaskDialogWindow& window, platform::TaskDialogNotification n, std::uint64_t,
                              std::int64_t, std::intptr_t data) {
  auto* seen = reinterpret_cast<Seen*>(data);
  if (n == platform::TaskDialogNotification::kCreated) {
    ++seen->created;
    window.SetMainInstruction("Changed by the callback");
    seen->copied = window.CopyToClipboard("Technical details \xE2\x9C\x93");
  }
  if (n == platform::TaskDialogNotification::kTimer && seen->ticks++ == 0) {
    // The configuration's title is the dialog window's.
    HWND hwnd = ::FindWindowW(nullptr, L"Vexil Setup");
    wchar_t buf[128] = {};
    if (hwnd) ::GetWindowTextW(hwnd, buf, 128);
    seen->title = buf;
    window.ClickButton(platform::kIdClose);
  }
  return platform::kTaskDialogContinue;
}

std::int32_t closeAtCreation(platform::TaskDialogWindow& window, platform::TaskDialogNotification n, std::uint64_t,
                             std::int64_t, std::intptr_t data) {
  if (n == platform::TaskDialogNotification::kCreated) {
    *reinterpret_cast<bool*>(data) = true;
    window.ClickButton(platform::kIdOk);
  }
  return platform::kTaskDialogContinue;
}

// Why a task dialog cannot open here, or nothing when one can: TaskDialogIndirect may be missing
// (a process whose manifest does not ask for version 6 of the common controls), and Wine without
// a display creates no dialog (TaskDialogIndirect then answers S_OK with button -1 and never
// calls back).
std::optional<std::string> whyNoTaskDialog() {
  bool created = false;
  platform::TaskDialogConfig config;
  config.title = "probe";
  config.commonButtons = platform::kCommonButtonOk;
  config.callback = closeAtCreation;
  config.callbackData = reinterpret_cast<std::intptr_t>(&created);
  auto shown = platform::ShowTaskDialog(config);
  if (!shown) return "no usable TaskDialogIndirect: " + shown.error().Message();
  if (!created) return "TaskDialogIndirect created no dialog (HRESULT " + std::to_string(shown->result) +
                       ", button " + std::to_string(shown->button) + "): no display?";
  return std::nullopt;
}

TEST(TaskDialog, CallbackChangesAndClosesTheDialogAndCopiesText) {
  if (auto why = whyNoTaskDialog()) GTEST_SKIP() << *why;
  Seen seen;
  platform::TaskDialogConfig config;
  config.title = "Vexil Setup";
  config.mainInstruction = "Vexil Daemon is ready";
  config.content = "This device is securely enrolled and online.";
  config.commonButtons = platform::kCommonButtonClose;
  config.callbackTimer = true;
  config.width = 300;
  config.callback = closeAtFirstTick;
  config.callbackData = reinterpret_cast<std::intptr_t>(&seen);
  auto shown = platform::ShowTaskDialog(config);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->result, 0);
  EXPECT_EQ(shown->button, platform::kIdClose);
  EXPECT_EQ(seen.created.load(), 1);
  EXPECT_GE(seen.ticks.load(), 1);
  EXPECT_FALSE(seen.copied) << seen.copied.Message();
  EXPECT_EQ(platform::win32::WideToUtf8(seen.title), "Vexil Setup");

  ASSERT_TRUE(::OpenClipboard(nullptr));
  HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
  std::wstring text;
  if (data) {
    if (auto* p = static_cast<const wchar_t*>(::GlobalLock(data))) {
      text = p;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  EXPECT_EQ(platform::win32::WideToUtf8(text), "Technical details \xE2\x9C\x93");
}

// The texts of a window's child controls (the task dialog's instruction, content and links).
std::vector<std::string> childTexts(HWND hwnd) {
  std::vector<std::string> texts;
  ::EnumChildWindows(
      hwnd,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t text[512] = {};
        ::GetWindowTextW(child, text, 512);
        if (text[0]) reinterpret_cast<std::vector<std::string>*>(out)->push_back(platform::win32::WideToUtf8(text));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

bool hasText(const std::vector<std::string>& texts, std::string_view prefix) {
  for (const auto& t : texts)
    if (t.starts_with(prefix)) return true;
  return false;
}

std::string clipboardText() {
  std::wstring text;
  if (!::OpenClipboard(nullptr)) return "(clipboard busy)";
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(::GlobalLock(data))) {
      text = p;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return platform::win32::WideToUtf8(text);
}

// Waits for the failure dialog (the setup window whose texts hold its heading); null if the
// run ended first.
HWND waitForFailureDialog(const std::atomic<bool>& stop) {
  while (!stop) {
    HWND hwnd = ::FindWindowW(nullptr, L"Vexil Setup");
    if (hwnd && hasText(childTexts(hwnd), "Vexil needs attention")) return hwnd;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

TEST(TaskDialog, SetupWindowCopyTryAgainThenCloseByTaskDialogMessages) {
  if (auto why = whyNoTaskDialog()) GTEST_SKIP() << *why;
  // The progress dialog closes by itself once the operation fails; the failure dialog is then
  // answered from here as a person would: "Copy technical details" twice and "Try again" the
  // first time, "Close" the second.
  std::atomic<int> runs{0};
  const Error opErr = Error::New("operation failed: code ABCD-EFGH-1234");
  enrollmentui::Operation op = [&](enrollmentui::Reporter& r) -> Result<std::string> {
    r.Report({"register", "Registering this device…", "Run " + std::to_string(++runs)});
    return opErr;
  };
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::string>> seen;  // the failure dialog's texts at each step
  std::vector<std::string> copied;
  std::vector<bool> openAfterCopy;
  std::thread person([&] {
    for (int answer : {1001, 1003}) {
      HWND hwnd = waitForFailureDialog(stop);
      if (!hwnd) return;
      seen.push_back(childTexts(hwnd));
      if (answer == 1001) {
        for (int i = 0; i < 2; ++i) {
          ::SendMessageW(hwnd, TDM_CLICK_BUTTON, 1002, 0);
          copied.push_back(clipboardText());
          openAfterCopy.push_back(::IsWindow(hwnd) != FALSE);
          seen.push_back(childTexts(hwnd));
        }
      }
      ::SendMessageW(hwnd, TDM_CLICK_BUTTON, static_cast<WPARAM>(answer), 0);
      while (::IsWindow(hwnd) && !stop) std::this_thread::sleep_for(10ms);
    }
  });
  Error err = enrollmentui::runNativeWindow(op, platform::ShowTaskDialog);
  stop = true;
  person.join();
  EXPECT_TRUE(SameError(err, opErr)) << err.Message();
  EXPECT_EQ(runs.load(), 2);
  ASSERT_EQ(seen.size(), 4u);
  const std::string message = "Vexil could not finish installing. You can try again without creating another device.";
  EXPECT_TRUE(hasText(seen[0], message));
  EXPECT_TRUE(hasText(seen[0], "Try again"));
  EXPECT_TRUE(hasText(seen[0], "Copy technical details"));
  EXPECT_TRUE(hasText(seen[0], "Close"));
  const std::string unclassified =
      "Unclassified error text withheld. Copy the structured enrollment report, when available.";
  EXPECT_EQ(copied, (std::vector<std::string>{unclassified, unclassified}));
  EXPECT_EQ(openAfterCopy, (std::vector<bool>{true, true}));
  for (int i : {1, 2}) {
    EXPECT_TRUE(hasText(seen[i], "Technical details copied. You can send them to your technician, retry, or close "
                                 "this window."));
  }
  EXPECT_TRUE(hasText(seen[3], message));
  for (const auto& texts : seen)
    for (const auto& t : texts) EXPECT_EQ(t.find("ABCD-EFGH-1234"), std::string::npos) << t;
}

}  // namespace
}  // namespace vexil::win32test
