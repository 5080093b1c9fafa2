#pragma once
// A child process whose standard output and standard error come back through pipes, read and
// waited for on the event loop. Used to run a technician's command and stream its output, and
// the supervisor's worker, which also reads commands on its standard input.
//
//   CommandOptions opts{.program = "/bin/sh", .args = {"-c", "echo hi"}};
//   auto proc = CommandProcess::Start(executor, opts);
//   co_await (*proc)->ReadStdout(buf);               // ErrPipeEnded at the end
//   auto code = co_await (*proc)->Wait();           // exit code
//   (*proc)->Kill();                                 // the whole process group (job)
//
//   opts.pipeStdin = true;                           // a pipe instead of the null device
//   Error err = co_await (*proc)->WriteStdin(bytes); // every byte, or the failure
//   (*proc)->CloseStdin();                           // the child reads the end of its input
//
// Standard input is the null device unless pipeStdin asks for a pipe. Writing to a pipe whose
// reader has gone fails with an error ("write process input: ..."); it never raises SIGPIPE in
// this process. The process runs in its own process group (Linux) or job
// object (Windows, created with CREATE_NO_WINDOW and a hidden window). Kill ends everything in
// it; so does the destructor while the process runs (or its exit was never seen). Once Wait
// has seen the process exit, the destructor leaves what it started running: on Windows the job
// then loses its kill-on-close limit, on Linux the group is not signalled. The object must be
// used from one executor at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace vexil::platform {

// The end of a pipe: the process closed its side and everything was read.
inline const Error ErrPipeEnded = NewSentinel("pipe ended");

struct CommandOptions {
  // Path of the executable, or a bare file name looked up in the directories of PATH (absolute
  // entries only: never the working directory). On Windows ".exe" is added to a bare name
  // without an extension.
  std::string program;
  std::vector<std::string> args;  // arguments after the program name
  std::string dir;                // working directory; empty: this process's
  std::vector<std::string> env;   // "NAME=value" entries; empty: this process's environment
  bool pipeStdin = false;         // false: standard input is the null device; true: a pipe (WriteStdin)
};

// WriteStdin without a pipe (pipeStdin false), or after CloseStdin.
inline const Error ErrStdinClosed = NewSentinel("process standard input is closed");

class CommandProcess {
 public:
  // Failures read "start <program>: <system text>".
  static Result<std::unique_ptr<CommandProcess>> Start(boost::asio::any_io_executor ex,
                                                       const CommandOptions& options);
  virtual ~CommandProcess() = default;

  // At least one byte, or ErrPipeEnded once the stream ended.
  virtual boost::asio::awaitable<Result<std::size_t>> ReadStdout(std::span<std::uint8_t> buffer) = 0;
  virtual boost::asio::awaitable<Result<std::size_t>> ReadStderr(std::span<std::uint8_t> buffer) = 0;

  // Writes every byte of data to the child's standard input, waiting for room in the pipe; one
  // write at a time. ErrStdinClosed without an open input pipe; a reader that has gone (the
  // child exited or closed its input) reads "write process input: <system text>". Cancellation
  // of the awaiting coroutine may leave part of the data written.
  virtual boost::asio::awaitable<Error> WriteStdin(std::span<const std::uint8_t> data) = 0;
  // Closes our end of the input pipe: the child reads the end of its input. Idempotent; nothing
  // without a pipe.
  virtual void CloseStdin() = 0;

  // Waits for the process to exit and returns its exit code (128 + the signal number when a
  // signal ended it on Linux). Cancellation (a cancelled awaiting coroutine) leaves it running.
  virtual boost::asio::awaitable<Result<int>> Wait() = 0;

  // Ends the process and everything still running in its group (job). The pipes stay open, so
  // output already written can still be read; they end once no process holds them. Idempotent.
  virtual void Kill() = 0;
};

}  // namespace vexil::platform
