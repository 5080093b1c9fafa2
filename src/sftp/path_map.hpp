#pragma once
// How SFTP paths map to native paths.
//
// SFTP paths use "/" and are resolved against the session's working directory, then cleaned
// lexically ("." and ".." and repeated slashes removed; ".." at the top stays at the top).
// Two flavours:
// - posix: the cleaned path is the native path.
// - windows: "/" is the list of drives; "/C:" is "C:\" and "/C:/dir/file" is "C:\dir\file".
//   The first element must be a drive ("C:"); no element may hold a backslash, a colon or a
//   character Windows refuses in names, end in a dot or a space (Windows drops them), or be a
//   name Windows maps to a device ("CON", "PRN", "AUX", "NUL", "COM1"-"COM9", "LPT1"-"LPT9", in
//   any case, with or without an extension), so a path cannot name another drive, a device, an
//   alternate data stream, a share or another file behind the checked form. Refused paths give
//   ErrBadPath, which the server answers with "no such file".
// NUL bytes are refused in both flavours.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexil::sftp {

inline const Error ErrBadPath = NewSentinel("invalid path");

enum class PathFlavor { kPosix, kWindows };

struct NativePath {
  bool volumeList = false;  // windows: "/", the list of drives (path is then empty)
  std::string path;
};

// `path` resolved against `cwd` (an absolute, cleaned SFTP path) and cleaned; an empty path is
// the working directory.
std::string ResolvePath(std::string_view cwd, std::string_view path);

// The native form of an absolute, cleaned SFTP path.
Result<NativePath> ToNativePath(PathFlavor flavor, std::string_view sftpPath);

// ResolvePath then ToNativePath.
Result<NativePath> MapPath(PathFlavor flavor, std::string_view cwd, std::string_view path);

// The SFTP form of an absolute native path (windows: "C:\dir" → "/C:/dir"; a "\\?\" prefix is
// dropped; other forms such as shares are refused).
Result<std::string> FromNativePath(PathFlavor flavor, std::string_view nativePath);

}  // namespace vexil::sftp
