#include "hostservice/copy_executable.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "base/scope_exit.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"

namespace vexil::hostservice {

namespace {

// Owner read and write; Linux adds the owner's execute bit, or the copy could not be started.
// Windows ignores the mode (the protected-node guard sets the access list).
constexpr std::uint32_t kExecutableMode = 0700;

// Copies every byte of `source` into `target`.
Error copyBytes(platform::File& source, platform::File& target) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (;;) {
    auto n = source.Read(buffer);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Error err = target.WriteAll(std::span<const std::uint8_t>(buffer.data(), *n))) return err;
  }
}

}  // namespace

Error CopyExecutable(const std::string& source, const std::string& target, const NodeGuards& guards) {
  const auto secure = guards.secure ? guards.secure : platform::NodeGuard(platform::SecureNode);
  const auto verify = guards.verify ? guards.verify : platform::NodeGuard(platform::VerifyNode);

  auto in = platform::File::OpenRead(source);
  if (!in) return in.error();

  // Created afresh: whatever a failed earlier copy left there (even a link) is removed first.
  // Deleted on every path; after the rename nothing is there any more.
  const std::string temp = target + ".new";
  ScopeExit removeTemp([&] { (void)platform::RemoveFile(temp); });
  if (Error err = platform::RemoveFile(temp); err && !Is(err, platform::ErrNotExist)) return err;
  auto out = platform::File::CreateExclusive(temp, kExecutableMode);
  if (!out) return out.error();
  Error copyErr = copyBytes(*in, *out);
  Error syncErr = out->Sync();
  Error closeErr = out->Close();
  if (Error err = Join(copyErr, syncErr, closeErr)) return err;

  if (Error err = secure(temp)) return err;
  if (Error err = platform::RenameOver(temp, target)) return err;
  if (Error err = secure(target)) return err;
  return verify(target);
}

}  // namespace vexil::hostservice
