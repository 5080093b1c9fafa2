#pragma once
// Test support: run a real program in a session of its own whose controlling terminal is a new
// pseudo-terminal, type keys on that terminal, read what the program writes there, and wait
// for its exit. Its standard output and standard error are pipes, kept apart from the terminal.
//
//   auto child = testing::PtyProcess::Start(program, {"always-fails"});
//   ASSERT_TRUE(child) << child.error().Message();
//   ASSERT_TRUE((*child)->WaitForTerminal("Choice")) << (*child)->TerminalText();
//   (*child)->Type("c");
//   auto exit = (*child)->Wait();            // exit code; the streams read to their ends
//   EXPECT_THAT((*child)->Err(), HasSubstr("Vexil needs attention"));
//
// The child: fork, setsid, open the pseudo-terminal's secondary side (which makes it the
// controlling terminal; TIOCSCTTY says so explicitly), standard input on it, standard output and
// standard error on pipes, exec. With `terminal = false` it gets a session of its own and no
// terminal at all, and standard input is /dev/null: /dev/tty cannot be opened there.
//
// The terminal's text is kept as read from the primary side, with the carriage returns the line
// discipline adds before each line feed removed. Keys written before the program switched its
// terminal mode may be discarded by that switch (TCSAFLUSH): wait for the program's prompt
// before typing. Waits end at the event (text seen, exit); their limits only stop a hung child
// from hanging the test, and a child still running at destruction is killed with its group.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vexil::testing {

struct PtyOptions {
  bool terminal = true;  // false: a session without a controlling terminal
  // Extra environment, "NAME=value", on top of this process's environment.
  std::vector<std::string> env;
};

class PtyProcess {
 public:
  static Result<std::unique_ptr<PtyProcess>> Start(const std::string& program, const std::vector<std::string>& args,
                                                   const PtyOptions& options = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Types on the terminal (an error without one).
  Error Type(std::string_view keys);

  // Reads until the terminal's text after `from` (a position in TerminalText()) contains
  // `needle`; returns the position just after it, or nothing when the child's terminal closed
  // or the limit passed first.
  std::optional<std::size_t> WaitForTerminal(std::string_view needle, std::size_t from = 0,
                                             std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The same for standard error.
  std::optional<std::size_t> WaitForErr(std::string_view needle, std::size_t from = 0,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Waits for the exit and for the ends of all three streams: the exit code, or -1 when a
  // signal ended it (or the limit passed, after which it is killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

  const std::string& TerminalText() const { return terminal_; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  pid_t Pid() const { return pid_; }

 private:
  PtyProcess() = default;
  // One round of reading whatever is ready on the open streams, waiting at most `wait`.
  // False when nothing is open any more.
  bool pump(std::chrono::milliseconds wait);
  template <class Done>
  bool pumpUntil(Done done, std::chrono::milliseconds limit);
  std::optional<std::size_t> waitFor(const std::string& text, const int& fd, std::string_view needle, std::size_t from,
                                     std::chrono::milliseconds limit);
  void reap(bool block);

  pid_t pid_ = -1;
  int primary_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string terminal_;
  std::string out_;
  std::string err_;
};

}  // namespace vexil::testing
