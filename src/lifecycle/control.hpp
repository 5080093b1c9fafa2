#pragma once
// The session claim: at most one process owns a Rescue session. The claim is a named system
// mutex that is created, never waited on; whoever created it owns the session until every
// handle to it is closed.
//
//   auto control = lifecycle::NewWindowsControl(config.MutexNamespace, capsule.SessionCode);
//   if (!control) return control.error();       // "create session mutex: ..."
//   auto owner = (*control)->Acquire();
//   if (owner.ok() && !*owner) ...               // another process has the session
//   (*control)->Release();                       // also when the control is destroyed
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/named_mutex.hpp"

namespace vexil::lifecycle {

inline constexpr std::string_view kDefaultMutexNamespace = "Local\\";
inline constexpr std::string_view kSessionMutexPrefix = "VexilRescueHost-";

class Control {
 public:
  virtual ~Control() = default;
  // Whether this process owns the session.
  virtual Result<bool> Acquire() = 0;
  // Gives the claim up. Later calls do nothing and succeed.
  virtual Error Release() = 0;
};

// The session control over the platform's named mutex (Windows CreateMutexW; Linux a lock file,
// see platform/named_mutex.hpp). Thread-safe.
class WindowsControl final : public Control {
 public:
  explicit WindowsControl(platform::NamedMutex mutex) : mutex_(std::move(mutex)) {}
  Result<bool> Acquire() override { return owner_; }
  Error Release() override { return mutex_.Release(); }
  const std::string& Name() const { return mutex_.Name(); }

 private:
  platform::NamedMutex mutex_;
  const bool owner_ = mutex_.Owned();
};

// The mutex name: namespace ("Local\" when empty) + "VexilRescueHost-" + session code.
std::string sessionMutexName(std::string_view mutexNamespace, std::string_view sessionCode);

// Creates the session mutex. Another owner is no error (Acquire then says false); every other
// failure is "create session mutex: %w".
Result<std::unique_ptr<WindowsControl>> NewWindowsControl(std::string_view mutexNamespace,
                                                          std::string_view sessionCode);

}  // namespace vexil::lifecycle
