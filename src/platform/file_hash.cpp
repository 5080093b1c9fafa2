#include "platform/file_hash.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "platform/file_io.hpp"

namespace vexil::platform {

Result<Sha256Digest> FileSHA256(const std::string& path) {
  auto file = File::OpenRead(path);
  if (!file) return file.error();
  Sha256Hasher hasher;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = file->Read(buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    hasher.Update(std::span<const std::uint8_t>(buffer.data(), *n));
  }
  return hasher.Final();
}

}  // namespace vexil::platform
