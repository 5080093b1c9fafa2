#include "platform/file_io.hpp"

#include "platform/path_clean.hpp"

namespace vexil::platform {

std::string_view WriteStepName(WriteStep step) {
  switch (step) {
    case WriteStep::kTempCreated:
      return "temp-created";
    case WriteStep::kTempWritten:
      return "temp-written";
    case WriteStep::kTempFlushed:
      return "temp-flushed";
    case WriteStep::kRenamed:
      return "renamed";
    case WriteStep::kDirFlushed:
      return "dir-flushed";
  }
  return "";
}

WriteFailure ReplaceFileDurably(const std::string& dir, const std::string& target, const std::string& temp,
                                std::span<const std::uint8_t> data, const ReplaceOptions& options) {
  const auto reached = [&](WriteStep step) {
    if (options.onStep) options.onStep(step, target);
  };
  auto file = File::CreateExclusive(temp, options.mode);
  if (!file) return {WriteStage::kCreate, file.error()};
  // Until the rename the temporary file is ours: every failure closes and deletes it.
  const auto abandon = [&](WriteStage stage, Error err) {
    (void)file->Close();
    (void)RemoveFile(temp);
    return WriteFailure{stage, std::move(err)};
  };
  reached(WriteStep::kTempCreated);
  if (Error err = file->WriteAll(data)) return abandon(WriteStage::kWrite, std::move(err));
  reached(WriteStep::kTempWritten);
  if (Error err = file->Sync()) return abandon(WriteStage::kFlush, std::move(err));
  if (Error err = file->Close()) return abandon(WriteStage::kClose, std::move(err));
  reached(WriteStep::kTempFlushed);
  if (options.prepareTemp) {
    if (Error err = options.prepareTemp(temp)) return abandon(WriteStage::kPrepare, std::move(err));
  }
  if (Error err = RenameOver(temp, target)) return abandon(WriteStage::kRename, std::move(err));
  reached(WriteStep::kRenamed);
  if (Error err = SyncDir(dir)) return {WriteStage::kSyncDir, std::move(err)};
  reached(WriteStep::kDirFlushed);
  return {};
}

}  // namespace vexil::platform

namespace vexil::platform::detail {

std::string cleanPathElements(std::string_view path, char sep, bool rooted) {
  // Lexical processing in the manner of Go's path/filepath.Clean, after the volume name and the
  // leading separator were taken off by the caller.
  std::string out;
  if (rooted) out.push_back(sep);
  const std::size_t floor = out.size();  // ".." never climbs above the root
  std::size_t dotdot = floor;            // where a leading run of ".." ends (relative paths)
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == sep) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == sep)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == sep)) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != floor) out.push_back(sep);
      while (r < n && path[r] != sep) out.push_back(path[r++]);
    }
  }
  return out;
}

}  // namespace vexil::platform::detail
