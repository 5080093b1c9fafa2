#pragma once
#include <cstdio>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace vexil::app {

inline constexpr std::size_t kSecretBufferSize = 4096;

// Reads one line (through its line feed) from `in` without prompting. The line may hold at
// most 4095 bytes including the line feed (a full 4096-byte buffer is refused); end of input after at least one byte ends the line.
// The label names the secret for the caller and is never printed.
Result<SecretBytes> readSecret(std::string_view label, std::FILE* in = stdin);

}  // namespace vexil::app
