#include "app/host/read_secret.hpp"

namespace vexil::app {

Result<SecretBytes> readSecret(std::string_view /*label*/, std::FILE* in) {
  // Unbuffered, the stream keeps no copy of the secret in a buffer of its own (which nobody
  // could wipe), and reads nothing past the line.
  std::setvbuf(in, nullptr, _IONBF, 0);
  SecretBytes buffer(kSecretBufferSize);
  std::size_t n = 0;
  while (n < kSecretBufferSize) {
    int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) return Errorf("read code from stdin");
      break;
    }
    buffer.data()[n++] = static_cast<std::uint8_t>(c);
    if (c == '\n') break;
  }
  // A full buffer is oversized even when its last byte is the line feed.
  if (n == 0 || n == kSecretBufferSize) {
    return Errorf("read code from stdin: empty or oversized input");
  }
  return SecretBytes(buffer.View().first(n));
}

}  // namespace vexil::app
