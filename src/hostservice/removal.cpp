#include "hostservice/removal.hpp"

#include <algorithm>
#include <thread>

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/scope_exit.hpp"
#include "hostservice/copy_executable.hpp"
#include "platform/command_line_split.hpp"
#include "platform/detached_shell.hpp"
#include "platform/executable.hpp"
#include "platform/file_hash.hpp"
#include "platform/file_io.hpp"
#include "platform/link_node.hpp"
#include "platform/native_files.hpp"
#include "platform/protected_node.hpp"
#include "platform/remove_tree.hpp"

// request.json as written: the creation time split the way a Windows FILETIME is.
namespace vexil::hostservice::wire {

struct FileTime {
  std::uint32_t LowDateTime = 0;
  std::uint32_t HighDateTime = 0;
};

struct Process {
  std::uint32_t pid = 0;
  FileTime created;
};

struct Request {
  std::string target;
  std::vector<Process> processes;
};

}  // namespace vexil::hostservice::wire

template <>
inline constexpr auto vexil::json::kFields<vexil::hostservice::wire::FileTime> = vexil::json::Fields(
    vexil::json::Field("LowDateTime", &vexil::hostservice::wire::FileTime::LowDateTime),
    vexil::json::Field("HighDateTime", &vexil::hostservice::wire::FileTime::HighDateTime));
template <>
inline constexpr auto vexil::json::kFields<vexil::hostservice::wire::Process> = vexil::json::Fields(
    vexil::json::Field("pid", &vexil::hostservice::wire::Process::pid),
    vexil::json::Field("created", &vexil::hostservice::wire::Process::created));
template <>
inline constexpr auto vexil::json::kFields<vexil::hostservice::wire::Request> = vexil::json::Fields(
    vexil::json::Field("target", &vexil::hostservice::wire::Request::target),
    vexil::json::Field("processes", &vexil::hostservice::wire::Request::processes));

namespace vexil::hostservice {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRandomTargetBytes = 16;
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// The directory that ProgramData names; Linux reads an unset one as /var/lib. On Windows an unset
// ProgramData leaves a relative base, which no absolute path ever matches.
std::string programDataBase() {
  if (auto value = platform::LookupEnv("ProgramData"); value && !value->empty()) return *value;
  return build::kWindowsTarget ? std::string() : std::string("/var/lib");
}

std::string vexilDir() { return platform::JoinPath({programDataBase(), "Vexil"}); }
std::string hostRoot() { return platform::JoinPath({programDataBase(), "Vexil", "Host"}); }

std::string parentOf(const std::string& path) { return platform::JoinPath({path, ".."}); }

// Two cleaned absolute paths naming the same place, compared as the file system compares names.
bool samePath(const std::string& a, const std::string& b) {
  if (!platform::IsAbsPath(a) || !platform::IsAbsPath(b)) return false;
  return platform::SamePathText(platform::CleanPath(a), platform::CleanPath(b));
}

bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Error writeNewFile(const std::string& path, std::string_view content) {
  auto file = platform::File::CreateExclusive(path, 0600);
  if (!file) return file.error();
  Error writeErr = file->WriteAll(AsBytes(content));
  Error syncErr = writeErr ? Error() : file->Sync();
  Error closeErr = file->Close();
  return Join(writeErr, syncErr, closeErr);
}

const Error& unsafeShellPath() {
  static const Error err = Error::New("cleanup directory must be a local path without shell syntax");
  return err;
}

Error invalidCleanupDir() { return Error::New("invalid generated cleanup directory"); }

// Characters that mean something to cmd.exe inside or around double quotes (":" also keeps out
// alternate data streams and a second volume).
constexpr std::string_view kCmdSyntax = "\"%!:&|<>^\r\n";
// The same, plus what sh still reads inside double quotes.
constexpr std::string_view kShSyntax = "\"%!:&|<>^\r\n$`\\";

}  // namespace

std::string cleanupHelperName() { return "vexil-host-cleanup" + std::string(platform::kExecutableSuffix); }

std::string installedExecutable(const std::string& root) {
  return platform::JoinPath({root, "bin", "vexil-host" + std::string(platform::kExecutableSuffix)});
}

Error validateHostRoot(const std::string& root) {
  if (!samePath(root, hostRoot())) return Errorf("refusing unsafe Host removal target %q", root);
  return {};
}

Error validateRemovalTarget(const std::string& target) {
  const Error refused = Error::New("refusing unrecognized Host removal target");
  if (!platform::IsAbsPath(target)) return refused;
  const std::string clean = platform::CleanPath(target);
  if (!samePath(parentOf(clean), vexilDir())) return refused;
  const std::string name = platform::BaseName(clean);
  if (!name.starts_with(kRemovalTargetPrefix)) return refused;
  const std::string_view suffix = std::string_view(name).substr(kRemovalTargetPrefix.size());
  if (suffix.size() != 2 * kRandomTargetBytes || !isHex(suffix)) return refused;
  return rejectRemovalLinks(clean);
}

Error rejectRemovalLinks(const std::string& path) {
  auto abs = platform::AbsPath(path);
  if (!abs) return abs.error();
  std::string at = *abs;
  for (;;) {
    Result<bool> link = platform::IsLinkNode(at);
    if (!link) {
      if (!Is(link.error(), platform::ErrNotExist)) return link.error();
    } else if (*link) {
      return Error::New("Host cleanup path crosses a reparse point");
    }
    std::string parent = parentOf(at);
    if (parent == at) return {};  // the volume root
    at = std::move(parent);
  }
}

Error removeHostTree(const std::string& target) {
  if (Error err = validateRemovalTarget(target)) return err;
  const std::string clean = platform::CleanPath(target);
  // The walk below opens the parent once and does everything relative to it, never following a
  // link; here only whether there is a parent at all.
  Result<bool> parent = platform::IsLinkNode(parentOf(clean));
  if (!parent) {
    if (Is(parent.error(), platform::ErrNotExist)) return {};
    return Errorf("open Vexil installation directory: %w", parent.error());
  }
  if (*parent) {
    return Errorf("open Vexil installation directory: %w", Error::New("Host cleanup path crosses a reparse point"));
  }
  if (Error err = platform::RemoveTree(clean)) return Errorf("remove Vexil Host installation: %w", err);
  return {};
}

Result<std::string> windowsCleanupCommand(const std::string& dir) {
  const bool drive = dir.size() >= 2 && dir[1] == ':' &&
                     ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z'));
  if (!drive || dir.find_first_of(kCmdSyntax, 2) != std::string::npos) return unsafeShellPath();
  const std::size_t last = dir.find_last_of("\\/");
  if (dir.size() < 3 || (dir[2] != '\\' && dir[2] != '/') || last == std::string::npos ||
      !std::string_view(dir).substr(last + 1).starts_with(kRemovalDirPrefix)) {
    return invalidCleanupDir();
  }
  const std::string parent = last == 2 ? dir.substr(0, 3) : dir.substr(0, last);
  const std::string helper = dir + "\\" + cleanupHelperName();
  const std::string request = dir + "\\" + std::string(kRemovalRequestName);
  const std::string ready = dir + "\\" + std::string(kReadyMarkerName);
  return Sprintf("start \"\" /b /wait \"%s\" cleanup-host & del /f /q \"%s\" \"%s\" \"%s\" & cd /d \"%s\" & rd \"%s\"",
                 helper, request, ready, helper, parent, dir);
}

Result<std::string> posixCleanupCommand(const std::string& dir) {
  if (dir.find_first_of(kShSyntax) != std::string::npos) return unsafeShellPath();
  const std::size_t last = dir.find_last_of('/');
  if (dir.empty() || dir.front() != '/' || last == std::string::npos ||
      !std::string_view(dir).substr(last + 1).starts_with(kRemovalDirPrefix)) {
    return invalidCleanupDir();
  }
  const std::string parent = last == 0 ? std::string("/") : dir.substr(0, last);
  const std::string helper = dir + "/" + cleanupHelperName();
  const std::string request = dir + "/" + std::string(kRemovalRequestName);
  const std::string ready = dir + "/" + std::string(kReadyMarkerName);
  return Sprintf("\"%s\" cleanup-host; /bin/rm -f -- \"%s\" \"%s\" \"%s\"; cd \"%s\"; /bin/rmdir -- \"%s\"", helper,
                 request, ready, helper, parent, dir);
}

Result<std::string> cleanupCommand(const std::string& dir) {
  return build::kWindowsTarget ? windowsCleanupCommand(dir) : posixCleanupCommand(dir);
}

Error retireHostService(platform::ServiceManager& manager, const std::string& root, const std::string& name) {
  if (Error err = validateHostRoot(root)) return err;
  auto service = manager.Open(name);
  if (!service) {
    if (Is(service.error(), platform::ErrServiceDoesNotExist) ||
        Is(service.error(), platform::ErrServiceMarkedForDelete)) {
      return {};
    }
    return service.error();
  }
  auto config = (*service)->QueryConfig();
  if (!config) return config.error();
  auto words = platform::SplitServiceCommandLine(config->commandLine);
  if (!words || words->size() != 2 || (*words)[1] != "service" ||
      !samePath((*words)[0], installedExecutable(root))) {
    return Error::New("refusing to remove an unexpected Host service image");
  }
  if (Error err = (*service)->Delete(); err && !Is(err, platform::ErrServiceMarkedForDelete)) {
    return Errorf("delete Vexil Host service: %w", err);
  }
  return {};
}

Result<std::string> encodeRemovalRequest(const RemovalRequest& request) {
  wire::Request out;
  out.target = request.target;
  for (const RemovalProcess& p : request.processes) {
    out.processes.push_back(wire::Process{
        p.pid, wire::FileTime{static_cast<std::uint32_t>(p.created), static_cast<std::uint32_t>(p.created >> 32)}});
  }
  return json::Encode(out);
}

Result<RemovalRequest> decodeRemovalRequest(std::string_view text) {
  wire::Request in;
  if (Error err = json::Decode(text, in)) return Errorf("decode Host removal request: %w", err);
  RemovalRequest request;
  request.target = in.target;
  for (const wire::Process& p : in.processes) {
    request.processes.push_back(RemovalProcess{
        p.pid, (static_cast<std::uint64_t>(p.created.HighDateTime) << 32) | p.created.LowDateTime});
  }
  return request;
}

ScheduleOptions defaultScheduleOptions() {
  ScheduleOptions options;
  options.spawn = platform::SpawnDetachedShell;
  return options;
}

Error scheduleRemoval(const std::string& executable, const std::string& root, platform::ProcessId supervisor,
                      const ScheduleOptions& options) {
  if (Error err = validateHostRoot(root)) return err;
  if (!platform::PathExists(root)) return {};  // nothing to remove, or already scheduled
  if (Error err = rejectRemovalLinks(root)) return err;

  auto dir = platform::MakeTempDir(kRemovalDirPrefix);
  if (!dir) return dir.error();
  // Until the helper runs, the directory and everything in it are ours to delete again.
  ScopeExit discardDir([&] { (void)platform::RemoveTree(*dir); });
  if (Error err = platform::SecureNode(*dir)) return err;

  const std::string helper = platform::JoinPath({*dir, cleanupHelperName()});
  if (Error err = CopyExecutable(executable, helper)) return Errorf("copy cleanup helper: %w", err);
  auto running = platform::FileSHA256(executable);
  if (!running) return running.error();
  auto copied = platform::FileSHA256(helper);
  if (!copied) return copied.error();
  if (*running != *copied) return Error::New("cleanup helper copy differs from running Host");

  std::vector<std::uint8_t> random(kRandomTargetBytes);
  if (Error err = FillRandom(random)) return err;
  const std::string target =
      platform::JoinPath({parentOf(platform::CleanPath(root)), std::string(kRemovalTargetPrefix) + encoding::Hex(random)});

  RemovalRequest request{target, {}};
  auto self = platform::CurrentProcessIdentity();
  if (!self) return self.error();
  request.processes.push_back(RemovalProcess{static_cast<std::uint32_t>(self->pid), self->created});
  if (supervisor != 0) {
    auto parent = platform::DescribeProcess(supervisor);
    if (!parent) return Errorf("open Host supervisor: %w", parent.error());
    if (!samePath(parent->image, installedExecutable(root))) {
      return Error::New("revoked worker parent is not the installed Host supervisor");
    }
    request.processes.push_back(
        RemovalProcess{static_cast<std::uint32_t>(parent->identity.pid), parent->identity.created});
  }
  auto encoded = encodeRemovalRequest(request);
  if (!encoded) return encoded.error();
  if (Error err = writeNewFile(platform::JoinPath({*dir, kRemovalRequestName}), *encoded)) {
    return Errorf("write Host removal request: %w", err);
  }

  auto command = cleanupCommand(*dir);
  if (!command) return command.error();
  if (auto started = options.spawn(*command, *dir); !started) {
    return Errorf("start native Host cleanup: %w", started.error());
  }
  discardDir.Release();  // the helper's own from here on

  const std::string ready = platform::JoinPath({*dir, kReadyMarkerName});
  const auto deadline = Clock::now() + options.readyTimeout;
  for (;;) {
    if (platform::PathExists(ready)) {
      // A directory is moved without "replace" (Windows refuses that flag for directories); the
      // target's random name is new anyway.
      const platform::native::Status moved = platform::native::Rename(root, target, false);
      if (!moved.ok()) return Errorf("retire old Host installation: %w", Error::New(moved.text));
      return {};
    }
    if (Clock::now() >= deadline) return Error::New("native Host cleanup did not become ready");
    std::this_thread::sleep_for(options.readyPoll);
  }
}

Error scheduleRemoval(const std::string& executable, const std::string& root, platform::ProcessId supervisor) {
  return scheduleRemoval(executable, root, supervisor, defaultScheduleOptions());
}

CleanupOptions defaultCleanupOptions() {
  CleanupOptions options;
  options.executablePath = platform::ExecutablePath;
  return options;
}

Error runNativeHostCleanup(const CleanupOptions& options) {
  auto self = options.executablePath();
  if (!self) return self.error();
  if (platform::BaseName(*self) != cleanupHelperName()) {
    return Error::New("cleanup must run from its private helper");
  }
  const std::string dir = parentOf(platform::CleanPath(*self));
  if (auto command = cleanupCommand(dir); !command) return command.error();
  if (Error err = rejectRemovalLinks(dir)) return err;
  if (Error err = platform::VerifyNode(dir)) return err;

  auto text = platform::ReadWholeFile(platform::JoinPath({dir, kRemovalRequestName}), kMaxRequestBytes);
  if (!text) return text.error();
  auto request = decodeRemovalRequest(*text);
  if (!request) return request.error();
  if (Error err = validateRemovalTarget(request->target)) return err;
  if (request->processes.empty() || request->processes.size() > 2) {
    return Error::New("invalid retiring Host processes");
  }

  // Each id is bound to the process that wrote the request: a reused id is never waited for.
  std::vector<platform::ProcessHandle> retiring;
  for (const RemovalProcess& p : request->processes) {
    auto process = platform::ProcessHandle::Open(p.pid);
    if (!process) return Errorf("open retiring Host: %w", process.error());
    auto created = process->CreationTime();
    if (!created) return Errorf("open retiring Host: %w", created.error());
    if (*created != p.created) return Error::New("retiring Host process identity changed");
    retiring.push_back(std::move(*process));
  }

  if (Error err = writeNewFile(platform::JoinPath({dir, kReadyMarkerName}), "")) {
    return Errorf("create cleanup ready marker: %w", err);
  }

  const auto exitDeadline = Clock::now() + options.exitTimeout;
  for (const platform::ProcessHandle& process : retiring) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exitDeadline - Clock::now());
    auto exited = process.WaitExit(std::max(left, std::chrono::milliseconds(0)));
    if (!exited) return exited.error();
    if (!*exited) return Error::New("retiring Host processes did not exit within one minute");
  }

  const auto removeDeadline = Clock::now() + options.removeTimeout;
  for (;;) {
    Error err = removeHostTree(request->target);
    if (!err || Clock::now() >= removeDeadline) return err;
    std::this_thread::sleep_for(options.removeRetry);
  }
}

Error RunNativeHostCleanup() { return runNativeHostCleanup(defaultCleanupOptions()); }

}  // namespace vexil::hostservice
