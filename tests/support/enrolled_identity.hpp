#pragma once
// Test support: an enrolled identity that passes the store's rules, a temporary ProgramData
// (the machine protector keeps its key under it) restored when the test ends, and a store kept
// under it as the product keeps its own.
//
//   testing::TempProgramData programData;                 // ProgramData=<new temporary directory>
//   auto store = testing::NewStoreUnder(programData);     // <ProgramData>/Vexil/Host
//   persistent::Enrollment e = testing::SampleEnrollment();
//   (*store)->SaveEnrollment(e);
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "persistent/store.hpp"
#include "platform/data_protection.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"

namespace vexil::testing {

inline persistent::Enrollment SampleEnrollment() {
  persistent::Enrollment e;
  e.state.ActiveTransport = "relay-v1";
  e.state.DeviceID = "d-1";
  e.state.TenantID = "t-1";
  e.state.BridgeURL = "https://bridge.example/prefix";
  e.state.GrantIssuerPublicKey = Bytes(32, 0x11);
  e.state.HostVersion = "0.16.3";
  e.state.DisplayName = "Front desk <PC>";
  e.state.RegisteredAt = Time::Date(2030, 1, 2, 3, 4, 5, 600000000);
  e.secrets.DeviceCredential = Bytes{'d', 'e', 'v', 'i', 'c', 'e', '-', 's', 'e', 'c', 'r', 'e', 't', '-', 'c', 'r', 'e', 'd'};
  e.secrets.HostKeySeed = Bytes(32, 0x42);
  return e;
}

// ProgramData points at a new temporary directory (Dir(), empty when it could not be made) for
// the object's life; the old value comes back and the directory goes with it.
class TempProgramData {
 public:
  TempProgramData() {
    if (const char* old = std::getenv("ProgramData")) old_ = old;
    if (auto dir = platform::MakeTempDir("vexil-programdata-")) {
      dir_ = *dir;
      ::setenv("ProgramData", dir_.c_str(), 1);
    }
  }
  ~TempProgramData() {
    if (old_) {
      ::setenv("ProgramData", old_->c_str(), 1);
    } else {
      ::unsetenv("ProgramData");
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempProgramData(const TempProgramData&) = delete;
  TempProgramData& operator=(const TempProgramData&) = delete;

  const std::string& Dir() const { return dir_; }
  // The Host root under it: "<Dir()>/Vexil/Host".
  std::string HostRoot() const { return dir_ + "/Vexil/Host"; }

 private:
  std::optional<std::string> old_;
  std::string dir_;
};

// A store at root with what the product gives its own: the machine protector and the
// protected-node guards.
inline Result<std::shared_ptr<persistent::Store>> NewGuardedStore(const std::string& root) {
  return persistent::NewStoreWithGuards(root, platform::MachineProtector(), platform::SecureNode, platform::VerifyNode);
}

// The guarded store at the temporary ProgramData's Host root; an error when no temporary
// directory could be made.
inline Result<std::shared_ptr<persistent::Store>> NewStoreUnder(const TempProgramData& programData) {
  if (programData.Dir().empty()) return Errorf("no temporary ProgramData to keep the store under");
  return NewGuardedStore(programData.HostRoot());
}

}  // namespace vexil::testing
