// The setup window of this system (enrollmentui::Run) around a stand-in enrollment operation,
// for the tests that drive it on a terminal. The first argument chooses the operation:
//
//   fails-once     reports updates (one of them twice in a row) and fails at "register" the
//                  first time; reports one update and succeeds as "Front Desk PC" after that
//   always-fails   reports one update and fails at "register" every time
//   updates        reports several updates, some repeated or without a heading, and succeeds
//                  without a name
//
// A failure is the real enrollment attempt's, its cause holding kSecret. At the end the program
// writes "runs=<n>" and "result=<Run's error text, or ok>" on standard output and exits 0 when
// Run succeeded, 1 when it failed.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/build_settings.hpp"
#include "enrollment/attempt.hpp"
#include "enrollmentui/window.hpp"

using namespace vexil;

namespace {

constexpr std::string_view kSecret = "code ABCD-EFGH-1234 at /var/lib/secret-dir";

Error registerFailure() {
  enrollment::Attempt attempt = enrollment::NewAttempt(build::kHostVersion);
  attempt.SetStage(enrollment::kStageRegister);
  return attempt.Fail(Errorf("consume enrollment %s: connection reset", kSecret));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int runs = 0;
  enrollmentui::Operation op = [&](enrollmentui::Reporter& r) -> Result<std::string> {
    ++runs;
    if (mode == "fails-once") {
      if (runs > 1) {
        r.Report({"install", "Installing Vexil Daemon…", "Run " + std::to_string(runs) + " repairs the installation."});
        return std::string("Front Desk PC");
      }
      r.Report({"verify", "Verifying Vexil installer…", "Checking the signature."});
      r.Report({"verify", "Verifying Vexil installer…", "Checking the signature."});
      r.Report({"register", "Registering this device…", "Vexil is contacting Bridge."});
      return registerFailure();
    }
    if (mode == "always-fails") {
      r.Report({"register", "Registering this device…", "Run " + std::to_string(runs) + " contacts Bridge."});
      return registerFailure();
    }
    if (mode == "updates") {
      r.Report({"verify", "Preparing secure access…", "Vexil is checking the signed installer before making any changes."});
      r.Report({"verify", "Verifying Vexil installer…", "Checking the signature."});
      r.Report({"verify", "Verifying Vexil installer…", "Checking the signature."});
      r.Report({"inspect", "", "an update without a heading"});
      r.Report({"inspect", "Checking this device…", "Looking for an existing enrollment."});
      r.Report({"install", "Installing Vexil Daemon…", "Installing the service."});
      r.Report({"install", "Installing Vexil Daemon…", "Starting the service."});
      r.Report({"connect", "Connecting securely…", "Waiting for Vexil Daemon."});
      return std::string();
    }
    return Error::New("unknown mode");
  };
  Error err = enrollmentui::Run(op);
  std::printf("runs=%d\nresult=%s\n", runs, err ? err.Message().c_str() : "ok");
  return err ? 1 : 0;
}
