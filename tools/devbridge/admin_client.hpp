#pragma once
// A small client for the development Bridge's admin interface (plain HTTP on 127.0.0.1), used by
// "vexil-devbridge admin" and by tests.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexil::devbridge {

inline constexpr std::uint16_t kDefaultPort = 47443;
inline constexpr std::uint16_t kDefaultAdminPort = 47444;

struct AdminResponse {
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1:port, answered within timeout. A JSON body is sent as given.
Result<AdminResponse> AdminCall(std::uint16_t port, std::string_view method, std::string_view path,
                                std::string_view body = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace vexil::devbridge
