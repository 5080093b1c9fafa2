#pragma once
// The record of one attended Rescue session, session.json in the session directory: whether a
// session is live, who may use it, when it ends and how far a close has gone. It survives a
// crash or reboot of the Rescue process; a new process decides from it what to do.
//
//   auto store = lifecycle::NewStoreWithGuards(dir, platform::SecureNode, platform::VerifyNode);
//   if (!store) return store.error();
//   Error err = (*store)->Save(state);     // atomic: temp file, flush, rename, secure, read back
//
//   auto existing = lifecycle::ReadState(dir);
//   if (!existing && Is(existing.error(), lifecycle::ErrNoSessionState)) ...  // no session yet
//   auto decision = lifecycle::DecideExisting(code, Time::Now(), *existing);
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"

namespace vexil::lifecycle {

inline const Error ErrNoSessionState = NewSentinel("no session state");

inline constexpr std::string_view kStateFileName = "session.json";
// The record is small; anything larger is not ours.
inline constexpr std::size_t kMaxStateFileSize = 1 << 20;

// Where a session stands in its close sequence. An empty stage (older records) reads as active.
inline constexpr std::string_view kCloseStageActive = "active";
inline constexpr std::string_view kCloseStageCleanupRequested = "cleanup_requested";
inline constexpr std::string_view kCloseStageCloseCommitted = "close_committed";

struct State {
  std::int64_t Version = 0;  // saved as 1 when 0
  std::string SessionCode;
  std::int64_t ProcessID = 0;
  Time StartedAt;
  Time ExpiresAt;
  std::string Hostname;                // "vexil-rescue-" + lower-case session code
  std::vector<std::string> Addresses;  // not filled by the relay transport
  std::string CloseStage;
  std::string TechnicianKeyFingerprint;
  std::int64_t Generation = 0;  // 1 for a fresh session, +1 per resume
  Time ResumedAt;               // zero until resumed

  friend bool operator==(const State&, const State&) = default;
};

// The atomic, verified writer of session.json in one directory. Save and Remove are serialised;
// they may be called from any thread.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes the record: version 0 becomes 1; a temporary sibling is created exclusively (0600),
  // written, flushed and secured, renamed over session.json, the directory is flushed, the file
  // secured again and verified, and the record read back. The previous file is untouched by
  // every failure before the rename; the temporary file never outlives Save.
  Error Save(const State& state);
  // Deletes session.json (a missing file is fine), then the directory if it is empty.
  Error Remove();

  // Tests only: told of every durable step of a save (crash tests stop the process there).
  // Production never sets one.
  void SetWriteStepHook(platform::WriteStepHook hook);

  const std::string& Dir() const { return dir_; }
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::shared_ptr<Store>> NewStoreWithGuards(std::string, platform::NodeGuard,
                                                           platform::NodeGuard);
  Store(std::string dir, platform::NodeGuard secure, platform::NodeGuard verify);
  Error ensureDirLocked();

  std::mutex mu_;
  std::string dir_;
  std::string path_;
  platform::NodeGuard secure_;
  platform::NodeGuard verify_;
  platform::WriteStepHook stepHook_;
  bool created_ = false;
};

// Opens a store on `dir`, creating the directory (0700, secured) when needed and verifying it.
Result<std::shared_ptr<Store>> NewStoreWithGuards(std::string dir, platform::NodeGuard secure,
                                                  platform::NodeGuard verify);

// Reads dir/session.json; a missing file is ErrNoSessionState. Unknown keys are ignored.
Result<State> ReadState(const std::string& dir);

// What a newly started Rescue process does with a record left by an earlier one.
enum class Decision { kFresh, kResume, kCleanup };
// "fresh", "resume", "cleanup".
std::string_view DecisionName(Decision decision);

// Fails when the stored code differs from `sessionCode` or the stage is unknown.
Result<Decision> DecideExisting(std::string_view sessionCode, Time now, const State& existing);

// The temporary file name for a save at `now`: path + ".tmp" + Unix nanoseconds in base 36.
std::string tempStatePath(const std::string& path, Time now);

}  // namespace vexil::lifecycle

template <>
inline constexpr auto vexil::json::kFields<vexil::lifecycle::State> = vexil::json::Fields(
    vexil::json::Field("version", &vexil::lifecycle::State::Version),
    vexil::json::Field("session_code", &vexil::lifecycle::State::SessionCode),
    vexil::json::Field("process_id", &vexil::lifecycle::State::ProcessID),
    vexil::json::Field("started_at", &vexil::lifecycle::State::StartedAt),
    vexil::json::Field("expires_at", &vexil::lifecycle::State::ExpiresAt),
    vexil::json::Field("hostname", &vexil::lifecycle::State::Hostname, vexil::json::kOmitEmpty),
    vexil::json::Field("addresses", &vexil::lifecycle::State::Addresses, vexil::json::kOmitEmpty),
    vexil::json::Field("close_stage", &vexil::lifecycle::State::CloseStage),
    vexil::json::Field("technician_key_fingerprint",
                       &vexil::lifecycle::State::TechnicianKeyFingerprint, vexil::json::kOmitEmpty),
    vexil::json::Field("generation", &vexil::lifecycle::State::Generation),
    vexil::json::Field("resumed_at", &vexil::lifecycle::State::ResumedAt));
