#pragma once
// Test support: the stand-in systemctl (systemctl_stand_in.py, described at its top) first on
// PATH and a private unit directory, so that the service manager code runs real services
// without systemd.
//
//   SystemctlStandIn systemd(dir);                 // dir/bin/systemctl, dir/units, dir/bin/systemctl-state
//   ... platform::ServiceManager::Connect() ...    // VEXIL_SYSTEMD_UNIT_DIR = dir/units
//   systemd.Calls()          -> {"daemon-reload", "enable --now VexilHost.service", ...}
//   systemd.State("VexilHost.service")            -> "active"
//   systemd.Exits("VexilHost.service")            -> {"status 0"}
//   systemd.Notifications("VexilHost.service")    -> {"READY=1", "STOPPING=1"}
//   systemd-run starts transient units (the same script; see its top)
//
// The destructor kills whatever service still runs (its process group and its monitor). The
// target that uses this defines VEXIL_SYSTEMCTL_STAND_IN as the script's path. PATH and the
// variables are process-wide: tests that use this run one at a time in their binary.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/path_stand_in.hpp"

#ifndef VEXIL_SYSTEMCTL_STAND_IN
#error "define VEXIL_SYSTEMCTL_STAND_IN as the path of tests/support/systemctl_stand_in.py"
#endif

namespace vexil::testing {

class SystemctlStandIn {
 public:
  explicit SystemctlStandIn(const std::string& dir)
      : bin_(makeDir(dir + "/bin")),
        units_(makeDir(dir + "/units")),
        state_(bin_ + "/systemctl-state"),
        unitDir_("VEXIL_SYSTEMD_UNIT_DIR", units_),
        stateDir_("VEXIL_SYSTEMCTL_STATE", state_),
        program_(bin_, "systemctl", readScript()),
        run_(bin_, "systemd-run", readScript()) {}
  ~SystemctlStandIn() { KillAll(); }
  SystemctlStandIn(const SystemctlStandIn&) = delete;
  SystemctlStandIn& operator=(const SystemctlStandIn&) = delete;

  const std::string& UnitDir() const { return units_; }
  const std::string& StateDir() const { return state_; }
  std::string UnitPath(const std::string& unit) const { return units_ + "/" + unit; }

  std::vector<std::string> Calls() const { return lines(state_ + "/calls"); }
  // ActiveState as the stand-in keeps it ("inactive" when it never ran).
  std::string State(const std::string& unit) const {
    auto state = lines(state_ + "/" + unit + "/state");
    return state.empty() ? "inactive" : state.front();
  }
  std::vector<std::string> Exits(const std::string& unit) const { return lines(state_ + "/" + unit + "/exits"); }
  std::vector<std::string> Notifications(const std::string& unit) const {
    return lines(state_ + "/" + unit + "/notify");
  }
  std::string Output(const std::string& unit) const { return text(state_ + "/" + unit + "/output"); }
  bool Enabled(const std::string& unit) const { return std::filesystem::exists(state_ + "/" + unit + "/enabled"); }
  // The service's main process id while it runs, else 0.
  int MainPid(const std::string& unit) const {
    auto pid = lines(state_ + "/" + unit + "/main.pid");
    return pid.empty() ? 0 : std::stoi(pid.front());
  }

  // Ends every service still running: SIGKILL to its process group and to its monitor.
  void KillAll() {
    std::error_code ec;
    if (!std::filesystem::is_directory(state_, ec)) return;
    for (const auto& entry : std::filesystem::directory_iterator(state_, ec)) {
      for (const char* name : {"main.pid", "monitor.pid"}) {
        auto pid = lines(entry.path().string() + "/" + name);
        if (pid.empty()) continue;
        const int id = std::stoi(pid.front());
        if (id <= 1) continue;
        if (std::string(name) == "main.pid") ::kill(-id, SIGKILL);
        ::kill(id, SIGKILL);
      }
    }
  }

 private:
  static std::string makeDir(const std::string& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }
  static std::string readScript() { return text(VEXIL_SYSTEMCTL_STAND_IN); }
  static std::string text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string bin_;
  std::string units_;
  std::string state_;
  ScopedEnv unitDir_;
  ScopedEnv stateDir_;
  StandInOnPath program_;
  StandInOnPath run_;
};

}  // namespace vexil::testing
