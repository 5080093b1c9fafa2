#pragma once
#include <cstdio>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace vexil::app {

inline constexpr std::size_t kSecretBufferSize = 4096;

// Reads one line (through its line feed) from `in` without prompting. The line may hold at
// most 4095 bytes including the line feed (a full 4096-byte buffer is refused); end of input after at least one byte ends the line.
// The label names the secret for the caller and is never printed. The stream is switched to
// unbuffered reading (call this before anything else reads it): no stream buffer holds a copy of
// the secret, and the input after the line stays unread.
Result<SecretBytes> readSecret(std::string_view label, std::FILE* in = stdin);

}  // namespace vexil::app
