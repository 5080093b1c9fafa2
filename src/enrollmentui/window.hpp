#pragma once
// The setup window of an enrollment executable: progress while the enrollment operation runs on
// a thread of its own, then a success view that ends by itself or a failure view that offers
// "Try again", "Copy technical details" and "Close".
//
//   Error err = enrollmentui::Run([&](enrollmentui::Reporter& r) -> Result<std::string> {
//     r.Report({"verify", "Verifying Vexil installer…", "Vexil is checking ..."});
//     ...
//     return displayName;
//   });
//
// On Windows the views are task dialogs; elsewhere they are lines on standard error and a choice
// on the controlling terminal (without a terminal, the failure message and the report go to
// standard error and Run fails as after "Close"). The texts are the same on both.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexil::enrollmentui {

using Stage = std::string;

struct Update {
  Stage stage;
  std::string heading;
  std::string detail;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // May be called from any thread; only the newest update is ever shown.
  virtual void Report(const Update& update) = 0;
};

// Runs the work and returns the device's display name (may be empty).
using Operation = std::function<Result<std::string>(Reporter&)>;

// The whole window sequence: success → nothing; "Close" (or a closed window) → the operation's
// error; a window that cannot be shown → its error joined with the operation's, if any.
Error Run(const Operation& operation);

// The customer-facing message for a failed operation; never raw error text.
std::string FriendlyFailure(const Error& err);
// What "Copy technical details" copies: the attempt's redacted report, or a fixed text.
std::string TechnicalDetails(const Error& err);

}  // namespace vexil::enrollmentui
