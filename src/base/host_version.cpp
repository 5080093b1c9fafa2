#include "base/host_version.hpp"

#include <array>
#include <cstddef>

#include "base/build_settings.hpp"

namespace vexil::build {

namespace {

constexpr auto kHostVersionText = [] {
  std::array<char, kHostVersion.size() + 1> text{};
  for (std::size_t i = 0; i < kHostVersion.size(); ++i) text[i] = kHostVersion[i];
  return text;
}();

}  // namespace

std::string_view HostVersion() {
  // Read through a volatile pointer, so that no caller's comparison is folded into constants.
  const char* volatile text = kHostVersionText.data();
  return std::string_view(text, kHostVersion.size());
}

}  // namespace vexil::build
