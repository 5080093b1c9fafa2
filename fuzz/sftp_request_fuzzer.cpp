// The SFTP request decoder and the path mapping on untrusted packets.
//
// Input: one packet payload (type byte and body, no length). Checks: no crash; a decoded
// request's strings and data lie inside the payload; an id list has whole ids; every path field
// maps (both flavours) to either an error or a native path without NUL bytes, and the Windows
// flavour never yields a path outside a drive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "sftp/path_map.hpp"
#include "sftp/wire.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::span<const std::uint8_t> payload, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  if (n == 0) return true;
  return b >= payload.data() && b + n <= payload.data() + payload.size();
}

void checkPath(std::string_view path) {
  using namespace vexil::sftp;
  for (PathFlavor flavor : {PathFlavor::kPosix, PathFlavor::kWindows}) {
    vexil::Result<NativePath> r = MapPath(flavor, flavor == PathFlavor::kPosix ? "/srv/root" : "/C:/root", path);
    if (!r.ok()) continue;
    check(r->path.find('\0') == std::string::npos);
    if (flavor == PathFlavor::kWindows && !r->volumeList) {
      check(r->path.size() >= 3 && r->path[1] == ':' && r->path[2] == '\\');
      check(r->path.find(':', 2) == std::string::npos);
      check(r->path.find("\\..\\") == std::string::npos);
      vexil::Result<std::string> back = FromNativePath(flavor, r->path);
      check(back.ok());
    }
    if (flavor == PathFlavor::kPosix) check(!r->path.empty() && r->path[0] == '/');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> payload(data, size);
  vexil::Result<vexil::sftp::Request> r = vexil::sftp::DecodeRequest(payload);
  if (!r.ok()) return 0;
  const vexil::sftp::Request& q = *r;
  for (std::string_view s : {q.path, q.path2, q.handle, q.handle2, q.extensionName}) {
    check(inside(payload, s.data(), s.size()));
  }
  check(inside(payload, q.data.data(), q.data.size()));
  check(q.ids.size() * 4 <= size && q.ids2.size() * 4 <= size);
  checkPath(q.path);
  checkPath(q.path2);
  return 0;
}
