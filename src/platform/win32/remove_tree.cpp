#include "platform/remove_tree.hpp"

#include <vector>

#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace {

using win32::OwnedHandle;

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Error entryError(std::string_view op, const std::string& shown, DWORD code) {
  return Errorf("%s %s: %w", op, shown, win32::WindowsError(code));
}

struct Child {
  std::wstring name;
  DWORD attributes = 0;  // as the listing reports them
};

// The entries of an open directory as its listing reports them, "." and ".." left out. The
// listing is read through the directory's own handle, never by its name again.
Result<std::vector<Child>> childrenOf(HANDLE dir, const std::string& shown) {
  std::vector<Child> children;
  std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG));  // entries are 8-byte aligned
  const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
  FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir, request, buffer.data(), bytes)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return entryError("read directory", shown, code);
    }
    request = FileIdBothDirectoryInfo;
    const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") children.push_back(Child{std::wstring(name), entry->FileAttributes});
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  return children;
}

// Deletes one entry. `listed` are the attributes the parent's listing (or, for the top, a look
// at the path) reported; the entry counts as a link when either they or the attributes of the
// opened entry carry the reparse-point bit, so a system that reports a link on only one of the
// two paths still never has it descended into.
Error removeEntry(const std::wstring& path, DWORD listed, const std::string& shown) {
  // The entry itself, never what a reparse point leads to. Without FILE_SHARE_DELETE nobody else
  // can rename or delete it while this walk is below it. FILE_LIST_DIRECTORY reads a directory's
  // listing through this very handle.
  OwnedHandle entry(::CreateFileW(path.c_str(),
                                  DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!entry.valid()) {
    const DWORD code = ::GetLastError();
    if (missing(code)) return {};
    return entryError("open", shown, code);
  }
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic)) {
    return entryError("read attributes of", shown, ::GetLastError());
  }
  const DWORD attributes = basic.FileAttributes;
  const bool link = ((attributes | listed) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    auto children = childrenOf(entry.get(), shown);
    if (!children) return children.error();
    for (const Child& child : *children) {
      const std::string childShown = shown + "\\" + win32::WideToUtf8(child.name);
      if (Error err = removeEntry(path + L"\\" + child.name, child.attributes, childShown)) return err;
    }
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO writable{};  // zero times: leave them as they are
    writable.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(entry.get(), FileBasicInfo, &writable, sizeof writable)) {
      return entryError("clear read-only attribute of", shown, ::GetLastError());
    }
  }
  // Deleted when the handle closes: a file or a file link as DeleteFileW would, an (emptied)
  // directory or a directory reparse point as RemoveDirectoryW would.
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &dispose, sizeof dispose)) {
    return entryError("remove", shown, ::GetLastError());
  }
  return {};
}

}  // namespace

namespace detail {

Error removeTreeAt(const std::string& clean) {
  auto wide = win32::Utf8ToWide(clean);
  if (!wide) return Errorf("remove %s: %w", clean, wide.error());
  const DWORD listed = ::GetFileAttributesW(wide->c_str());
  if (listed == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (missing(code)) return {};
    return entryError("remove", clean, code);
  }
  return removeEntry(*wide, listed, clean);
}

}  // namespace detail

}  // namespace vexil::platform
