#pragma once
// A small client for the development Bridge's admin interface (plain HTTP on 127.0.0.1), used by
// "vexil-devbridge admin" and by tests.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexil::devbridge {

// Below the ephemeral port ranges of Linux (32768-60999) and Windows (49152-65535): a port the
// kernel hands to some other socket (a listener on port 0, or a connection's local end, which
// lingers in TIME_WAIT) can never be one of these.
inline constexpr std::uint16_t kDefaultPort = 27443;
inline constexpr std::uint16_t kDefaultAdminPort = 27444;

struct AdminResponse {
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1:port, answered within timeout. A JSON body is sent as given.
Result<AdminResponse> AdminCall(std::uint16_t port, std::string_view method, std::string_view path,
                                std::string_view body = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace vexil::devbridge
