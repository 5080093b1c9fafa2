// The Win32 platform tests. Started with kChildFlag and a mode, the binary instead plays the
// other process of a cross-process test and reports through its exit code, its standard streams
// or a file.
//
//   exit <code>                   exits with <code>
//   sleep                         waits (at most 120 s, then kChildTimedOut) to be killed
//   mutex <name>                  creates the named mutex: kChildOwned or kChildNotOwned
//   mutex-hold <name> <ready>     creates and owns it, writes <ready>, waits to be killed
//   mutex-lock <name>             takes the named mutex (TryLockNamedMutex with kMutexSddl):
//                                 kChildOwned, or kChildNotOwned when another holder has it
//   mutex-lock-hold <name> <ready>  takes it, writes <ready>, waits to be killed
//   lock <path>                   locks the file: kChildOwned or kChildNotOwned
//   lock-hold <path> <ready>      locks it, writes <ready>, waits to be killed
//   args <out> <args...>          writes its arguments to <out>, each followed by a NUL
//   exepath <out>                 writes ExecutablePath() to <out>
//   parent <out>                  writes ParentProcessId() to <out>
//   output                        writes "out\n" to stdout, "err\n" to stderr and exits 3
//   stdin                         reads standard input to its end, prints the byte count
//   env <name>                    prints the variable's value, or "<unset>"
//   cwd                           prints the working directory
//   interrupt <ready>             writes <ready>, waits (30 s) for a console interrupt: exit 0
//   trust-root add|remove <pem>   puts the certificate into the machine's "ROOT" store, or takes
//                                 it out (the Wine Rescue session trusts its Bridge CA so)
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/encoding.hpp"
#include "platform/executable.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/interrupt.hpp"
#include "platform/named_mutex.hpp"
#include "platform/native_files.hpp"
#include "platform/process_identity.hpp"
#include "platform/std_streams.hpp"
#include "machine_store.hpp"
#include "support.hpp"

namespace {

using namespace vexil;
using namespace vexil::win32test;
using namespace std::chrono_literals;

[[noreturn]] void waitToBeKilled() {
  std::this_thread::sleep_for(120s);
  std::exit(kChildTimedOut);
}

int print(std::string_view text) { return platform::WriteStdout(AsBytes(text)) ? kChildFailed : 0; }

int runChild(const std::vector<std::string>& a) {
  const std::string& mode = a[0];
  const std::size_t n = a.size() - 1;  // arguments after the mode
  if (mode == "exit" && n == 1) return std::stoi(a[1]);
  if (mode == "sleep") waitToBeKilled();
  if (mode == "mutex" && n == 1) {
    auto mutex = platform::NamedMutex::Create(a[1]);
    if (!mutex) return kChildFailed;
    return mutex->Owned() ? kChildOwned : kChildNotOwned;
  }
  if (mode == "mutex-hold" && n == 2) {
    auto mutex = platform::NamedMutex::Create(a[1]);
    if (!mutex || !mutex->Owned() || !WriteFileText(a[2], "held")) return kChildFailed;
    waitToBeKilled();
  }
  if (mode == "mutex-lock" && n == 1) {
    auto lock = platform::TryLockNamedMutex(a[1], kMutexSddl);
    if (lock) return kChildOwned;
    return Is(lock.error(), platform::ErrMutexHeld) ? kChildNotOwned : kChildFailed;
  }
  if (mode == "mutex-lock-hold" && n == 2) {
    auto lock = platform::TryLockNamedMutex(a[1], kMutexSddl);
    if (!lock || !WriteFileText(a[2], "held")) return kChildFailed;
    waitToBeKilled();
  }
  if (mode == "lock" && n == 1) {
    auto lock = platform::FileLock::TryLock(a[1], 0600);
    if (lock) return kChildOwned;
    return Is(lock.error(), platform::ErrLockHeld) ? kChildNotOwned : kChildFailed;
  }
  if (mode == "lock-hold" && n == 2) {
    auto lock = platform::FileLock::TryLock(a[1], 0600);
    if (!lock || !WriteFileText(a[2], "held")) return kChildFailed;
    waitToBeKilled();
  }
  if (mode == "args" && n >= 1) {
    std::string text;
    for (std::size_t i = 2; i < a.size(); ++i) text += a[i] + '\0';
    return WriteFileText(a[1], text) ? 0 : kChildFailed;
  }
  if (mode == "exepath" && n == 1) {
    auto exe = platform::ExecutablePath();
    return exe && WriteFileText(a[1], *exe) ? 0 : kChildFailed;
  }
  if (mode == "parent" && n == 1) {
    return WriteFileText(a[1], std::to_string(platform::ParentProcessId())) ? 0 : kChildFailed;
  }
  if (mode == "output") {
    if (platform::WriteStdout(AsBytes("out\n")) || platform::WriteStderr(AsBytes("err\n"))) return kChildFailed;
    return 3;
  }
  if (mode == "stdin") {
    std::size_t total = 0;
    std::uint8_t buffer[4096];
    for (;;) {
      auto got = platform::ReadStdin(buffer);
      if (!got) return kChildFailed;
      if (*got == 0) break;
      total += *got;
    }
    return print(std::to_string(total));
  }
  if (mode == "env" && n == 1) {
    auto value = platform::LookupEnv(a[1]);
    return print(value ? *value : "<unset>");
  }
  if (mode == "cwd") {
    std::string dir;
    if (!platform::native::WorkingDirectory(dir).ok()) return kChildFailed;
    return print(dir);
  }
  if (mode == "interrupt" && n == 1) {
    boost::asio::io_context io;
    platform::InterruptWatcher watcher(io.get_executor());
    int code = kChildTimedOut;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto kind = co_await watcher.Wait();
          if (kind == platform::InterruptKind::kInterrupt) code = 0;
          io.stop();
        },
        boost::asio::detached);
    if (!WriteFileText(a[1], "watching")) return kChildFailed;
    io.run_for(30s);
    return code;
  }
  if (mode == "trust-root" && n == 2 && (a[1] == "add" || a[1] == "remove")) {
    const std::vector<std::uint8_t> der = DerOfPem(ReadFileText(a[2]));
    if (der.empty()) return kChildFailed;
    if (a[1] == "add") return AddToMachineStore(L"ROOT", der) == 0 ? 0 : kChildFailed;
    return RemoveFromMachineStore(L"ROOT", der) ? 0 : kChildFailed;
  }
  return kChildUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == kChildFlag) {
    std::vector<std::string> args(argv + 2, argv + argc);
    return runChild(args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
