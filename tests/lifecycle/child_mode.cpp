// The test binary as a child process: see support.hpp for the modes.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lifecycle/control.hpp"
#include "lifecycle/native_cleanup.hpp"
#include "support.hpp"

namespace vexil::lifecycle::testing {
namespace {

std::vector<std::string> ownArguments() {
  std::string all = readFile("/proc/self/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void writeResult(const std::string& text) {
  const char* path = std::getenv(kResultVariable);
  if (path == nullptr) return;
  writeFile(std::string(path) + ".tmp", text);
  std::filesystem::rename(std::string(path) + ".tmp", path);
}

// The "cleanup" command as the host entry parses it.
[[noreturn]] void runCleanupHelper(const std::vector<std::string>& args) {
  std::string target;
  std::string helper;
  std::int64_t parent = 0;
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    if (args[i] == "--target") target = args[i + 1];
    if (args[i] == "--parent-pid") parent = std::stoll(args[i + 1]);
    if (args[i] == "--cleanup-helper") helper = args[i + 1];
  }
  Error err = RunNativeCleanup(target, parent, helper);
  writeResult(err ? err.Message() : "ok");
  std::_Exit(err ? 1 : 0);
}

const bool kChildMode = [] {
  const char* mode = std::getenv(kChildVariable);
  if (mode == nullptr) return false;
  const std::vector<std::string> args = ownArguments();
  if (args.size() > 1 && args[1] == "cleanup") runCleanupHelper(args);
  const std::string m = mode;
  if (m.starts_with("mutex:")) {
    auto control = NewWindowsControl("", m.substr(6));
    if (!control.ok()) std::_Exit(2);
    auto owner = (*control)->Acquire();
    std::_Exit(!owner.ok() ? 2 : *owner ? 0 : 1);
  }
  if (m.starts_with("bootstrap:")) {
    Error err = ScheduleSelfDelete(m.substr(10));
    if (err) writeResult("bootstrap: " + err.Message());
    std::_Exit(err ? 1 : 0);
  }
  std::_Exit(3);
}();

}  // namespace
}  // namespace vexil::lifecycle::testing
