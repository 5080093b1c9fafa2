// libFuzzer target: the Rescue session record, session.json, as a new Rescue process reads it and
// decides what to do with the session it describes.
//
// The whole input is the file, written to a private temporary directory and read with
// ReadState. Checks:
//   - A file larger than the limit is refused; a record read is the lenient decoding of the text.
//   - DecideExisting never crashes and follows the record: no session code, a fresh start; another
//     code, an error; at or after the expiry, clean-up; before it, resume for an active (or empty)
//     stage, clean-up for a requested or committed close, an error for any other stage.
//   - A record read (times in years 0..9999) is saved by a Store and read back unchanged, but for
//     version 0 which is saved as 1.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "lifecycle/state.hpp"
#include "platform/file_io.hpp"

namespace {

using namespace vexil;
using namespace vexil::lifecycle;

// The directory the input is written to, and one a Store saves into; made once per process.
struct Dirs {
  std::string input;
  std::string saved;
  std::shared_ptr<Store> store;
};

// Never destroyed: the exit handler that removes the directories runs after static destructors.
const Dirs& dirs() {
  static const Dirs& d = *[] {
    auto* p = new Dirs;
    Dirs& out = *p;
    // Saves flush to disk; on a memory file system that costs nothing.
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    Result<std::string> in = platform::MakeTempDir("vexil-fuzz-session-");
    Result<std::string> saved = platform::MakeTempDir("vexil-fuzz-session-saved-");
    if (!in || !saved) abort();
    out.input = *in;
    out.saved = *saved;
    auto none = [](const std::string&) { return Error{}; };
    Result<std::shared_ptr<Store>> store = NewStoreWithGuards(out.saved, none, none);
    if (!store) abort();
    out.store = *store;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dirs().input, ec);
      std::filesystem::remove_all(dirs().saved, ec);
    });
    return p;
  }();
  return d;
}

void writeFile(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
  if (std::fclose(f) != 0) abort();
}

bool inRange(Time t) { return t.Year() >= 0 && t.Year() <= 9999; }

void checkDecision(const State& s) {
  const std::string other = s.SessionCode + "x";
  const Time before = s.ExpiresAt.Add(-std::chrono::nanoseconds(1));
  const Time after = s.ExpiresAt.Add(std::chrono::hours(1));
  Result<Decision> atExpiry = DecideExisting(s.SessionCode, s.ExpiresAt, s);
  Result<Decision> ahead = DecideExisting(s.SessionCode, before, s);
  Result<Decision> late = DecideExisting(s.SessionCode, after, s);
  Result<Decision> foreign = DecideExisting(other, before, s);
  if (s.SessionCode.empty()) {
    for (const Result<Decision>* d : {&atExpiry, &ahead, &late}) {
      if (!*d || **d != Decision::kFresh) abort();
    }
    return;
  }
  if (foreign) abort();
  if (!atExpiry || *atExpiry != Decision::kCleanup) abort();
  if (after > s.ExpiresAt && (!late || *late != Decision::kCleanup)) abort();
  if (!(before < s.ExpiresAt)) return;  // the earliest time there is
  const std::string& stage = s.CloseStage;
  if (stage.empty() || stage == kCloseStageActive) {
    if (!ahead || *ahead != Decision::kResume) abort();
  } else if (stage == kCloseStageCleanupRequested || stage == kCloseStageCloseCommitted) {
    if (!ahead || *ahead != Decision::kCleanup) abort();
  } else if (ahead) {
    abort();
  }
  (void)DecisionName(ahead ? *ahead : Decision::kFresh);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Dirs& d = dirs();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  writeFile(platform::JoinPath({d.input, kStateFileName}), text);

  Result<State> state = ReadState(d.input);
  if (size > kMaxStateFileSize) {
    if (state) abort();
    return 0;
  }
  State direct;
  const bool decoded = !json::Decode(text, direct);
  if (decoded != static_cast<bool>(state)) abort();
  if (!state) return 0;
  if (!(*state == direct)) abort();

  checkDecision(*state);

  if (inRange(state->StartedAt) && inRange(state->ExpiresAt) && inRange(state->ResumedAt)) {
    if (Error err = d.store->Save(*state)) abort();
    Result<State> back = ReadState(d.saved);
    State expected = *state;
    if (expected.Version == 0) expected.Version = 1;
    if (!back || !(*back == expected)) abort();
  }
  return 0;
}
