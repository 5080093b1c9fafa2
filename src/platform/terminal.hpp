#pragma once
// The controlling terminal of this process, for questions asked of the person at the keyboard.
//
//   auto tty = platform::OpenControllingTerminal();   // fails without one
//   (*tty)->Write("Continue? [y/N] ");
//   auto key = (*tty)->ReadKey();                      // one byte; nullopt at the end of input
//
// Keys are read one at a time without echo or line editing; the terminal's previous mode comes
// back when the object ends.
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace vexil::platform {

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual Error Write(std::string_view text) = 0;
  // The next byte typed; nullopt at the end of input.
  virtual Result<std::optional<unsigned char>> ReadKey() = 0;
};

Result<std::unique_ptr<Terminal>> OpenControllingTerminal();

}  // namespace vexil::platform
