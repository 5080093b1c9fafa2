#pragma once
// Deleting a directory tree (a session directory, the Host root, a helper's directory) without
// ever reaching outside it. Every removal of a tree in the product goes through RemoveTree.
//
//   if (Error err = platform::RemoveTree(sessionDir)) return Errorf("remove %s: %w", dir, err);
//
// A symbolic link, a junction or any other reparse point met in the tree, the top included, is
// deleted as an entry: the walk never descends into it, so nothing it points at is touched. A
// directory is descended into only after it was opened in a way that refuses a link, so a link
// swapped in for a directory while the walk runs is not followed either.
//
// Linux: each directory is opened relative to its parent's descriptor with
// O_DIRECTORY | O_NOFOLLOW, its entries are read from that descriptor and deleted with
// unlinkat(); an entry that turns out to be something else than a directory when it is opened is
// unlinked as an entry. Windows: each entry is opened with FILE_FLAG_OPEN_REPARSE_POINT (the link
// itself, never its target) and without FILE_SHARE_DELETE, so nobody else can rename or delete it
// while the walk is below it; a directory is listed through that handle; it counts as a link when
// either its listing in the parent or the open handle carries FILE_ATTRIBUTE_REPARSE_POINT (Wine
// reports a Unix directory link on the listing only). A read-only attribute is cleared through
// the handle and the entry is deleted through it (FileDispositionInfo): a directory reparse point
// goes as RemoveDirectoryW and a file as DeleteFileW would delete them, without looking the name
// up again.
//
// Errors read like "<op> <path>: <system text>" and name the entry that could not be deleted; the
// walk stops at the first failure (what was deleted stays deleted). A path where nothing exists is
// success. The cleaned path must name something below a volume root: "/", "C:\" and "." are
// refused with "refusing to remove %q".
#include <string>

#include "base/error.hpp"

namespace vexil::platform {

Error RemoveTree(const std::string& path);

}  // namespace vexil::platform
