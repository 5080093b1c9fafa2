#include "enrolledhost/worker_loop.hpp"

namespace vexil::enrolledhost {

namespace {
// Marks a StartupFailure among an error's causes; the stage rides along as the next cause.
const Error kStartupMarker = NewSentinel("Host startup");
}  // namespace

Error StartupFailure::Err() const {
  return Error::Wrap(Sprintf("Host startup %s: %v", Stage, Cause), {kStartupMarker, Error::New(Stage), Cause});
}

std::optional<StartupFailure> AsStartupFailure(const Error& err) {
  if (!err) return std::nullopt;
  const auto& causes = err.Causes();
  if (causes.size() == 3 && SameError(causes[0], kStartupMarker)) {
    return StartupFailure{causes[1].Message(), causes[2]};
  }
  for (const Error& cause : causes) {
    if (auto found = AsStartupFailure(cause)) return found;
  }
  return std::nullopt;
}

}  // namespace vexil::enrolledhost
