#include "platform/linux/system_error.hpp"

#include <cctype>
#include <cstring>

namespace vexil::platform::linux_impl {

Error errnoError(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  std::string text = ::strerror_r(err, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(std::move(text));
}

Error pathError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %w", op, path, errnoError(err));
}

}  // namespace vexil::platform::linux_impl
