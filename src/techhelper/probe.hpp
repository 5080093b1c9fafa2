#pragma once
// The transport probe: proves that an SSH session reaches the device through a loopback address
// (normally a running helper's port, so through the relay) by logging in with the technician's
// key, checking the device's host key and sending the probe global request.
//
//   Error err = co_await techhelper::Probe(ctx, platform::ReadStdin, platform::WriteStdout);
//   // input: {"loopback_address","private_key_path","host_public_key","user"}; output {"ok":true}
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "techhelper/input.hpp"

namespace vexil::techhelper {

inline constexpr std::size_t kMaxProbeConfig = 16384;
inline constexpr std::chrono::seconds kProbeTimeout{20};

inline const Error ErrProbeConfig = NewSentinel("invalid probe configuration");
inline const Error ErrProbeKeyUnavailable = NewSentinel("probe key unavailable");
inline const Error ErrProbeKeyInvalid = NewSentinel("invalid probe key");
inline const Error ErrProbeHostIdentity = NewSentinel("invalid probe Host identity");
inline const Error ErrProbeConnection = NewSentinel("probe connection failed");
inline const Error ErrProbeAuth = NewSentinel("probe SSH authentication failed");
inline const Error ErrProbeRejected = NewSentinel("relay transport proof rejected");

struct ProbeConfig {
  std::string loopback_address;
  std::string private_key_path;
  std::string host_public_key;
  std::string user;
};

struct ProbeOptions {
  // Connect, handshake, login and the probe request together.
  std::chrono::steady_clock::duration timeout = kProbeTimeout;
};

// Reads the configuration (one JSON value within kMaxProbeConfig bytes) from `in`, runs the probe
// and writes {"ok":true} and a line feed to `out` on success.
boost::asio::awaitable<Error> Probe(Context ctx, InputFunc in, OutputFunc out, ProbeOptions options = {});

}  // namespace vexil::techhelper

template <>
inline constexpr auto vexil::json::kFields<vexil::techhelper::ProbeConfig> = vexil::json::Fields(
    vexil::json::Field("loopback_address", &vexil::techhelper::ProbeConfig::loopback_address),
    vexil::json::Field("private_key_path", &vexil::techhelper::ProbeConfig::private_key_path),
    vexil::json::Field("host_public_key", &vexil::techhelper::ProbeConfig::host_public_key),
    vexil::json::Field("user", &vexil::techhelper::ProbeConfig::user));
