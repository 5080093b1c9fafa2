#pragma once
// The file-system operations stores and installers need, with the same behaviour on both
// platforms: exclusive creation, flushing to stable storage, replacing a file by renaming over
// it, flushing a directory, lexical path handling and environment look-ups.
//
//   auto f = File::CreateExclusive(tmp, 0600);   // fails if tmp exists; never follows a link
//   f->WriteAll(bytes); f->Sync(); f->Close();
//   RenameOver(tmp, path); SyncDir(dir);
//
// The same sequence as one call, for stores that replace a whole file at a time:
//
//   WriteFailure failed = ReplaceFileDurably(dir, path, tmp, bytes, {.prepareTemp = secure});
//   if (failed) return Errorf("replace %s: %w", name, failed.error);   // failed.stage says where
//
// Paths are UTF-8 text. Failures read like "<op> <path>: <system text>"; a missing file or
// directory additionally carries ErrNotExist (test with Is). Linux file modes are applied as
// given (less the umask); Windows ignores them (the protected-node guards set the access list).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace vexil::platform {

inline const Error ErrNotExist = NewSentinel("file does not exist");

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// An open file. Closed when destroyed (errors are then ignored; call Close to see them).
class File {
 public:
  // Creates `path` write-only; fails if anything exists there (a symbolic link included).
  static Result<File> CreateExclusive(const std::string& path, std::uint32_t mode);
  static Result<File> OpenRead(const std::string& path);
  // Opens for writing at the end, creating the file with `mode` when missing; a symbolic link
  // at the path is refused on Linux.
  static Result<File> OpenAppend(const std::string& path, std::uint32_t mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Bytes read into `buffer`; 0 at the end of the file.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer);
  Error WriteAll(std::span<const std::uint8_t> data);
  // Flushes written data to stable storage.
  Error Sync();
  // Closes once; later calls do nothing and succeed.
  Error Close();

  const std::string& Path() const { return path_; }

 private:
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // file descriptor (Linux) or HANDLE (Windows)
  std::string path_;
};

// The whole content of a file; more than maxBytes is an error ("read <path>: file is larger
// than <n> bytes").
Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes);

// Moves `from` over `to`, replacing a file that exists there (Windows: write-through).
Error RenameOver(const std::string& from, const std::string& to);
// Flushes a directory's entries (the result of a rename) to stable storage. Windows commits
// them with the write-through rename; there this does nothing.
Error SyncDir(const std::string& dir);
// ---- Replacing a whole file durably.

// The points a ReplaceFileDurably passes, in order. A crash before kRenamed leaves the target
// as it was; from kRenamed on the target holds the new bytes.
enum class WriteStep {
  kTempCreated,  // the temporary file exists, empty
  kTempWritten,  // the bytes are written to it, not yet flushed
  kTempFlushed,  // they are flushed to stable storage and the file is closed
  kRenamed,      // the temporary file replaced the target; the directory is not yet flushed
  kDirFlushed,   // the directory is flushed: the write is complete
};
inline constexpr WriteStep kWriteSteps[] = {WriteStep::kTempCreated, WriteStep::kTempWritten,
                                            WriteStep::kTempFlushed, WriteStep::kRenamed,
                                            WriteStep::kDirFlushed};
// "temp-created", "temp-written", "temp-flushed", "renamed", "dir-flushed".
std::string_view WriteStepName(WriteStep step);

// Told of each step as the write reaches it, with the target path. Only tests set one (to stop a
// writer at a chosen step); an empty hook is never called.
using WriteStepHook = std::function<void(WriteStep step, const std::string& target)>;

// The operation a ReplaceFileDurably failed in, so that each store can word its own message.
enum class WriteStage { kCreate, kWrite, kFlush, kClose, kPrepare, kRename, kSyncDir };

struct WriteFailure {
  WriteStage stage = WriteStage::kCreate;
  Error error;  // empty: the write succeeded

  explicit operator bool() const { return static_cast<bool>(error); }
};

struct ReplaceOptions {
  std::uint32_t mode = 0600;
  // Applied to the closed temporary file before the rename (access control); an error stops
  // the write.
  std::function<Error(const std::string& temp)> prepareTemp;
  WriteStepHook onStep;
};

// Replaces `target` with `data`: creates `temp` exclusively with options.mode, writes, flushes
// and closes it, runs prepareTemp, renames it over the target and flushes `dir` (the target's
// directory). A failure before the rename leaves the target untouched and removes the temporary
// file; nothing is left behind after the rename.
[[nodiscard]] WriteFailure ReplaceFileDurably(const std::string& dir, const std::string& target,
                                              const std::string& temp, std::span<const std::uint8_t> data,
                                              const ReplaceOptions& options);

// Deletes a file (not a directory).
Error RemoveFile(const std::string& path);
// Deletes a directory that is empty.
Error RemoveEmptyDir(const std::string& path);
// Creates a directory and its missing parents with `mode`; an existing directory is success.
Error MakeDirs(const std::string& path, std::uint32_t mode);
// True when something exists at `path` (a final symbolic link is followed).
bool PathExists(const std::string& path);

// The system's temporary directory (Linux: $TMPDIR, else /tmp).
std::string TempDir();
// Creates a new directory in TempDir() named `prefix` + a random suffix, private to this user.
Result<std::string> MakeTempDir(std::string_view prefix);

// The value of an environment variable; nullopt when unset.
std::optional<std::string> LookupEnv(const std::string& name);

// Lexical path handling in the platform's form.
bool IsAbsPath(std::string_view path);
// Joins the non-empty elements with the separator and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> elements);
// The shortest equivalent path: repeated separators, "." and ".." removed lexically.
std::string CleanPath(std::string_view path);
// The absolute, cleaned form of a path (relative paths are taken from the working directory).
Result<std::string> AbsPath(const std::string& path);
// The last element of a path ("." for an empty path).
std::string BaseName(std::string_view path);
// Whether two path texts name the same file the way the platform's file system compares names:
// exactly on Linux, without regard to letter case on Windows.
bool SamePathText(std::string_view a, std::string_view b);

}  // namespace vexil::platform
