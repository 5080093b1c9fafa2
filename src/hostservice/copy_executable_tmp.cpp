// Interim: the protected executable copy, until its owning change lands.
#include <array>
#include <cstdint>
#include <vector>

#include "hostservice/copy_executable.hpp"
#include "platform/file_io.hpp"
#include "platform/owner_executable.hpp"
#include "platform/protected_node.hpp"

namespace vexil::hostservice {

Error CopyExecutable(const std::string& source, const std::string& target, const NodeGuards& guards) {
  auto secure = guards.secure ? guards.secure : platform::NodeGuard(platform::SecureNode);
  auto verify = guards.verify ? guards.verify : platform::NodeGuard(platform::VerifyNode);
  const std::string temp = target + ".new";
  struct TempRemoval {
    const std::string& path;
    ~TempRemoval() { (void)platform::RemoveFile(path); }
  } removal{temp};

  auto in = platform::File::OpenRead(source);
  if (!in) return in.error();
  (void)platform::RemoveFile(temp);
  auto out = platform::File::CreateExclusive(temp, 0600);
  if (!out) return out.error();
  Error copyErr;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = in->Read(buf);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (Error err = out->WriteAll({buf.data(), *n})) {
      copyErr = err;
      break;
    }
  }
  Error syncErr = copyErr ? Error() : out->Sync();
  Error closeErr = out->Close();
  if (copyErr || syncErr || closeErr) return Join(copyErr, syncErr, closeErr);
  if (Error err = secure(temp)) return err;
  if (Error err = platform::RenameOver(temp, target)) return err;
  if (Error err = secure(target)) return err;
  // Securing leaves a Linux file unexecutable; the copy is a program to run.
  if (Error err = platform::AllowOwnerExecute(target)) return err;
  return verify(target);
}

}  // namespace vexil::hostservice
