#include "platform/process_identity.hpp"

#include <charconv>

namespace vexil::platform {

namespace {

// 100-ns ticks from 1601-01-01 to 1970-01-01 UTC.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ULL;
constexpr std::uint64_t kFileTimeTicksPerSecond = 10000000ULL;

}  // namespace

std::uint64_t fileTimeFromBoot(std::uint64_t bootTime, std::uint64_t startTicks, std::uint64_t ticksPerSecond) {
  if (ticksPerSecond == 0) ticksPerSecond = 1;
  const std::uint64_t seconds = startTicks / ticksPerSecond;
  const std::uint64_t rest = startTicks % ticksPerSecond;
  return kUnixEpochFileTime + (bootTime + seconds) * kFileTimeTicksPerSecond +
         rest * kFileTimeTicksPerSecond / ticksPerSecond;
}

Result<std::uint64_t> statStartTicks(std::string_view stat) {
  // "pid (comm) state ppid ..." : the fields after the last ")" start with field 3 (state), so
  // the start time (field 22) is the 20th of them.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Error::New("malformed process status");
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3;; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (field == 22) {
      std::uint64_t ticks = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (ec != std::errc() || ptr != value.data() + value.size()) break;
      return ticks;
    }
    rest.remove_prefix(end);
  }
  return Error::New("malformed process status");
}

}  // namespace vexil::platform
