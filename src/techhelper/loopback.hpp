#pragma once
// Loopback addresses for the helper's local port and the probe's target.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace vexil::techhelper {

inline const Error ErrAddressNeedsPort = NewSentinel("transport-helper local_address must include host and port");
inline const Error ErrAddressNotLoopback = NewSentinel("transport-helper local_address must be loopback");

// Splits "host:port", "[v6]:port" or ":port" as Go's net.SplitHostPort does (no brackets kept).
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);
// "host:port", with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// The address must split into host and port (ErrAddressNeedsPort) and its host must be
// "localhost" in any letter case or an IP address in 127.0.0.0/8 or ::1 (ErrAddressNotLoopback).
Error requireLoopback(std::string_view address);

}  // namespace vexil::techhelper
