// vexil-devbridge: the development Bridge, so the system runs end to end on one machine.
//
//   vexil-devbridge serve --state-dir DIR [--port 27443] [--admin-port 27444] [--issuer-key PEM]
//                         [--relay-delay-ms N]   (each relayed message passed on N ms late)
//                         [--second-port N]      (a second origin of the same Bridge; 0: kernel's pick)
//   vexil-devbridge admin [--admin-port 27444] COMMAND [flags]
//   vexil-devbridge controller --session ID|--device ID [--helper PATH] [flags]   (see controller.hpp)
//
// Admin commands:
//   create-code --tech-key FILE|TEXT [--expires-in SECONDS | --expires-at RFC3339] [--code CODE]
//   relay-tickets --session ID [--expired] [--ttl SECONDS]
//   end-session --session ID
//   host-target --session ID --address 127.0.0.1:PORT   (development: join host sides to a port)
//   fault --endpoint redeem|relay|tls [--count N] [--status N] [--location URL] [--delay-ms N]
//         [--oversized] [--blank-capsule] [--tampered-capsule]
//   clear-faults | sessions | redemptions | health
//   rescue-channels | rescue-offer --session ID [--ttl SECONDS]
//   rescue-action --session ID --action revoke|close-policy|unknown-message|resumed-other|bogus-offers [--count N]
//   rescue-refuse --status 401|403|410 [--count N] | rescue-confirm --session ID --confirm on|off
//   device-channels | device-grant | device-revoke | device-send | device-update | device-health-ack |
//   device-protocol-error | device-relay-tickets | device-offer | device-credential | device-settings |
//   device-refuse   (see device_channel.hpp and README.md)
//   event-fault (--short | --status 413|5xx|401) [--count N] | clear-event-faults | events
//   publish-release --dir DIR | releases     (served at https://.../releases/<release_id>/<file>)
//   release-fault --release ID --file NAME --mode corrupt|status [--status 503] [--count N] |
//   clear-release-faults                      (see releases.hpp)
//   device-update --device ID --release ID [--package-url U] [--manifest-url U] [--signature-url U]
//   device-settings --device ID [--health-ack on|off] [--health-ack-version V]
//                   [--migration-proof valid|invalid|none] [--transport-auto on|off]
//   device-bridge-migrate --device ID --migration-id M --target-url U
//   device-tenant-transfer --device ID --tenant T [--reject-new]
//   device-transport-migrate --device ID --migration-id M [--target T]
//   device-transport-proof-ack | device-transport-confirm --device ID --migration-id M
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/url/parse.hpp>

#include "base/build_settings.hpp"
#include "base/json.hpp"
#include "capsule/mint.hpp"
#include "net/dev_cert.hpp"
#include "tools/devbridge/admin_client.hpp"
#include "tools/devbridge/bridge_state.hpp"
#include "tools/devbridge/controller.hpp"
#include "tools/devbridge/device_channel.hpp"
#include "tools/devbridge/endpoints.hpp"
#include "tools/devbridge/enrollment.hpp"
#include "tools/devbridge/events.hpp"
#include "tools/devbridge/host_target.hpp"
#include "tools/devbridge/releases.hpp"
#include "tools/devbridge/relay_hub.hpp"
#include "tools/devbridge/rescue_channel.hpp"
#include "tools/devbridge/server.hpp"

namespace vexil::devbridge {
namespace {

namespace asio = boost::asio;

// Flags: "--name value" for names in `valued`, "--name" alone for the others.
struct Flags {
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
  std::vector<std::string> words;

  bool Has(const std::string& name) const { return values.contains(name) || switches.contains(name); }
  std::string Get(const std::string& name, std::string fallback = {}) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

Result<Flags> parseFlags(const std::vector<std::string>& args, const std::set<std::string>& valued,
                         const std::set<std::string>& switches) {
  Flags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      f.words.push_back(a);
      continue;
    }
    if (valued.contains(a)) {
      if (i + 1 >= args.size()) return Errorf("%s needs a value", a);
      f.values[a] = args[++i];
    } else if (switches.contains(a)) {
      f.switches.insert(a);
    } else {
      return Errorf("unknown flag %s", a);
    }
  }
  return f;
}

Result<std::uint16_t> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("invalid port %q", text);
  }
  unsigned long v = std::stoul(text);
  if (v > 65535) return Errorf("invalid port %q", text);
  return static_cast<std::uint16_t>(v);
}

Result<std::int64_t> parseInt(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (...) {
    used = 0;
  }
  if (text.empty() || used != text.size()) return Errorf("%s: invalid number %q", flag, text);
  return static_cast<std::int64_t>(v);
}

// The port of the build's Bridge URL, which the development Bridge serves by default.
std::uint16_t builtInPort() {
  auto u = boost::urls::parse_uri(build::kBridgeURL);
  if (u && u->has_port() && u->port_number() != 0) return u->port_number();
  return kDefaultPort;
}

std::string defaultIssuerKey() { return std::string(build::kDevIssuerPrivateKey); }

int usage() {
  std::fprintf(stderr,
               "usage: vexil-devbridge serve --state-dir DIR [--port N] [--admin-port N] [--issuer-key PEM]\n"
               "               [--relay-delay-ms N] [--second-port N]\n"
               "       vexil-devbridge admin [--admin-port N] create-code|relay-tickets|end-session|host-target|"
               "fault|clear-faults|sessions|redemptions|health|rescue-channels|rescue-offer|rescue-action|\n"
               "               rescue-refuse|rescue-confirm|event-fault|clear-event-faults|events|device-channels|\n"
               "               device-grant|device-revoke|device-send|device-update|device-health-ack|device-protocol-error|\n"
               "               device-relay-tickets|device-offer|device-credential|device-settings|device-refuse|\n"
               "               device-bridge-migrate|device-tenant-transfer|device-transport-migrate|\n"
               "               device-transport-proof-ack|device-transport-confirm|\n"
               "               publish-release|releases|release-fault|clear-release-faults [flags]\n"
               "       vexil-devbridge controller --session ID|--device ID [--helper PATH] [--admin-port N] [--bridge-url URL]\n"
               "               [--local-address ADDR] [--grant-expires-in SECONDS] [--ttl SECONDS]\n");
  return 2;
}

int fail(const Error& err) {
  std::fprintf(stderr, "vexil-devbridge: %s\n", err.Message().c_str());
  return 1;
}

// ---- serve ------------------------------------------------------------------------------

int serve(const std::vector<std::string>& args) {
  Result<Flags> flags = parseFlags(
      args, {"--state-dir", "--port", "--admin-port", "--issuer-key", "--relay-delay-ms", "--second-port"}, {});
  if (!flags) return fail(flags.error());
  if (!flags->words.empty()) return usage();
  const std::string state_arg = flags->Get("--state-dir");
  if (state_arg.empty()) return fail(Errorf("--state-dir is required"));
  std::uint16_t port = builtInPort(), admin_port = kDefaultAdminPort;
  if (flags->Has("--port")) {
    Result<std::uint16_t> p = parsePort(flags->Get("--port"));
    if (!p) return fail(p.error());
    port = *p;
  }
  if (flags->Has("--admin-port")) {
    Result<std::uint16_t> p = parsePort(flags->Get("--admin-port"));
    if (!p) return fail(p.error());
    admin_port = *p;
  }
  std::optional<std::uint16_t> second_port;
  if (flags->Has("--second-port")) {
    Result<std::uint16_t> p = parsePort(flags->Get("--second-port"));
    if (!p) return fail(p.error());
    second_port = *p;
  }

  std::chrono::milliseconds relay_delay{0};
  if (flags->Has("--relay-delay-ms")) {
    Result<std::int64_t> ms = parseInt("--relay-delay-ms", flags->Get("--relay-delay-ms"));
    if (!ms) return fail(ms.error());
    if (*ms < 0 || *ms > 60000) return fail(Errorf("--relay-delay-ms: %d is not within 0..60000", *ms));
    relay_delay = std::chrono::milliseconds(*ms);
  }

  std::error_code ec;
  std::filesystem::path state_dir = std::filesystem::absolute(state_arg, ec);
  if (ec) return fail(Errorf("state directory %q: %s", state_arg, ec.message()));
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return fail(Errorf("create state directory %q: %s", state_dir.string(), ec.message()));
  std::filesystem::permissions(state_dir, std::filesystem::perms::owner_all, ec);

  const std::string issuer_path = flags->Get("--issuer-key", defaultIssuerKey());
  if (!flags->Has("--issuer-key") && !build::kDevBridgeAvailable) {
    return fail(Errorf("this build was configured with a foreign capsule issuer key and has no development issuer "
                       "private key; pass --issuer-key"));
  }
  Result<capsule::IssuerSigner> signer = capsule::IssuerSigner::LoadPEM(issuer_path);
  if (!signer) return fail(Errorf("load capsule issuer key %q: %w", issuer_path, signer.error()));

  Result<net::DevCertificates> pki = net::LoadOrCreateDevCertificates(state_dir);
  if (!pki) return fail(Errorf("development certificates: %w", pki.error()));
  Result<net::TlsContextPtr> tls = net::NewServerTlsContext(pki->server);
  if (!tls) return fail(tls.error());
  // A certificate from the same CA for a name no client asks for: the "tls" fault presents it.
  net::DevServerOptions other{"wrong-name.invalid", {"wrong-name.invalid"}, {}};
  Result<net::DevCertificate> other_cert = net::IssueDevServerCertificate(pki->ca, other);
  if (!other_cert) return fail(other_cert.error());
  Result<net::TlsContextPtr> other_tls = net::NewServerTlsContext(*other_cert);
  if (!other_tls) return fail(other_tls.error());

  asio::io_context ioc(1);
  BridgeState state(std::move(*signer), "");
  RelayHub hub(ioc.get_executor(), std::chrono::seconds(kMaxTicketSeconds), relay_delay);
  Routes routes, admin_routes;
  AddBridgeRoutes(routes, state, hub);
  AddAdminRoutes(admin_routes, state);
  Result<std::unique_ptr<Enrollments>> enrollments = Enrollments::Open(state_dir.string());
  if (!enrollments) return fail(Errorf("device enrollments: %w", enrollments.error()));
  AddEnrollmentRoutes(routes, admin_routes, **enrollments);
  OperationalEvents operational_events(**enrollments);
  AddEventRoutes(routes, admin_routes, operational_events);
  HostTargets host_targets(ioc.get_executor(), state, hub);
  AddHostTargetRoutes(admin_routes, host_targets);
  RescueChannels rescue_channels(ioc.get_executor(), state);
  AddRescueChannelRoutes(routes, admin_routes, rescue_channels);
  DeviceChannels device_channels(ioc.get_executor(), state, **enrollments);
  AddDeviceChannelRoutes(routes, admin_routes, device_channels);
  Result<std::unique_ptr<Releases>> releases = Releases::Open(state_dir.string(), state, operational_events);
  if (!releases) return fail(Errorf("releases: %w", releases.error()));
  AddReleaseRoutes(routes, admin_routes, **releases, device_channels);

  ServerConfig config;
  config.port = port;
  config.admin_port = admin_port;
  config.second_port = second_port;
  config.tls = *tls;
  config.alternate_tls = *other_tls;
  config.use_alternate = [&state] { return state.TakeFault(kFaultTls).has_value(); };
  config.routes = &routes;
  config.admin_routes = &admin_routes;
  Result<std::unique_ptr<Server>> server = Server::Start(ioc, config);
  if (!server) return fail(server.error());
  state.SetBridgeURL(OriginURL((*server)->Port()));

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& sec, int) {
    if (sec) return;
    (*server)->Stop();
    hub.Shutdown();
    rescue_channels.Shutdown();
    device_channels.Shutdown();
    ioc.stop();
  });

  json::Value ready = json::Value::Object{};
  ready["ready"] = true;
  ready["bridge_url"] = state.BridgeURL();
  ready["port"] = static_cast<int>((*server)->Port());
  ready["admin_port"] = static_cast<int>((*server)->AdminPort());
  if (second_port) {
    ready["second_port"] = static_cast<int>((*server)->SecondPort());
    ready["second_bridge_url"] = OriginURL((*server)->SecondPort());
  }
  ready["ca_file"] = (state_dir / "ca.pem").string();
  ready["state_dir"] = state_dir.string();
  ready["pid"] = static_cast<int>(::getpid());
  Result<std::string> line = json::Encode(ready);
  std::printf("%s\n", line ? line->c_str() : "{\"ready\":true}");
  std::fflush(stdout);

  ioc.run();
  return 0;
}

// ---- admin ------------------------------------------------------------------------------

std::string readKeyArgument(const std::string& value) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(value, ec)) {
    std::ifstream in(value, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return value;
}

int admin(const std::vector<std::string>& args) {
  Result<Flags> flags = parseFlags(
      args,
      {"--admin-port", "--tech-key", "--expires-in", "--expires-at", "--code", "--session", "--ttl", "--endpoint",
       "--count", "--status", "--location", "--delay-ms", "--address", "--action", "--confirm", "--device", "--type",
       "--payload", "--version", "--message-id", "--lease", "--grant", "--reason", "--lifetime", "--not-before-in",
       "--fault", "--release-id", "--issuer-proof", "--accept", "--answer-resume", "--health-ack",
       "--health-ack-version", "--dir", "--release", "--file", "--mode", "--package-url", "--manifest-url",
       "--signature-url", "--migration-id", "--target-url", "--tenant", "--target", "--migration-proof",
       "--transport-auto"},
      {"--expired", "--oversized", "--blank-capsule", "--tampered-capsule", "--short", "--whole-device",
       "--reject-new"});
  if (!flags) return fail(flags.error());
  if (flags->words.size() != 1) return usage();
  const std::string command = flags->words[0];
  std::uint16_t port = kDefaultAdminPort;
  if (flags->Has("--admin-port")) {
    Result<std::uint16_t> p = parsePort(flags->Get("--admin-port"));
    if (!p) return fail(p.error());
    port = *p;
  }

  std::string method = "GET", path, body_text;
  json::Value body;
  auto number = [&](const std::string& flag, const std::string& key) -> Error {
    if (!flags->Has(flag)) return {};
    Result<std::int64_t> v = parseInt(flag, flags->Get(flag));
    if (!v) return v.error();
    body[key] = *v;
    return {};
  };

  if (command == "create-code") {
    if (!flags->Has("--tech-key")) return fail(Errorf("--tech-key is required"));
    method = "POST";
    path = "/admin/v1/bootstrap-codes";
    body["technician_key"] = readKeyArgument(flags->Get("--tech-key"));
    if (flags->Has("--expires-at")) body["expires_at"] = flags->Get("--expires-at");
    if (Error e = number("--expires-in", "expires_in_seconds")) return fail(e);
    if (flags->Has("--code")) body["code"] = flags->Get("--code");
  } else if (command == "relay-tickets") {
    method = "POST";
    path = "/admin/v1/relay-tickets";
    body["session_id"] = flags->Get("--session");
    if (flags->Has("--expired")) body["expired"] = true;
    if (Error e = number("--ttl", "ttl_seconds")) return fail(e);
  } else if (command == "host-target") {
    method = "POST";
    path = std::string(kHostTargetsPath);
    body["session_id"] = flags->Get("--session");
    body["address"] = flags->Get("--address");
  } else if (command == "end-session") {
    method = "POST";
    path = "/admin/v1/sessions/end";
    body["session_id"] = flags->Get("--session");
  } else if (command == "fault") {
    method = "POST";
    path = "/admin/v1/faults";
    body["endpoint"] = flags->Get("--endpoint");
    for (const auto& [flag, key] : std::vector<std::pair<std::string, std::string>>{
             {"--count", "count"}, {"--status", "status"}, {"--delay-ms", "delay_ms"}}) {
      if (Error e = number(flag, key)) return fail(e);
    }
    if (flags->Has("--location")) body["location"] = flags->Get("--location");
    for (const auto& [flag, key] : std::vector<std::pair<std::string, std::string>>{
             {"--oversized", "oversized"}, {"--blank-capsule", "blank_capsule"}, {"--tampered-capsule", "tampered_capsule"}}) {
      if (flags->Has(flag)) body[key] = true;
    }
  } else if (command == "event-fault") {
    method = "POST";
    path = std::string(kEventFaultsPath);
    if (flags->Has("--short")) body["short"] = true;
    if (Error e = number("--status", "status")) return fail(e);
    if (Error e = number("--count", "count")) return fail(e);
    if (body.IsNull()) return fail(Errorf("event-fault needs --short or --status"));
  } else if (command == "clear-event-faults") {
    method = "DELETE";
    path = std::string(kEventFaultsPath);
  } else if (command == "events") {
    path = std::string(kEventsAdminPath);
  } else if (command == "clear-faults") {
    method = "DELETE";
    path = "/admin/v1/faults";
  } else if (command == "sessions" || command == "redemptions" || command == "health") {
    path = "/admin/v1/" + command;
  } else {
    AdminRequest rescue;
    Result<bool> known = RescueAdminRequest(command, flags->values, rescue);
    if (known && !*known) known = DeviceAdminRequest(command, flags->values, flags->switches, rescue);
    if (known && !*known) known = ReleaseAdminRequest(command, flags->values, rescue);
    if (!known) return fail(known.error());
    if (!*known) return usage();
    method = rescue.method;
    path = rescue.path;
    body_text = rescue.body;
  }

  std::string text = body_text;
  if (!body.IsNull()) {
    Result<std::string> encoded = json::Encode(body);
    if (!encoded) return fail(encoded.error());
    text = *encoded;
  }
  Result<AdminResponse> res = AdminCall(port, method, path, text);
  if (!res) return fail(res.error());
  if (res->status < 200 || res->status > 299) {
    std::fprintf(stderr, "vexil-devbridge: HTTP %d: %s", res->status, res->body.c_str());
    return 1;
  }
  std::fwrite(res->body.data(), 1, res->body.size(), stdout);
  return 0;
}

}  // namespace
}  // namespace vexil::devbridge

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return vexil::devbridge::usage();
  const std::string word = args.front();
  args.erase(args.begin());
  if (word == "serve") return vexil::devbridge::serve(args);
  if (word == "admin") return vexil::devbridge::admin(args);
  if (word == "controller") return vexil::devbridge::RunController(args);
  return vexil::devbridge::usage();
}
