#pragma once
// Test support: an enrolled identity that passes the store's rules, and a temporary ProgramData
// (the machine protector keeps its key under it) restored when the test ends.
//
//   testing::TempProgramData programData;                 // ProgramData=<new temporary directory>
//   persistent::Enrollment e = testing::SampleEnrollment();
//   store->SaveEnrollment(e);
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "persistent/store.hpp"
#include "platform/file_io.hpp"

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

 private:
  std::optional<std::string> old_;
  std::string dir_;
};

}  // namespace vexil::testing
