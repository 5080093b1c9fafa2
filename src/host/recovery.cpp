#include "host/recovery.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "lifecycle/native_cleanup.hpp"
#include "platform/command_process.hpp"
#include "platform/protected_node.hpp"
#include "platform/remove_tree.hpp"
#include "platform/terminal.hpp"
#include "transport/runner.hpp"

namespace vexil::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<std::string> readAll(platform::CommandProcess& proc, bool errStream) {
  std::string text;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    // (Not a conditional expression around co_await: g++ 12 miscompiles that.)
    Result<std::size_t> n = std::size_t{0};
    if (errStream) {
      n = co_await proc.ReadStderr(buf);
    } else {
      n = co_await proc.ReadStdout(buf);
    }
    if (!n) co_return text;
    // An answer is one word; a chooser that writes more than this is broken anyway.
    if (text.size() < 64 * 1024) text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace

std::string encodePowerShell(const std::string& script) { return transport::EncodeCommand(script); }

std::string WindowsRecoveryPrompter::Script(bool allowResume) {
  std::string script = R"PS(Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
$script:answer = 'cancel'
$form = New-Object System.Windows.Forms.Form
$form.Text = 'Vexil Rescue recovery'
$form.ClientSize = New-Object System.Drawing.Size(520, 230)
$form.StartPosition = 'CenterScreen'
$form.FormBorderStyle = 'FixedDialog'
$form.MaximizeBox = $false
$form.MinimizeBox = $false
$label = New-Object System.Windows.Forms.Label
$label.Text = 'A previous Vexil Rescue session was found. Choose what this PC should do.'
$label.Location = New-Object System.Drawing.Point(20, 20)
$label.Size = New-Object System.Drawing.Size(470, 45)
$form.Controls.Add($label)
)PS";
  script += std::string("$allowResume = ") + (allowResume ? "$true" : "$false") + "\n";
  script += R"PS(if ($allowResume) {
  $resume = New-Object System.Windows.Forms.Button
  $resume.Text = 'Resume session'
  $resume.Location = New-Object System.Drawing.Point(20, 90)
  $resume.Size = New-Object System.Drawing.Size(140, 34)
  $resume.Add_Click({ $script:answer = 'resume'; $form.Close() })
  $form.Controls.Add($resume)
}
$cleanup = New-Object System.Windows.Forms.Button
$cleanup.Text = 'Clean up and remove access'
$cleanup.Location = New-Object System.Drawing.Point(170, 90)
$cleanup.Size = New-Object System.Drawing.Size(190, 34)
$cleanup.Add_Click({
  $confirm = [System.Windows.Forms.MessageBox]::Show(
    'Temporary Vexil Rescue access and session files will be removed. Continue?',
    'Confirm Vexil Rescue cleanup',
    [System.Windows.Forms.MessageBoxButtons]::YesNo,
    [System.Windows.Forms.MessageBoxIcon]::Warning,
    [System.Windows.Forms.MessageBoxDefaultButton]::Button2)
  if ($confirm -eq [System.Windows.Forms.DialogResult]::Yes) { $script:answer = 'cleanup'; $form.Close() }
})
$form.Controls.Add($cleanup)
$cancel = New-Object System.Windows.Forms.Button
$cancel.Text = 'Cancel'
$cancel.Location = New-Object System.Drawing.Point(370, 90)
$cancel.Size = New-Object System.Drawing.Size(110, 34)
$cancel.Add_Click({ $script:answer = 'cancel'; $form.Close() })
$form.Controls.Add($cancel)
if ($allowResume) { $form.AcceptButton = $resume } else { $form.AcceptButton = $cleanup }
$form.CancelButton = $cancel
[void]$form.ShowDialog()
[Console]::Out.Write($script:answer)
)PS";
  return script;
}

asio::awaitable<Result<RecoveryChoice>> WindowsRecoveryPrompter::Choose(Context ctx, RecoveryDialog dialog) {
  platform::CommandOptions options;
  options.program = "powershell.exe";
  options.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-STA", "-EncodedCommand",
                  encodePowerShell(Script(dialog.AllowResume))};
  auto ex = co_await asio::this_coro::executor;
  auto started = platform::CommandProcess::Start(ex, options);
  if (!started) co_return Errorf("show recovery chooser: %w: %s", started.error(), "");
  std::shared_ptr<platform::CommandProcess> proc = std::move(*started);
  std::weak_ptr<platform::CommandProcess> weak = proc;
  auto registration = ctx.OnDone([ex, weak] {
    asio::post(ex, [weak] {
      if (auto p = weak.lock()) p->Kill();
    });
  });
  auto [out, err, code] = co_await (readAll(*proc, false) && readAll(*proc, true) && proc->Wait());
  registration.Reset();
  Error failure;
  if (!code) {
    failure = code.error();
  } else if (*code != 0) {
    failure = Errorf("exit status %d", *code);
  } else if (ctx.Done()) {
    failure = ctx.Err();
  }
  if (failure) co_return Errorf("show recovery chooser: %w: %s", failure, TrimSpace(err));
  std::string answer(TrimSpace(out));
  if (answer.empty()) co_return RecoveryChoice(kChoiceCancel);
  if (answer == kChoiceCancel || answer == kChoiceResume || answer == kChoiceCleanup) co_return answer;
  co_return Error::New("recovery chooser returned an unknown result");
}

namespace {

// The terminal conversation; blocking (it runs before the session's network exists).
Result<RecoveryChoice> askOnTerminal(platform::Terminal& tty, const RecoveryDialog& dialog) {
  const std::string defaultLabel = dialog.AllowResume ? "Resume session" : "Clean up and remove access";
  std::string menu =
      "\nVexil Rescue recovery\n"
      "A previous Vexil Rescue session was found. Choose what this PC should do.\n";
  if (dialog.AllowResume) menu += "  [r] Resume session\n";
  menu += "  [c] Clean up and remove access\n  [x] Cancel (Esc)\n";
  menu += "Choice (Enter: " + defaultLabel + "): ";
  for (;;) {
    if (Error err = tty.Write(menu)) return err;
    bool cleanup = false;
    for (;;) {
      auto key = tty.ReadKey();
      if (!key) return key.error();
      if (!*key) {
        (void)tty.Write("\n");
        return RecoveryChoice(kChoiceCancel);
      }
      const unsigned char c = **key;
      if (c == '\r' || c == '\n') {
        if (dialog.AllowResume) {
          (void)tty.Write("resume\n");
          return RecoveryChoice(kChoiceResume);
        }
        cleanup = true;
      } else if ((c == 'r' || c == 'R') && dialog.AllowResume) {
        (void)tty.Write("resume\n");
        return RecoveryChoice(kChoiceResume);
      } else if (c == 'c' || c == 'C') {
        cleanup = true;
      } else if (c == 'x' || c == 'X' || c == 0x1b) {
        (void)tty.Write("cancel\n");
        return RecoveryChoice(kChoiceCancel);
      } else {
        continue;  // not a choice: keep waiting
      }
      break;
    }
    if (!cleanup) continue;
    if (Error err = tty.Write("clean up\nTemporary Vexil Rescue access and session files will be removed. Continue? [y/N] "))
      return err;
    for (;;) {
      auto key = tty.ReadKey();
      if (!key) return key.error();
      if (!*key) {
        (void)tty.Write("\n");
        return RecoveryChoice(kChoiceCancel);
      }
      const unsigned char c = **key;
      if (c == 'y' || c == 'Y') {
        (void)tty.Write("yes\n");
        return RecoveryChoice(kChoiceCleanup);
      }
      if (c == 'n' || c == 'N' || c == '\r' || c == '\n' || c == 0x1b) {
        (void)tty.Write("no\n");
        break;  // back to the choices, as the dialog stays open
      }
    }
  }
}

}  // namespace

asio::awaitable<Result<RecoveryChoice>> TerminalRecoveryPrompter::Choose(Context, RecoveryDialog dialog) {
  auto tty = platform::OpenControllingTerminal();
  if (!tty) co_return Errorf("show recovery chooser: %w: %s", tty.error(), "");
  co_return askOnTerminal(**tty, dialog);
}

std::shared_ptr<RecoveryPrompter> NewDefaultRecoveryPrompter() {
  if (build::kWindowsTarget) return std::make_shared<WindowsRecoveryPrompter>();
  return std::make_shared<TerminalRecoveryPrompter>();
}

asio::awaitable<Result<RecoveryChoice>> ChooseRecovery(Context ctx, RecoveryPrompter* prompter,
                                                       lifecycle::Decision decision) {
  if (!prompter) co_return Error::New("recovery prompt is unavailable");
  RecoveryDialog dialog;
  dialog.AllowResume = decision == lifecycle::Decision::kResume;
  dialog.Default = std::string(dialog.AllowResume ? kChoiceResume : kChoiceCleanup);
  auto choice = co_await prompter->Choose(ctx, dialog);
  if (!choice) co_return choice.error();
  if (*choice == kChoiceResume && !dialog.AllowResume) {
    co_return Error::New("expired or closing session cannot be resumed");
  }
  if (*choice == kChoiceResume || *choice == kChoiceCleanup || *choice == kChoiceCancel) co_return *choice;
  co_return Error::New("recovery prompt returned an invalid choice");
}

Error persistRecoveryChoice(const RecoveryChoice& choice, const std::string& sessionDir,
                            const lifecycle::State& stored) {
  if (choice != kChoiceCleanup) return {};
  auto store = lifecycle::NewStoreWithGuards(sessionDir, platform::SecureNode, platform::VerifyNode);
  if (!store) return store.error();
  lifecycle::State next = stored;
  next.CloseStage = std::string(lifecycle::kCloseStageCleanupRequested);
  return (*store)->Save(next);
}

Error removeAll(const std::string& dir) { return platform::RemoveTree(dir); }

ExitResult cleanExisting(progress::Reporter& reporter, const std::string& sessionDir, std::string_view reason,
                         const bootstrap::Config& config) {
  reporter.Event("cleanup", reason);
  if (Error err = removeAll(sessionDir)) return {5, err};
  if (config.SelfDelete) {
    if (Error err = lifecycle::ScheduleSelfDelete(config.Executable)) return {5, err};
  }
  return {0, {}};
}

}  // namespace vexil::host
