#pragma once
// The SHA-256 of a file's content, streamed through the hash in 64 KiB pieces (a release
// executable of 250 MiB never sits in memory).
//
//   Result<Sha256Digest> d = platform::FileSHA256(path);
//   if (!d) return d.error();                      // open and read errors unchanged
//   std::string hex = encoding::Hex(*d);
//
// The path is opened as given (File::OpenRead); callers that want it cleaned clean it first.
// Blocks while it reads.
#include <string>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace vexil::platform {

Result<Sha256Digest> FileSHA256(const std::string& path);

}  // namespace vexil::platform
