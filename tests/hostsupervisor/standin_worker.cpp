// A stand-in for "vexil-host worker" in the supervisor's tests. It takes the worker's command
// line ("worker --root R --worker-version V [--release-id I]"), appends it as one line to
// R/worker-args and its process id to R/worker-pids, then carries out the words of R/standin-actions:
//   ack <release id> <version>   a "health_ack" line
//   fail <stage> <code>          a "worker_failure" line with its version
//   revoked                      a "device_revoked" line
//   notice <version>             an "update_notice" line for that version
//   exit <status>                exits with that status
//   kill                         ends itself with SIGKILL
//   ignore-stop                  reads its input and never ends by itself
// and then waits for {"supervisor_type":"stop"} on its input: it writes R/stop-received and
// exits 0 (at the end of its input without a stop it exits 5).
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

void line(const std::string& text) { std::cout << text << "\n" << std::flush; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string root = option(args, "--root");
  const std::string version = option(args, "--worker-version");
  {
    std::ofstream out(root + "/worker-args", std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) out << (i ? " " : "") << args[i];
    out << "\n";
    std::ofstream pids(root + "/worker-pids", std::ios::app);
    pids << ::getpid() << "\n";
  }
  std::ifstream actions(root + "/standin-actions");
  std::string word;
  bool ignoreStop = false;
  while (actions >> word) {
    if (word == "ack") {
      std::string id, v;
      actions >> id >> v;
      line(R"({"supervisor_type":"health_ack","release_id":")" + id + R"(","version":")" + v + R"("})");
    } else if (word == "fail") {
      std::string stage, code;
      actions >> stage >> code;
      line(R"({"supervisor_type":"worker_failure","version":")" + version + R"(","failure":{"stage":")" + stage +
           R"(","code":")" + code + R"("}})");
    } else if (word == "revoked") {
      line(R"({"supervisor_type":"device_revoked"})");
    } else if (word == "notice") {
      std::string v;
      actions >> v;
      line(R"({"supervisor_type":"update_notice","notice":{"release_id":"r-)" + v + R"(","version":")" + v +
           R"(","package_url":"https://bridge.test/p","sha256":"ab","publisher":"CN=Test"}})");
    } else if (word == "exit") {
      int status = 0;
      actions >> status;
      return status;
    } else if (word == "kill") {
      ::raise(SIGKILL);
    } else if (word == "ignore-stop") {
      ignoreStop = true;
    }
  }
  std::string input;
  while (std::getline(std::cin, input)) {
    if (input.find(R"("supervisor_type":"stop")") == std::string::npos) continue;
    if (ignoreStop) continue;
    std::ofstream(root + "/stop-received") << "stop\n";
    return 0;
  }
  if (ignoreStop) {
    for (;;) ::pause();
  }
  return 5;
}
