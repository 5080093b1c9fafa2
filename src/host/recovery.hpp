#pragma once
// What to do with a session an earlier Rescue process left behind: the customer chooses to
// resume it, clean it up (removing the technician's access), or leave everything as it is.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "bootstrap/bootstrap.hpp"
#include "lifecycle/state.hpp"
#include "progress/reporter.hpp"

namespace vexil::host {

// "resume", "cleanup" or "cancel".
using RecoveryChoice = std::string;
inline constexpr std::string_view kChoiceResume = "resume";
inline constexpr std::string_view kChoiceCleanup = "cleanup";
inline constexpr std::string_view kChoiceCancel = "cancel";

struct RecoveryDialog {
  bool AllowResume = false;
  RecoveryChoice Default;
};

class RecoveryPrompter {
 public:
  virtual ~RecoveryPrompter() = default;
  virtual boost::asio::awaitable<Result<RecoveryChoice>> Choose(Context ctx, RecoveryDialog dialog) = 0;
};

// The Windows dialog, shown by a PowerShell process.
class WindowsRecoveryPrompter final : public RecoveryPrompter {
 public:
  boost::asio::awaitable<Result<RecoveryChoice>> Choose(Context ctx, RecoveryDialog dialog) override;
  // The dialog script; only the resume button's presence varies.
  static std::string Script(bool allowResume);
};

// The same choices on the controlling terminal: r, c, x (or Escape), Enter for the default;
// a clean-up asks for a yes/no confirmation that defaults to no; the end of input cancels.
// Without a terminal it fails, as a dialog that cannot be shown does.
class TerminalRecoveryPrompter final : public RecoveryPrompter {
 public:
  boost::asio::awaitable<Result<RecoveryChoice>> Choose(Context ctx, RecoveryDialog dialog) override;
};

// The prompter of this platform: the dialog on Windows, the terminal elsewhere.
std::shared_ptr<RecoveryPrompter> NewDefaultRecoveryPrompter();

boost::asio::awaitable<Result<RecoveryChoice>> ChooseRecovery(Context ctx, RecoveryPrompter* prompter,
                                                              lifecycle::Decision decision);

// The text for PowerShell's -EncodedCommand: UTF-16LE in standard base64.
std::string encodePowerShell(const std::string& script);

// Records a clean-up choice in the stored record (close stage "cleanup_requested"), so that a
// crash from here on still ends in a clean-up. Other choices change nothing.
Error persistRecoveryChoice(const RecoveryChoice& choice, const std::string& sessionDir,
                            const lifecycle::State& stored);

struct ExitResult {
  int code = 0;
  Error err;
};

// Reports ("cleanup", reason), deletes the session directory and, when configured, schedules
// the executable's deletion.
ExitResult cleanExisting(progress::Reporter& reporter, const std::string& sessionDir, std::string_view reason,
                         const bootstrap::Config& config);

// Deletes a directory with everything in it (platform::RemoveTree: links in it are deleted, never
// followed); a missing one is fine.
Error removeAll(const std::string& dir);

}  // namespace vexil::host
