#pragma once
// Command runners for exec requests: PowerShell with an encoded command (Windows) and the POSIX
// shell (Linux development and tests). A command runs in its own process group (job), which is
// killed when the command's context ends while the command runs. Programs the command leaves
// running when it exits (an installer it started, say) keep running: the command's output is
// read for a short drain after its exit (about a second spent waiting for the pipes, at most
// 1 MiB per stream) and then no more, so that such a program cannot hold the channel open by
// keeping the pipes. Writing to a pipe nobody reads any more ends it (SIGPIPE on Linux, a
// failed write on Windows); programs meant to outlive the command do not write to them.
#include <functional>
#include <string>
#include <vector>

#include "transport/options.hpp"

namespace vexil::transport {

// "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
// EncodeCommand(command).
std::vector<std::string> PowerShellArguments(const std::string& command);

// The command as UTF-16 little-endian code units (invalid UTF-8 bytes as U+FFFD), in standard
// base64 with padding: the form PowerShell's -EncodedCommand expects.
std::string EncodeCommand(const std::string& command);

class PowerShellRunner final : public CommandRunner {
 public:
  std::string Executable;  // empty: "powershell.exe"
  std::function<std::vector<std::string>(const std::string&)> Arguments;  // absent: PowerShellArguments
  std::string Dir;
  std::vector<std::string> Env;

  boost::asio::awaitable<RunResult> Run(Context ctx, std::string command, OutputWriter stdoutWriter,
                                        OutputWriter stderrWriter) override;
};

// Runs the command with "/bin/sh -c".
class ShellRunner final : public CommandRunner {
 public:
  std::string Shell = "/bin/sh";

  boost::asio::awaitable<RunResult> Run(Context ctx, std::string command, OutputWriter stdoutWriter,
                                        OutputWriter stderrWriter) override;
};

// The runner for this platform: PowerShell on Windows, the shell elsewhere.
std::shared_ptr<CommandRunner> NewDefaultRunner();

}  // namespace vexil::transport
