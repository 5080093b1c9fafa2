#pragma once
// Shared pieces of the Win32 platform tests: this binary started again in a child mode, Wine
// detection, temporary directories and bounded polling.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace vexil::win32test {

// The first argument that starts this binary in a child mode instead of running the tests
// (see main.cpp for the modes).
inline constexpr const char* kChildFlag = "--vexil-child";

// Exit codes of the child modes.
inline constexpr int kChildOwned = 10;     // mutex: created and owned (or taken); lock: taken
inline constexpr int kChildNotOwned = 11;  // mutex: another holder; lock: held elsewhere
inline constexpr int kChildFailed = 12;    // the operation failed
inline constexpr int kChildUsage = 13;     // unknown mode or missing arguments
inline constexpr int kChildTimedOut = 14;  // a bounded wait in the child ran out

// The security descriptor of the machine-wide lifecycle mutex: SYSTEM and Administrators only.
inline constexpr const char* kMutexSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// The path of this test binary.
std::string SelfPath();

// Options that run this binary in `mode` with `args`.
platform::SpawnOptions ChildOptions(const std::string& mode, const std::vector<std::string>& args = {});

// Runs a child mode to its end (at most 60 seconds) and returns its exit code; nullopt when it
// could not be started or did not finish.
std::optional<int> RunChild(const std::string& mode, const std::vector<std::string>& args = {});

// True when the process runs under Wine rather than Windows: ntdll exports wine_get_version.
bool RunningUnderWine();

// True when the process runs with administrator rights (an elevated token).
bool Elevated();

// Polls for a file to exist, for at most 30 seconds.
bool WaitForFile(const std::string& path);

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
bool WriteFileText(const std::string& path, const std::string& text);

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// A name no other test run uses: `prefix` + process id + a random number.
std::string UniqueName(const std::string& prefix);

}  // namespace vexil::win32test
