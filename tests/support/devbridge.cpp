#include "support/devbridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "ssh/public_key.hpp"

extern char** environ;

namespace vexil::testing {

struct CodeAnswer {
  std::string code, session_code, session_id, host_credential, capsule;
  Time expires_at;
  std::string bridge_url;
};
struct TicketAnswer {
  std::string connection_id, ticket;
  Time expires_at;
};
struct TicketsAnswer {
  std::string connection_id, session_id;
  TicketAnswer host, technician;
};
struct ReadyLine {
  bool ready = false;
  std::string bridge_url, ca_file, state_dir, second_bridge_url;
  int port = 0, admin_port = 0, second_port = 0;
};

}  // namespace vexil::testing

namespace vexil::json {
using vexil::testing::CodeAnswer;
using vexil::testing::ReadyLine;
using vexil::testing::TicketAnswer;
using vexil::testing::TicketsAnswer;
template <>
inline constexpr auto kFields<CodeAnswer> =
    Fields(Field("code", &CodeAnswer::code), Field("session_code", &CodeAnswer::session_code),
           Field("session_id", &CodeAnswer::session_id), Field("host_credential", &CodeAnswer::host_credential),
           Field("capsule", &CodeAnswer::capsule), Field("expires_at", &CodeAnswer::expires_at),
           Field("bridge_url", &CodeAnswer::bridge_url));
template <>
inline constexpr auto kFields<TicketAnswer> =
    Fields(Field("connection_id", &TicketAnswer::connection_id), Field("ticket", &TicketAnswer::ticket),
           Field("expires_at", &TicketAnswer::expires_at));
template <>
inline constexpr auto kFields<TicketsAnswer> =
    Fields(Field("connection_id", &TicketsAnswer::connection_id), Field("session_id", &TicketsAnswer::session_id),
           Field("host", &TicketsAnswer::host), Field("technician", &TicketsAnswer::technician));
template <>
inline constexpr auto kFields<ReadyLine> =
    Fields(Field("ready", &ReadyLine::ready), Field("bridge_url", &ReadyLine::bridge_url),
           Field("ca_file", &ReadyLine::ca_file), Field("state_dir", &ReadyLine::state_dir),
           Field("port", &ReadyLine::port), Field("admin_port", &ReadyLine::admin_port),
           Field("second_port", &ReadyLine::second_port),
           Field("second_bridge_url", &ReadyLine::second_bridge_url));
}  // namespace vexil::json

namespace vexil::testing {

namespace {

constexpr auto kReadyWait = std::chrono::seconds(60);
constexpr auto kStopWait = std::chrono::seconds(15);

struct StateDirHolder {
  std::string path;
  StateDirHolder() {
    std::string base = (std::filesystem::temp_directory_path() / "vexil-devbridge-XXXXXX").string();
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path = buf.data();
  }
  ~StateDirHolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Error checkStatus(const Result<devbridge::AdminResponse>& r, std::string_view what) {
  if (!r) return Errorf("%s: %w", what, r.error());
  if (r->status < 200 || r->status > 299) return Errorf("%s: HTTP %d: %s", what, r->status, r->body);
  return {};
}

}  // namespace

const std::string& DevBridgeStateDir() {
  static StateDirHolder holder;
  return holder.path;
}

std::string DevBridgeSkipReason() {
  if (!build::kDevBridgeAvailable) {
    return "this build was configured with a foreign capsule issuer key, so the development Bridge cannot sign "
           "capsules that vexil-host accepts";
  }
  // The development Bridge serves https://localhost:<port>; any other built-in URL leads elsewhere.
  constexpr std::string_view kLoopback = "https://localhost:";
  const std::string_view url = build::kBridgeURL;
  const std::string_view port = url.substr(std::min(url.size(), kLoopback.size()));
  if (!url.starts_with(kLoopback) || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return "this build's Bridge URL " + std::string(url) + " is not the development Bridge's loopback origin";
  }
  return {};
}

std::string NewTechnicianKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::uint8_t raw[32] = {};
  std::size_t len = sizeof raw;
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key, raw, &len) != 1) {
    EVP_PKEY_free(key);
    return {};
  }
  EVP_PKEY_free(key);
  Result<ssh::PublicKey> pub = ssh::PublicKey::FromRaw(std::span<const std::uint8_t>(raw, len));
  return pub ? pub->AuthorizedKey() + " test" : std::string();
}

DevBridge::~DevBridge() { Stop(); }

std::string DevBridge::Stderr() const { return stderr_file_.empty() ? std::string() : readFile(stderr_file_); }

Error DevBridge::Start(const DevBridgeOptions& options) {
  if (pid_ > 0) return Errorf("development Bridge is already running");
  state_dir_ = DevBridgeStateDir();
  if (state_dir_.empty()) return Errorf("cannot create a state directory for the development Bridge");
  stderr_file_ = state_dir_ + "/stderr.log";

  std::vector<std::string> args{VEXIL_DEVBRIDGE_PATH, "serve", "--state-dir", state_dir_};
  if (options.port) args.insert(args.end(), {"--port", std::to_string(*options.port)});
  args.insert(args.end(), {"--admin-port", std::to_string(options.admin_port)});
  if (!options.issuer_key.empty()) args.insert(args.end(), {"--issuer-key", options.issuer_key});
  if (options.relay_delay_ms > 0) args.insert(args.end(), {"--relay-delay-ms", std::to_string(options.relay_delay_ms)});
  if (options.second_port) args.insert(args.end(), {"--second-port", std::to_string(*options.second_port)});

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  int err_fd = ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (err_fd < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Errorf("open %s: %s", stderr_file_, std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err_fd);
  if (rc != 0) {
    ::close(out[0]);
    return Errorf("start %s: %s", args[0], std::strerror(rc));
  }
  pid_ = pid;

  // The ready line, within a bound.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  bool done = false;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    if (line.find('\n') != std::string::npos) done = true;
  }
  ::close(out[0]);  // later output is not read; the Bridge prints nothing after its ready line
  if (!done) {
    Stop();
    return Errorf("development Bridge did not become ready: %s", Stderr());
  }
  ReadyLine ready;
  if (Error e = json::Decode(line.substr(0, line.find('\n')), ready); e || !ready.ready) {
    Stop();
    return Errorf("development Bridge printed an unexpected ready line %q", line);
  }
  url_ = ready.bridge_url;
  ca_file_ = ready.ca_file;
  port_ = static_cast<std::uint16_t>(ready.port);
  admin_port_ = static_cast<std::uint16_t>(ready.admin_port);
  second_url_ = ready.second_bridge_url;
  second_port_ = static_cast<std::uint16_t>(ready.second_port);
  ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  return {};
}

int DevBridge::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  pid_t got = 0;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (got == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  const int code = got != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A Bridge that crashed, hung or reported anything (sanitizers included) fails the test.
  if (code != 0) {
    ADD_FAILURE() << "vexil-devbridge did not stop cleanly (exit " << code << "); stderr:\n" << Stderr();
  } else if (std::string err = Stderr(); !err.empty()) {
    ADD_FAILURE() << "vexil-devbridge wrote to stderr:\n" << err;
  }
  std::error_code ec;
  std::filesystem::remove(stderr_file_, ec);
  return code;
}

Result<devbridge::AdminResponse> DevBridge::Admin(std::string_view method, std::string_view path,
                                                  std::string_view body) {
  if (pid_ <= 0) return Errorf("development Bridge is not running");
  return devbridge::AdminCall(admin_port_, method, path, body);
}

Result<DevBridgeCode> DevBridge::CreateCode(const std::string& technician_key,
                                            std::optional<std::int64_t> expires_in_seconds, const std::string& code) {
  json::Value body = json::Value::Object{};
  body["technician_key"] = technician_key;
  if (expires_in_seconds) body["expires_in_seconds"] = *expires_in_seconds;
  if (!code.empty()) body["code"] = code;
  Result<std::string> text = json::Encode(body);
  if (!text) return text.error();
  Result<devbridge::AdminResponse> r = Admin("POST", "/admin/v1/bootstrap-codes", *text);
  if (Error e = checkStatus(r, "create bootstrap code")) return e;
  CodeAnswer a;
  if (Error e = json::Decode(r->body, a)) return Errorf("create bootstrap code: %w", e);
  return DevBridgeCode{a.code, a.session_code, a.session_id, a.host_credential, a.capsule, a.expires_at, a.bridge_url};
}

Result<DevBridgeTickets> DevBridge::CreateTickets(const std::string& session_id, bool expired,
                                                  std::optional<std::int64_t> ttl_seconds) {
  json::Value body = json::Value::Object{};
  body["session_id"] = session_id;
  if (expired) body["expired"] = true;
  if (ttl_seconds) body["ttl_seconds"] = *ttl_seconds;
  Result<std::string> text = json::Encode(body);
  if (!text) return text.error();
  Result<devbridge::AdminResponse> r = Admin("POST", "/admin/v1/relay-tickets", *text);
  if (Error e = checkStatus(r, "create relay tickets")) return e;
  TicketsAnswer a;
  if (Error e = json::Decode(r->body, a)) return Errorf("create relay tickets: %w", e);
  return DevBridgeTickets{a.connection_id, a.session_id,
                          DevBridgeTicket{a.host.connection_id, a.host.ticket, a.host.expires_at},
                          DevBridgeTicket{a.technician.connection_id, a.technician.ticket, a.technician.expires_at}};
}

Error DevBridge::EndSession(const std::string& session_id) {
  json::Value body = json::Value::Object{};
  body["session_id"] = session_id;
  Result<std::string> text = json::Encode(body);
  if (!text) return text.error();
  return checkStatus(Admin("POST", "/admin/v1/sessions/end", *text), "end session");
}

Error DevBridge::InjectFault(const DevBridgeFault& fault) {
  json::Value body = json::Value::Object{};
  body["endpoint"] = fault.endpoint;
  body["count"] = fault.count;
  if (fault.status) body["status"] = fault.status;
  if (!fault.location.empty()) body["location"] = fault.location;
  if (fault.delay_ms) body["delay_ms"] = fault.delay_ms;
  if (fault.oversized) body["oversized"] = true;
  if (fault.blank_capsule) body["blank_capsule"] = true;
  if (fault.tampered_capsule) body["tampered_capsule"] = true;
  Result<std::string> text = json::Encode(body);
  if (!text) return text.error();
  return checkStatus(Admin("POST", "/admin/v1/faults", *text), "inject fault");
}

Error DevBridge::ClearFaults() { return checkStatus(Admin("DELETE", "/admin/v1/faults"), "clear faults"); }

}  // namespace vexil::testing
