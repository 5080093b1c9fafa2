#include "enrollmentui/native_window.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "enrollmentui/texts.hpp"

namespace vexil::enrollmentui {

namespace {

using platform::TaskDialogNotification;

struct registry {
  std::mutex mu;
  std::map<std::intptr_t, DialogData> entries;
};

registry& dialogs() {
  static registry r;
  return r;
}

std::atomic<std::intptr_t> nextNumber{1};

std::string successText(std::string_view name) {
  return Sprintf(kSuccessDetail, name.empty() ? kThisDevice : name);
}

}  // namespace

std::intptr_t registerDialog(DialogData data) {
  const std::intptr_t number = nextNumber.fetch_add(1);
  std::lock_guard lock(dialogs().mu);
  dialogs().entries.emplace(number, std::move(data));
  return number;
}

void unregisterDialog(std::intptr_t number) {
  std::lock_guard lock(dialogs().mu);
  dialogs().entries.erase(number);
}

std::optional<DialogData> lookupDialog(std::intptr_t number) {
  std::lock_guard lock(dialogs().mu);
  auto it = dialogs().entries.find(number);
  if (it == dialogs().entries.end()) return std::nullopt;
  return it->second;
}

std::int32_t progressCallback(platform::TaskDialogWindow& window, TaskDialogNotification notification,
                              std::uint64_t, std::int64_t, std::intptr_t data) {
  auto entry = lookupDialog(data);
  if (!entry || !std::holds_alternative<std::shared_ptr<progressState>>(*entry)) return platform::kTaskDialogContinue;
  progressState& state = *std::get<std::shared_ptr<progressState>>(*entry);
  switch (notification) {
    case TaskDialogNotification::kCreated:
      window.StartMarquee(kMarqueeIntervalMs);
      state.Start();
      return platform::kTaskDialogContinue;
    case TaskDialogNotification::kTimer: {
      Update latest = state.Latest();
      if (!latest.heading.empty()) {
        window.SetMainInstruction(latest.heading);
        window.SetContent(latest.detail);
      }
      if (state.completed.load()) window.ClickButton(platform::kIdOk);
      return platform::kTaskDialogContinue;
    }
    case TaskDialogNotification::kButtonClicked:
      // Enter, OK or a close request before the operation has finished: the dialog stays.
      return state.completed.load() ? platform::kTaskDialogContinue : platform::kTaskDialogRefuse;
    default:
      return platform::kTaskDialogContinue;
  }
}

std::int32_t successCallback(platform::TaskDialogWindow& window, TaskDialogNotification notification,
                             std::uint64_t wParam, std::int64_t, std::intptr_t) {
  // A timer tick's wParam is the time since the dialog was created.
  if (notification == TaskDialogNotification::kTimer && wParam > kSuccessCloseAfterMs) {
    window.ClickButton(platform::kIdClose);
  }
  return platform::kTaskDialogContinue;
}

std::int32_t failureCallback(platform::TaskDialogWindow& window, TaskDialogNotification notification,
                             std::uint64_t wParam, std::int64_t, std::intptr_t data) {
  if (notification != TaskDialogNotification::kButtonClicked || wParam != static_cast<std::uint64_t>(kButtonCopyDetails)) {
    return platform::kTaskDialogContinue;
  }
  auto entry = lookupDialog(data);
  std::shared_ptr<const std::string> details;
  if (entry && std::holds_alternative<std::shared_ptr<const std::string>>(*entry)) {
    details = std::get<std::shared_ptr<const std::string>>(*entry);
  }
  Error copied = details ? window.CopyToClipboard(*details) : Error::New("no technical details");
  window.SetContent(copied ? kClipboardBusy : kDetailsCopied);
  return platform::kTaskDialogRefuse;  // the dialog stays open after a copy
}

platform::TaskDialogConfig progressDialogConfig() {
  platform::TaskDialogConfig c;
  c.title = std::string(kTitle);
  c.mainInstruction = std::string(kProgressHeading);
  c.content = std::string(kProgressDetail);
  c.commonButtons = platform::kCommonButtonOk;
  c.marqueeProgressBar = true;
  c.callbackTimer = true;
  c.width = kProgressWidth;
  c.callback = progressCallback;
  return c;
}

platform::TaskDialogConfig successDialogConfig(std::string_view name) {
  platform::TaskDialogConfig c;
  c.title = std::string(kTitle);
  c.mainInstruction = std::string(kSuccessHeading);
  c.content = successText(name);
  c.commonButtons = platform::kCommonButtonClose;
  c.callbackTimer = true;
  c.width = kSuccessWidth;
  c.callback = successCallback;
  return c;
}

platform::TaskDialogConfig failureDialogConfig(std::string_view message) {
  platform::TaskDialogConfig c;
  c.title = std::string(kTitle);
  c.mainInstruction = std::string(kFailureHeading);
  c.content = std::string(message);
  c.buttons = {{kButtonTryAgain, std::string(kTryAgainText)},
               {kButtonCopyDetails, std::string(kCopyDetailsText)},
               {kButtonClose, std::string(kCloseText)}};
  c.defaultButton = kButtonTryAgain;
  c.commandLinks = true;
  c.width = kFailureWidth;
  c.callback = failureCallback;
  return c;
}

Result<int> showDialog(const platform::TaskDialogConfig& config, const ShowDialog& show) {
  auto shown = show(config);
  if (!shown) return Errorf("load native setup window: %w", shown.error());
  if (shown->result < 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(shown->result)));
    return Errorf("show native Vexil setup window: HRESULT 0x%s", std::string_view(hex));
  }
  return shown->button;
}

OperationResult runProgressDialog(const Operation& operation, const ShowDialog& show) {
  auto state = std::make_shared<progressState>(operation);
  platform::TaskDialogConfig config = progressDialogConfig();
  config.callbackData = registerDialog(state);
  auto shown = showDialog(config, show);
  unregisterDialog(config.callbackData);
  Error dialogErr = shown ? Error() : shown.error();
  if (!state->Started()) return {std::string(), Join(Error::New("setup window could not start"), dialogErr)};
  OperationResult result = state->WaitResult();
  if (dialogErr) result.err = Join(result.err, dialogErr);
  return result;
}

Error showSuccessDialog(std::string_view name, const ShowDialog& show) {
  auto shown = showDialog(successDialogConfig(name), show);
  return shown ? Error() : shown.error();
}

Result<FailureChoice> showFailureDialog(std::string_view message, std::string_view details, const ShowDialog& show) {
  platform::TaskDialogConfig config = failureDialogConfig(message);
  config.callbackData = registerDialog(std::make_shared<const std::string>(details));
  auto shown = showDialog(config, show);
  unregisterDialog(config.callbackData);
  if (!shown) return shown.error();
  return *shown == kButtonTryAgain ? FailureChoice::kRetry : FailureChoice::kClose;
}

Error runNativeWindow(const Operation& operation, const ShowDialog& show) {
  for (;;) {
    OperationResult result = runProgressDialog(operation, show);
    if (!result.err) {
      (void)showSuccessDialog(result.name, show);  // the enrollment is done whatever this dialog does
      return {};
    }
    auto choice = showFailureDialog(FriendlyFailure(result.err), TechnicalDetails(result.err), show);
    if (!choice) return Join(result.err, choice.error());
    if (*choice == FailureChoice::kRetry) continue;
    return result.err;
  }
}

}  // namespace vexil::enrollmentui
