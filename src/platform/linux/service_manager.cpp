#include "platform/service_manager.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "platform/command_run.hpp"
#include "platform/file_io.hpp"
#include "platform/linux/system_error.hpp"
#include "platform/linux/unique_fd.hpp"
#include "platform/protected_node.hpp"

namespace vexil::platform {

using linux_impl::errnoError;
using linux_impl::pathError;

namespace {

constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
constexpr const char* kUnitDirVariable = "VEXIL_SYSTEMD_UNIT_DIR";
constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";
// "enable --now" of a Type=notify unit returns once the service reported READY=1 or systemd gave
// up on it (TimeoutStartSec, 90 s by default); the bound here lies beyond that.
constexpr std::chrono::seconds kSystemctlTimeout{150};
constexpr std::size_t kUnitFileLimit = 64 * 1024;

std::string unitDir() {
  auto dir = LookupEnv(kUnitDirVariable);
  return dir && !dir->empty() ? *dir : kDefaultUnitDir;
}

std::string unitName(const std::string& service) { return service + ".service"; }

// Whether systemctl's complaint means that the unit is unknown to systemd.
bool unitUnknown(std::string_view err) {
  return err.find("not found") != std::string_view::npos || err.find("not loaded") != std::string_view::npos ||
         err.find("does not exist") != std::string_view::npos;
}

// Runs systemctl with `args`; a non-zero exit becomes "systemctl <args>: <its first complaint
// line, or the exit status>", wrapping ErrServiceDoesNotExist when it names an unknown unit.
Result<std::string> systemctl(const std::vector<std::string>& args) {
  auto ran = RunCommand({.program = "systemctl", .args = args}, kSystemctlTimeout);
  std::string command = "systemctl";
  for (const auto& arg : args) command += " " + arg;
  if (!ran) return Errorf("%s: %w", command, ran.error());
  if (ran->exitCode == 0) return std::move(ran->out);
  std::string_view complaint = TrimSpace(ran->err);
  complaint = complaint.substr(0, complaint.find('\n'));
  if (complaint.empty()) return Errorf("%s: exit status %d", command, ran->exitCode);
  if (unitUnknown(complaint)) return Errorf("%s: %s: %w", command, complaint, ErrServiceDoesNotExist);
  return Errorf("%s: %s", command, complaint);
}

Error systemctlRun(const std::vector<std::string>& args) {
  auto out = systemctl(args);
  return out ? Error() : out.error();
}

// Texts that go into a unit's [Unit] section: "%" is a specifier there, and a line ends at a
// line feed, so control characters are refused.
Result<std::string> unitText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Errorf("unit text %q holds a control character", text);
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

Result<std::string> unitFile(const ServiceDefinition& definition) {
  if (definition.commandLine.find_first_of("\r\n") != std::string::npos) {
    return Errorf("service command line %q holds a line break", definition.commandLine);
  }
  std::string description = definition.displayName;
  if (!definition.description.empty()) description += " (" + definition.description + ")";
  auto described = unitText(description);
  if (!described) return described.error();
  return "[Unit]\n"
         "Description=" + *described + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + definition.commandLine + "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "TimeoutStopSec=35\n"
         "KillMode=mixed\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The value of `key=` in a unit file's text (the last assignment wins, as systemd reads it).
std::string unitValue(std::string_view text, std::string_view key) {
  std::string value;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      value = std::string(line.substr(key.size() + 1));
    }
  }
  return value;
}

Error unitMissing(const std::string& path) { return Errorf("%s: %w", path, ErrServiceDoesNotExist); }

// Writes the unit file: a protected temporary sibling renamed over the target, then the target
// secured and verified again.
Error writeUnit(const std::string& dir, const std::string& path, const ServiceDefinition& definition) {
  auto text = unitFile(definition);
  if (!text) return text.error();
  const std::string temp = dir + "/." + unitName(definition.name) + "." + std::to_string(::getpid()) + ".tmp";
  // A temporary file left by a process of the same id that died mid-write.
  if (Error err = RemoveFile(temp); err && !Is(err, ErrNotExist)) return err;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  WriteFailure failed = ReplaceFileDurably(dir, path, temp, {bytes, text->size()},
                                           {.mode = 0600, .prepareTemp = SecureNode});
  if (failed) return Errorf("write unit %s: %w", path, failed.error);
  if (Error err = SecureNode(path)) return err;
  return VerifyNode(path);
}

class SystemdService final : public Service {
 public:
  SystemdService(std::string name, std::string dir)
      : name_(std::move(name)), dir_(std::move(dir)), path_(dir_ + "/" + unitName(name_)) {}

  Error Start() override { return systemctlRun({"enable", "--now", unitName(name_)}); }

  Error Stop() override { return systemctlRun({"stop", "--no-block", unitName(name_)}); }

  Result<ServiceState> Query() override {
    auto out = systemctl({"show", "--property=ActiveState", "--value", unitName(name_)});
    if (!out) return out.error();
    const std::string_view state = TrimSpace(*out);
    if (state == "active" || state == "reloading") return ServiceState::kRunning;
    if (state == "inactive" || state == "failed") return ServiceState::kStopped;
    if (state == "activating") return ServiceState::kStartPending;
    if (state == "deactivating") return ServiceState::kStopPending;
    return ServiceState::kOther;
  }

  Result<ServiceConfig> QueryConfig() override {
    auto text = ReadWholeFile(path_, kUnitFileLimit);
    if (!text) return Is(text.error(), ErrNotExist) ? unitMissing(path_) : text.error();
    ServiceConfig config;
    config.commandLine = unitValue(*text, "ExecStart");
    // "Display name (description)", as Create writes it.
    std::string description = unitValue(*text, "Description");
    if (auto open = description.find(" ("); open != std::string::npos && description.ends_with(')')) {
      description.resize(open);
    }
    std::string display;
    for (std::size_t i = 0; i < description.size(); ++i) {
      display.push_back(description[i]);
      if (description[i] == '%' && i + 1 < description.size() && description[i + 1] == '%') ++i;
    }
    config.displayName = std::move(display);
    config.account = "root";
    return config;
  }

  Error ChangeConfig(const ServiceDefinition& definition) override {
    ServiceDefinition rewritten = definition;
    rewritten.name = name_;
    if (Error err = writeUnit(dir_, path_, rewritten)) return err;
    return systemctlRun({"daemon-reload"});
  }

  // systemd has no stepped restart delays: the unit's Restart=on-failure with RestartSec=5 is the
  // whole recovery, and it applies to error exits as well as crashes.
  Error SetRecovery(const ServiceRecovery&) override { return {}; }
  Error SetNonCrashRecovery() override { return {}; }

  Error Delete() override {
    if (!PathExists(path_)) return unitMissing(path_);
    if (Error err = systemctlRun({"disable", unitName(name_)}); err && !Is(err, ErrServiceDoesNotExist)) return err;
    if (Error err = RemoveFile(path_); err) return Is(err, ErrNotExist) ? unitMissing(path_) : err;
    if (Error err = SyncDir(dir_)) return err;
    return systemctlRun({"daemon-reload"});
  }

 private:
  std::string name_;
  std::string dir_;
  std::string path_;
};

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(std::string dir) : dir_(std::move(dir)) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    const std::string path = dir_ + "/" + unitName(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? unitMissing(path) : pathError("stat", path, errno);
    }
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(name, dir_));
  }

  Result<std::unique_ptr<Service>> Create(const ServiceDefinition& definition) override {
    const std::string path = dir_ + "/" + unitName(definition.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return Errorf("%s: the specified service already exists", path);
    if (errno != ENOENT) return pathError("stat", path, errno);
    if (Error err = writeUnit(dir_, path, definition)) return err;
    if (Error err = systemctlRun({"daemon-reload"})) return err;
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(definition.name, dir_));
  }

 private:
  std::string dir_;
};

// ---- The service side: the notification socket and the stop request.

// A datagram socket connected to the service manager's NOTIFY_SOCKET: a path, or an abstract
// name written with a leading "@".
class Notifier {
 public:
  static Result<std::unique_ptr<Notifier>> Open(const std::string& address) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (address.size() < 2 || (address[0] != '/' && address[0] != '@') || address.size() >= sizeof addr.sun_path) {
      return Errorf("%s %q is not a socket address", kNotifySocketVariable, address);
    }
    std::memcpy(addr.sun_path, address.data(), address.size());
    if (address[0] == '@') addr.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    // A path's length covers its terminating NUL; an abstract name's does not.
    if (address[0] == '/') ++length;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errorf("create notification socket: %w", errnoError(errno));
    auto notifier = std::unique_ptr<Notifier>(new Notifier(fd));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
      return Errorf("connect to %s %s: %w", kNotifySocketVariable, address, errnoError(errno));
    }
    return notifier;
  }
  ~Notifier() { ::close(fd_); }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  Error Send(std::string_view message) {
    ssize_t n = 0;
    do {
      n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Errorf("notify service manager %q: %w", message, errnoError(errno));
    return {};
  }

 private:
  explicit Notifier(int fd) : fd_(fd) {}
  int fd_;
};

using Fd = linux_impl::UniqueFd;

// Waits until one of the descriptors is readable, up to `timeout` (negative: no limit). Returns
// the index of the first readable one, or -1 at the time-out.
int waitReadable(std::initializer_list<int> fds, std::chrono::milliseconds timeout) {
  pollfd polled[2]{};
  nfds_t count = 0;
  for (int fd : fds) polled[count++] = {fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int rc = ::poll(polled, count, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents != 0) return static_cast<int>(i);
    }
  }
}

// Ends the service process with its exit status. The run function has returned, so nothing of
// it runs any more; stdio is flushed by exit.
[[noreturn]] void exitService(const std::string& name, const Error& result) {
  if (result) std::fprintf(stderr, "%s: %s\n", name.c_str(), result.Message().c_str());
  std::exit(result ? kServiceExitRunFailed : 0);
}

}  // namespace

Result<std::unique_ptr<ServiceManager>> ServiceManager::Connect() {
  return std::unique_ptr<ServiceManager>(std::make_unique<SystemdManager>(unitDir()));
}

Result<bool> StartedByServiceManager() {
  auto socket = LookupEnv(kNotifySocketVariable);
  return socket.has_value() && !socket->empty();
}

// The stop request is SIGTERM, blocked in this thread before the run function's thread starts
// (which inherits the mask) and read from a signalfd; the run function's end is an eventfd.
// Process children are spawned with a cleared mask, so they still see SIGTERM as usual.
Error RunService(const std::string& name, const ServiceRunFunc& run, const RunServiceOptions& options) {
  auto started = StartedByServiceManager();
  if (!started) return started.error();
  if (!*started) return run(Context::Background());

  auto notifier = Notifier::Open(*LookupEnv(kNotifySocketVariable));
  if (!notifier) return notifier.error();

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &term, &previous); rc != 0) {
    return Errorf("block SIGTERM: %w", errnoError(rc));
  }
  Fd stopRequest(::signalfd(-1, &term, SFD_CLOEXEC));
  Fd finished(::eventfd(0, EFD_CLOEXEC));
  if (stopRequest.get() < 0 || finished.get() < 0) {
    Error err = Errorf("watch for the stop request: %w", errnoError(errno));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return err;
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto result = std::make_shared<Error>();
  const int finishedFd = finished.get();
  // Detached: after a stop that timed out the process ends while the run function still runs.
  std::thread([run, ctx = ctx, result, finishedFd] {
    *result = run(ctx);
    const std::uint64_t one = 1;
    (void)!::write(finishedFd, &one, sizeof one);
  }).detach();

  if (Error err = (*notifier)->Send("READY=1")) {
    // The service manager will not see the service start; end the run function and report.
    cancel();
    waitReadable({finishedFd}, options.stopWait);
    std::fprintf(stderr, "%s: %s\n", name.c_str(), err.Message().c_str());
    std::fflush(nullptr);
    ::_exit(kServiceExitRunFailed);
  }

  if (waitReadable({finishedFd, stopRequest.get()}, std::chrono::milliseconds(-1)) == 0) exitService(name, *result);

  signalfd_siginfo info{};
  (void)!::read(stopRequest.get(), &info, sizeof info);
  (void)(*notifier)->Send("STOPPING=1");
  cancel();
  if (waitReadable({finishedFd}, options.stopWait) == 0) exitService(name, *result);
  std::fprintf(stderr, "%s: the service did not stop within %lld ms of the stop request\n", name.c_str(),
               static_cast<long long>(options.stopWait.count()));
  std::fflush(nullptr);
  ::_exit(kServiceExitStopTimedOut);
}

}  // namespace vexil::platform
