#include "platform/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/system_error.hpp"
#include "platform/linux/unique_fd.hpp"

namespace vexil::platform {

namespace {

using linux_impl::pathError;

using Fd = linux_impl::UniqueFd;

// Unlinks a name that is not (or no longer) a directory: a file, a symbolic link, anything else.
Error unlinkEntry(int parentFd, const char* name, const std::string& shown) {
  if (::unlinkat(parentFd, name, 0) != 0 && errno != ENOENT) return pathError("remove", shown, errno);
  return {};
}

Error removeEntry(int parentFd, const char* name, const std::string& shown);

// The names in an open directory, "." and ".." left out. The listing reads a duplicate of the
// descriptor, so `dirFd` stays usable for the deletions.
Result<std::vector<std::string>> entriesOf(int dirFd, const std::string& shown) {
  int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return pathError("read directory", shown, errno);
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listFd);
    return pathError("read directory", shown, err);
  }
  // A duplicate shares the file position: start from the first entry whatever was read before.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return pathError("read directory", shown, err);
  return names;
}

Error removeEntry(int parentFd, const char* name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return pathError("remove", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) return unlinkEntry(parentFd, name, shown);

  // Opened without following a link: a link or file swapped in since the look above is an
  // entry like any other.
  int raw = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) return unlinkEntry(parentFd, name, shown);
    return pathError("open", shown, errno);
  }
  Fd dir(raw);
  auto names = entriesOf(dir.get(), shown);
  if (!names) return names.error();
  for (const std::string& child : *names) {
    if (Error err = removeEntry(dir.get(), child.c_str(), shown + "/" + child)) return err;
  }
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) return {};
    // Replaced by a link or a file after it was emptied: that is an entry of the tree too.
    if (errno == ENOTDIR) return unlinkEntry(parentFd, name, shown);
    return pathError("remove", shown, errno);
  }
  return {};
}

}  // namespace

namespace detail {

Error removeTreeAt(const std::string& clean) {
  const std::size_t slash = clean.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  int raw = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    return pathError("open", parent, errno);
  }
  Fd parentFd(raw);
  return removeEntry(parentFd.get(), name.c_str(), clean);
}

}  // namespace detail

}  // namespace vexil::platform
