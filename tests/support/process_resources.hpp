#pragma once
// Test support: what a running process holds, read from /proc (Linux): its open file
// descriptors, its threads and its peak resident memory.
//
//   std::optional<testing::ProcessResources> idle = testing::WaitSettled(pid);   // before the load
//   ... load ...
//   auto after = testing::WaitForResources(pid, *idle);    // back to idle, or what it holds then
//   EXPECT_EQ(after, *idle) << testing::DescribeDescriptors(pid);
//   std::optional<std::uint64_t> peak = testing::PeakResidentKiB(pid);   // VmHWM
//
// Every wait is a bounded poll: a process that never settles fails the test, it does not hang it.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vexil::testing {

struct ProcessResources {
  std::size_t descriptors = 0;  // entries of /proc/<pid>/fd
  std::size_t threads = 0;      // entries of /proc/<pid>/task

  friend bool operator==(const ProcessResources&, const ProcessResources&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ProcessResources& r) {
    return out << r.descriptors << " descriptors, " << r.threads << " threads";
  }
};

namespace detail {

inline std::optional<std::size_t> countEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  if (ec) return std::nullopt;
  return n;
}

inline std::filesystem::path procDir(pid_t pid) { return std::filesystem::path("/proc") / std::to_string(pid); }

}  // namespace detail

// The process's counts now; nullopt when it has gone (or /proc cannot be read).
inline std::optional<ProcessResources> ReadResources(pid_t pid) {
  std::optional<std::size_t> fds = detail::countEntries(detail::procDir(pid) / "fd");
  std::optional<std::size_t> tasks = detail::countEntries(detail::procDir(pid) / "task");
  if (!fds || !tasks) return std::nullopt;
  return ProcessResources{*fds, *tasks};
}

// A field of /proc/<pid>/status given in kB ("VmHWM", "VmRSS"), in KiB; nullopt when absent.
inline std::optional<std::uint64_t> StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in(detail::procDir(pid) / "status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(field + ":")) continue;
    std::istringstream value(line.substr(field.size() + 1));
    std::uint64_t kib = 0;
    if (value >> kib) return kib;
  }
  return std::nullopt;
}

// The peak resident set size (VmHWM) in KiB.
inline std::optional<std::uint64_t> PeakResidentKiB(pid_t pid) { return StatusKiB(pid, "VmHWM"); }

// One line per open descriptor ("7 -> socket:[123]"), sorted: for the message of a failed check.
inline std::string DescribeDescriptors(pid_t pid) {
  std::error_code ec;
  std::vector<std::string> lines;
  for (std::filesystem::directory_iterator it(detail::procDir(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
    lines.push_back(it->path().filename().string() + " -> " + (linkError ? "?" : target.string()));
  }
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Waits until the counts have stayed the same for `quiet` (sampled every 50 ms) and returns
// them; nullopt when they still change after `bound`, or the process has gone.
inline std::optional<ProcessResources> WaitSettled(pid_t pid,
                                                   std::chrono::milliseconds quiet = std::chrono::seconds(1),
                                                   std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::optional<ProcessResources> last = ReadResources(pid);
  auto since = std::chrono::steady_clock::now();
  while (last && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::optional<ProcessResources> now = ReadResources(pid);
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return last;
    }
  }
  return std::nullopt;
}

// Waits (bounded) until the process holds `target`; returns what it holds when the wait ends
// (equal to `target` on success; nullopt when the process has gone).
inline std::optional<ProcessResources> WaitForResources(pid_t pid, const ProcessResources& target,
                                                        std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::optional<ProcessResources> now = ReadResources(pid);
  while (now && *now != target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = ReadResources(pid);
  }
  return now;
}

}  // namespace vexil::testing
