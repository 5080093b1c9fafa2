#pragma once
// The process's standard streams as raw byte streams, for programs that speak a line protocol
// with their parent: no buffering, no newline translation (Windows consoles and pipes are put in
// binary mode), blocking calls meant for a thread of their own (input) or short writes.
//
//   std::uint8_t buf[4096];
//   Result<std::size_t> n = platform::ReadStdin(buf);   // 0 at the end of input
//   Error err = platform::WriteStdout(AsBytes(line));    // all of it, or an error
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace vexil::platform {

// Puts the C runtime's stdin, stdout and stderr into binary mode, so that what a program
// writes through FILE* reaches its reader byte for byte: Windows text mode turns "\n" into
// "\r\n" (and reads "\r\n" and Ctrl+Z specially). Nothing to do on Linux. Call at the start of
// main, before anything is read or written.
void UseBinaryStandardStreams();

// Reads at least one byte, blocking; 0 at the end of input (a closed pipe or end of file).
Result<std::size_t> ReadStdin(std::span<std::uint8_t> buffer);

// Writes all of data, blocking.
Error WriteStdout(std::span<const std::uint8_t> data);
Error WriteStderr(std::span<const std::uint8_t> data);

}  // namespace vexil::platform
