#pragma once
// A program run to its end from a thread without an event loop, its output collected: the way
// the service manager drives `systemctl`.
//
//   auto ran = platform::RunCommand({.program = "systemctl", .args = {"daemon-reload"}},
//                                   std::chrono::seconds(150));
//   if (!ran) return ran.error();            // could not start, or ran past the time-out
//   if (ran->exitCode != 0) ... ran->err ...
//
// The program runs as a CommandProcess (own process group / job, standard input on the null
// device) on a private io_context, so the caller's loop, if any, is never touched. Each output
// stream keeps its first `outputLimit` bytes; the rest is read and dropped. Past the time-out
// the process and its group are killed and the result is "<program> did not finish within
// <n>s: context deadline exceeded" (ErrDeadlineExceeded).
#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "platform/command_process.hpp"

namespace vexil::platform {

struct CommandOutput {
  int exitCode = 0;  // 128 + the signal number when a signal ended it on Linux
  std::string out;
  std::string err;
  // More than `outputLimit` bytes came on the stream; the rest was read and dropped.
  bool outTruncated = false;
  bool errTruncated = false;
};

Result<CommandOutput> RunCommand(const CommandOptions& options, std::chrono::milliseconds timeout,
                                 std::size_t outputLimit = 64 * 1024);

}  // namespace vexil::platform
