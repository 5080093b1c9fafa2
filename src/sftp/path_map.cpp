#include "sftp/path_map.hpp"

#include <vector>

namespace vexil::sftp {

namespace {

std::vector<std::string_view> splitElements(std::string_view path, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(sep, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (!e.empty()) out.push_back(e);
    i = j + 1;
  }
  return out;
}

bool isDrive(std::string_view e) {
  if (e.size() != 2 || e[1] != ':') return false;
  const char c = e[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether Windows opens a device instead of a file for this name in any directory: CON, PRN,
// AUX, NUL, COM1-COM9 and LPT1-LPT9 (also with the superscript digits 1-3, which Windows
// counts as well), in any letter case, alone or before an extension ("nul.txt", "COM1 .log").
bool isDeviceName(std::string_view e) {
  std::string_view stem = e.substr(0, e.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper.push_back(asciiUpper(c));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";  // ¹ ² ³ in UTF-8
}

bool validWindowsElement(std::string_view e) {
  // Windows drops a trailing dot or space from a name, so "a." would open "a": the name checked
  // would not be the name used.
  if (e.empty() || e.back() == '.' || e.back() == ' ') return false;
  if (isDeviceName(e)) return false;
  for (char ch : e) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    switch (c) {
      case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::string ResolvePath(std::string_view cwd, std::string_view path) {
  std::vector<std::string_view> stack;
  auto apply = [&stack](std::string_view p) {
    for (std::string_view e : splitElements(p, '/')) {
      if (e == ".") continue;
      if (e == "..") {
        if (!stack.empty()) stack.pop_back();
        continue;
      }
      stack.push_back(e);
    }
  };
  if (path.empty() || path[0] != '/') apply(cwd);
  apply(path);
  std::string out;
  for (std::string_view e : stack) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) out = "/";
  return out;
}

Result<NativePath> ToNativePath(PathFlavor flavor, std::string_view sftpPath) {
  if (sftpPath.find('\0') != std::string_view::npos) return Errorf("%w: %q", ErrBadPath, sftpPath);
  if (sftpPath.empty() || sftpPath[0] != '/') return Errorf("%w: %q is not absolute", ErrBadPath, sftpPath);
  if (flavor == PathFlavor::kPosix) return NativePath{false, std::string(sftpPath)};
  std::vector<std::string_view> elements = splitElements(sftpPath, '/');
  if (elements.empty()) return NativePath{true, ""};
  if (!isDrive(elements[0])) return Errorf("%w: %q does not start with a drive", ErrBadPath, sftpPath);
  std::string out(elements[0]);
  out.push_back('\\');
  for (std::size_t i = 1; i < elements.size(); ++i) {
    const std::string_view e = elements[i];
    if (e == "." || e == ".." || !validWindowsElement(e)) return Errorf("%w: %q", ErrBadPath, sftpPath);
    if (i > 1) out.push_back('\\');
    out.append(e);
  }
  return NativePath{false, std::move(out)};
}

Result<NativePath> MapPath(PathFlavor flavor, std::string_view cwd, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Errorf("%w: %q", ErrBadPath, path);
  return ToNativePath(flavor, ResolvePath(cwd, path));
}

Result<std::string> FromNativePath(PathFlavor flavor, std::string_view nativePath) {
  if (nativePath.find('\0') != std::string_view::npos) return Errorf("%w: %q", ErrBadPath, nativePath);
  if (flavor == PathFlavor::kPosix) {
    if (nativePath.empty() || nativePath[0] != '/') return Errorf("%w: %q is not absolute", ErrBadPath, nativePath);
    return ResolvePath("/", nativePath);
  }
  std::string_view p = nativePath;
  if (p.starts_with("\\\\?\\") || p.starts_with("//?/")) p.remove_prefix(4);
  if (p.size() < 2 || !isDrive(p.substr(0, 2)) || (p.size() > 2 && p[2] != '\\' && p[2] != '/')) {
    return Errorf("%w: %q is not a path on a drive", ErrBadPath, nativePath);
  }
  std::string rest(p.substr(2));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // ".." never climbs above the drive.
  std::string tail = ResolvePath("/", rest);
  std::string out = "/" + std::string(p.substr(0, 2));
  if (tail != "/") out += tail;
  Result<NativePath> check = ToNativePath(flavor, out);
  if (!check.ok()) return check.error();
  return out;
}

}  // namespace vexil::sftp
