#pragma once
// Test support: runs the real vexil-devbridge for a test and drives it through its admin
// interface.
//
//   if (auto why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
//   testing::DevBridge bridge;
//   ASSERT_FALSE(bridge.Start()) ...;              // on the build's Bridge port; sets SSL_CERT_FILE
//   auto code = bridge.CreateCode(testing::NewTechnicianKey());
//
// Tests that start it carry the CTest resource lock "devbridge" (one fixed port). Within one
// process every start uses the same state directory, so the CA that SSL_CERT_FILE names (and
// that TLS client contexts read once) stays valid.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "tools/devbridge/admin_client.hpp"

namespace vexil::testing {

// Empty when this build can run the development Bridge; otherwise why tests that need it skip.
std::string DevBridgeSkipReason();

// A fresh Ed25519 public key as an authorized_keys line ("ssh-ed25519 AAAA... test").
std::string NewTechnicianKey();

struct DevBridgeCode {
  std::string code;
  std::string session_code;
  std::string session_id;
  std::string host_credential;
  std::string capsule;
  Time expires_at;
  std::string bridge_url;
};

struct DevBridgeTicket {  // the form of a relay offer
  std::string connection_id;
  std::string ticket;
  Time expires_at;
};

struct DevBridgeTickets {
  std::string connection_id;
  std::string session_id;
  DevBridgeTicket host;
  DevBridgeTicket technician;
};

struct DevBridgeFault {
  std::string endpoint = "redeem";  // "redeem", "relay" or "tls"
  int count = 1;
  int status = 0;
  std::string location;
  std::int64_t delay_ms = 0;
  bool oversized = false;
  bool blank_capsule = false;
  bool tampered_capsule = false;
};

struct DevBridgeOptions {
  std::optional<std::uint16_t> port;        // default: the build's Bridge port
  std::uint16_t admin_port = 0;             // 0: one the kernel picks (AdminPort() tells it)
  std::string issuer_key;                   // default: the build's development key
  int relay_delay_ms = 0;                   // each relayed message passed on this late
  std::optional<std::uint16_t> second_port;  // a second origin of the Bridge; 0: one the kernel picks
};

class DevBridge {
 public:
  DevBridge() = default;
  ~DevBridge();
  DevBridge(const DevBridge&) = delete;
  DevBridge& operator=(const DevBridge&) = delete;

  // Starts the binary and waits (bounded) for its ready line; then sets SSL_CERT_FILE.
  Error Start(const DevBridgeOptions& options = {});
  // SIGTERM, then a bounded wait (SIGKILL after it). Returns the exit code (-1: killed). A Bridge
  // that does not end cleanly, or wrote anything to standard error, fails the running test.
  int Stop();
  bool Running() const { return pid_ > 0; }

  const std::string& URL() const { return url_; }
  // The second origin ("https://localhost:<port>"), empty without one.
  const std::string& SecondURL() const { return second_url_; }
  std::uint16_t SecondPort() const { return second_port_; }
  const std::string& CAFile() const { return ca_file_; }
  const std::string& StateDir() const { return state_dir_; }
  std::uint16_t Port() const { return port_; }
  std::uint16_t AdminPort() const { return admin_port_; }
  // What the process wrote to standard error so far.
  std::string Stderr() const;

  Result<devbridge::AdminResponse> Admin(std::string_view method, std::string_view path, std::string_view body = {});

  // A bootstrap code for the key; expires_in may be negative (an expiry in the past).
  Result<DevBridgeCode> CreateCode(const std::string& technician_key,
                                   std::optional<std::int64_t> expires_in_seconds = std::nullopt,
                                   const std::string& code = {});
  Result<DevBridgeTickets> CreateTickets(const std::string& session_id, bool expired = false,
                                         std::optional<std::int64_t> ttl_seconds = std::nullopt);
  Error EndSession(const std::string& session_id);
  Error InjectFault(const DevBridgeFault& fault);
  Error ClearFaults();

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string second_url_;
  std::uint16_t second_port_ = 0;
  std::string ca_file_;
  std::string state_dir_;
  std::string stderr_file_;
  std::uint16_t port_ = 0;
  std::uint16_t admin_port_ = 0;
};

// The state directory shared by every DevBridge of this process (created on first use, removed
// when the process ends).
const std::string& DevBridgeStateDir();

}  // namespace vexil::testing
