#pragma once
// Splitting a command line into whitespace-separated fields.
#include <string_view>
#include <vector>

namespace vexil::transport {

std::vector<std::string_view> splitFields(std::string_view text);

}  // namespace vexil::transport
