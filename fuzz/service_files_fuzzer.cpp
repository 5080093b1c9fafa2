// libFuzzer target: what the installed service reads back from disk or from the service
// manager — active.json (the release store), startup-diagnostics.json and health.json (the
// supervisor's diagnostics), request.json (the removal helper's request) and a registered service
// command line (split as Windows and as systemd split it).
//
// The first byte chooses the reader; the rest is the input, written to a private directory
// (a memory file system where there is one) for the file readers. Checks:
//   - nothing crashes; every reader answers a value or an error (inspections a status);
//   - a decoded removal request encodes and decodes back to the same request;
//   - the diagnostics read back are sanitised: allowed stages and codes, at most 32 events,
//     diagnostic versions;
//   - a command line that splits into words is re-joined as systemd writes it and splits back
//     into the same words.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "hostservice/removal.hpp"
#include "hostsupervisor/diagnostics.hpp"
#include "hostsupervisor/failure.hpp"
#include "hostupdate/release_store.hpp"
#include "platform/command_line_split.hpp"
#include "platform/file_io.hpp"
#include "platform/service_manager.hpp"

namespace {

using namespace vexil;

// Never destroyed: libFuzzer's exit runs after static destructors.
const std::string& root() {
  static const std::string& r = *[] {
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    Result<std::string> dir = platform::MakeTempDir("vexil-fuzz-service-");
    if (!dir) abort();
    return new std::string(*dir);
  }();
  return r;
}

void write(const std::string& name, std::string_view data) {
  std::ofstream(root() + "/" + name, std::ios::binary | std::ios::trunc) << data;
}

bool allowed(std::string_view value, const auto& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      write(std::string(hostupdate::kActiveStateFile), input);
      (void)hostupdate::ReadActivationState(root());
      break;
    }
    case 1: {
      write(std::string(hostsupervisor::kDiagnosticsFile), input);
      auto [diagnostics, status] = hostsupervisor::ReadLocalDiagnostics(root());
      if (status == "available") {
        if (diagnostics.Events.size() > hostsupervisor::kMaxDiagnosticEvents) abort();
        for (const auto& e : diagnostics.Events) {
          if (!allowed(e.Stage, hostsupervisor::kFailureStages)) abort();
          if (!allowed(e.Code, hostsupervisor::kFailureCodes)) abort();
          if (hostsupervisor::DiagnosticVersion(e.WorkerVersion) != e.WorkerVersion) abort();
        }
      }
      break;
    }
    case 2: {
      write(std::string(hostsupervisor::kHealthFile), input);
      (void)hostsupervisor::InspectHealth(root(), "0.16.3", Time{});
      break;
    }
    case 3: {
      Result<hostservice::RemovalRequest> request = hostservice::decodeRemovalRequest(input);
      if (!request) break;
      Result<std::string> encoded = hostservice::encodeRemovalRequest(*request);
      if (!encoded) abort();
      Result<hostservice::RemovalRequest> again = hostservice::decodeRemovalRequest(*encoded);
      if (!again || again->target != request->target || again->processes.size() != request->processes.size()) abort();
      for (std::size_t i = 0; i < request->processes.size(); ++i) {
        if (again->processes[i].pid != request->processes[i].pid ||
            again->processes[i].created != request->processes[i].created) {
          abort();
        }
      }
      break;
    }
    case 4: {
      (void)platform::SplitServiceCommandLine(input);
      Result<std::vector<std::string>> words = platform::splitUnitCommandLine(input);
      if (!words || words->empty() || !words->front().starts_with('/')) break;
      std::vector<std::string> rest(words->begin() + 1, words->end());
      const std::string joined = platform::systemdExecStart(words->front(), rest);
      Result<std::vector<std::string>> back = platform::splitUnitCommandLine(joined);
      if (!back || *back != *words) abort();
      break;
    }
  }
  return 0;
}
