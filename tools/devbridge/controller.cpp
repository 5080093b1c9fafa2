#include "tools/devbridge/controller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "tools/devbridge/admin_client.hpp"
#include "tools/devbridge/bridge_state.hpp"

extern char** environ;

namespace vexil::devbridge {

namespace {

#ifndef VEXIL_HELPER_PATH
#define VEXIL_HELPER_PATH ""
#endif

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char b = 's';
  (void)!::write(signalPipe[1], &b, 1);
}

struct Options {
  std::string session;
  std::string device;  // an enrolled device instead of a Rescue session
  std::string helper;
  std::uint16_t admin_port = kDefaultAdminPort;
  std::string bridge_url;
  std::string local_address;
  std::int64_t grant_seconds = 3600;
  std::optional<std::int64_t> ttl;
};

int fail(const Error& err) {
  std::fprintf(stderr, "vexil-devbridge controller: %s\n", err.Message().c_str());
  return 2;
}

Result<std::int64_t> number(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0') return Errorf("%s: invalid number %q", flag, text);
  return static_cast<std::int64_t>(v);
}

Result<Options> parse(const std::vector<std::string>& args) {
  Options o;
  o.helper = VEXIL_HELPER_PATH;
  if (const char* env = std::getenv("VEXIL_TRANSPORT_HELPER"); env && *env) o.helper = env;
  const std::set<std::string> valued = {"--session", "--device", "--helper", "--admin-port", "--bridge-url",
                                        "--local-address", "--grant-expires-in", "--ttl"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!valued.contains(args[i]) || i + 1 >= args.size()) return Errorf("unexpected argument %q", args[i]);
    const std::string& flag = args[i];
    const std::string& v = args[++i];
    if (flag == "--session") o.session = v;
    if (flag == "--device") o.device = v;
    if (flag == "--helper") o.helper = v;
    if (flag == "--bridge-url") o.bridge_url = v;
    if (flag == "--local-address") o.local_address = v;
    if (flag == "--admin-port" || flag == "--grant-expires-in" || flag == "--ttl") {
      Result<std::int64_t> n = number(flag, v);
      if (!n) return n.error();
      if (flag == "--admin-port") {
        if (*n < 1 || *n > 65535) return Errorf("--admin-port: invalid port %q", v);
        o.admin_port = static_cast<std::uint16_t>(*n);
      }
      if (flag == "--grant-expires-in") o.grant_seconds = *n;
      if (flag == "--ttl") o.ttl = *n;
    }
  }
  if (o.session.empty() == o.device.empty()) return Errorf("either --session or --device is required");
  if (o.helper.empty()) return Errorf("--helper is required (or VEXIL_TRANSPORT_HELPER)");
  return o;
}

void emit(json::Value event) {
  Result<std::string> line = json::Encode(event);
  if (!line) return;
  std::fprintf(stdout, "%s\n", line->c_str());
  std::fflush(stdout);
}

json::Value event(std::string_view name) {
  json::Value v = json::Value::Object{};
  v["event"] = name;
  return v;
}

std::string randomId() {
  std::string id = NewUUID();
  std::erase(id, '-');
  return id;
}

class Controller {
 public:
  explicit Controller(Options o) : o_(std::move(o)) {}

  int Run() {
    if (o_.bridge_url.empty()) {
      Result<AdminResponse> health = AdminCall(o_.admin_port, "GET", "/admin/v1/health");
      if (!health || health->status != 200) return fail(Errorf("the development Bridge's admin interface does not answer"));
      json::Value v;
      if (json::Decode(health->body, v) || !v.Find("bridge_url") || !v.Find("bridge_url")->String()) {
        return fail(Errorf("unexpected health answer"));
      }
      o_.bridge_url = *v.Find("bridge_url")->String();
    }
    if (Error err = spawn()) return fail(err);

    json::Value start = json::Value::Object{};
    start["transport"] = "relay-v1";
    start["bridge_url"] = o_.bridge_url;
    start["hostname"] = "";
    start["tailnet_auth_key"] = "";
    start["device_address"] = "";
    if (!o_.local_address.empty()) start["local_address"] = o_.local_address;
    start["grant_expires_at"] = FormatRFC3339Nano(Time::Now().Add(std::chrono::seconds(o_.grant_seconds)));
    send("start", randomId(), start);
    return loop();
  }

 private:
  Error spawn() {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      return Errorf("pipe: %s", std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string program = o_.helper;
    char* argv[] = {program.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) return Errorf("start %s: %s", program, std::strerror(rc));
    toHelper_ = in[1];
    fromHelper_ = out[0];
    helperErr_ = err[0];
    return {};
  }

  void send(std::string_view type, const std::string& requestId, std::optional<json::Value> payload) {
    json::Value m = json::Value::Object{};
    m["version"] = 1;
    m["type"] = type;
    m["request_id"] = requestId;
    if (payload) m["payload"] = std::move(*payload);
    Result<std::string> line = json::Encode(m);
    if (line) writeLine(*line);
  }

  void writeLine(const std::string& text) {
    if (toHelper_ < 0) return;
    std::string line = text + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(toHelper_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void disconnect() {
    if (disconnected_) return;
    disconnected_ = true;
    send("disconnect", randomId(), std::nullopt);
  }

  void answerTicket(const std::string& requestId) {
    if (!answering_) {
      json::Value e = event("ticket_held");
      e["request_id"] = requestId;
      emit(e);
      return;
    }
    json::Value body = json::Value::Object{};
    if (o_.device.empty()) {
      body["session_id"] = o_.session;
    } else {
      body["device_id"] = o_.device;
    }
    if (o_.ttl) body["ttl_seconds"] = *o_.ttl;
    Result<std::string> text = json::Encode(body);
    // An enrolled device's tickets: its channel is offered the host side when the helper dials.
    const char* path = o_.device.empty() ? "/admin/v1/relay-tickets" : "/admin/v1/device-channel/relay-tickets";
    Result<AdminResponse> res = AdminCall(o_.admin_port, "POST", path, text ? *text : "{}");
    json::Value answer;
    const json::Value* tech = nullptr;
    if (res && res->status == 201 && !json::Decode(res->body, answer)) tech = answer.Find("technician");
    if (!tech || !tech->GetObject()) {
      json::Value e = event("ticket_failed");
      e["request_id"] = requestId;
      e["error"] = !res ? res.error().Message() : "HTTP " + std::to_string(res->status) + ": " + res->body;
      emit(e);
      return;
    }
    send("relay_ticket", requestId, *tech);
    json::Value e = event("ticket");
    e["request_id"] = requestId;
    if (const json::Value* cid = tech->Find("connection_id")) e["connection_id"] = *cid;
    emit(e);
  }

  void helperLine(const std::string& line) {
    json::Value m;
    const json::Value* type = nullptr;
    if (!json::Decode(line, m)) type = m.Find("type");
    const std::string* t = type ? type->String() : nullptr;
    const json::Value* rid = m.Find("request_id");
    const json::Value* payload = m.Find("payload");
    if (t && *t == "ready" && payload) {
      json::Value e = event("ready");
      if (const json::Value* a = payload->Find("local_address")) {
        e["local_address"] = *a;
        if (const std::string* s = a->String(); s && s->rfind(':') != std::string::npos) {
          if (Result<json::Value> port = json::Value::Number(s->substr(s->rfind(':') + 1))) e["port"] = *port;
          std::fprintf(stderr, "helper listens on %s: ssh -p %s <user>@127.0.0.1\n", s->c_str(),
                       s->substr(s->rfind(':') + 1).c_str());
        }
      }
      emit(e);
      return;
    }
    if (t && *t == "relay_ticket_request" && rid && rid->String()) {
      answerTicket(*rid->String());
      return;
    }
    json::Value e = event("helper");
    e["line"] = line;
    emit(e);
  }

  void command(const std::string& line) {
    const std::size_t sp = line.find(' ');
    const std::string word = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (word == "renew" || word == "renew-at") {
      Time at;
      if (word == "renew") {
        Result<std::int64_t> n = number("renew", arg);
        if (!n) return note(n.error().Message());
        at = Time::Now().Add(std::chrono::seconds(*n));
      } else {
        Result<Time> t = ParseRFC3339(arg);
        if (!t) return note(t.error().Message());
        at = *t;
      }
      json::Value p = json::Value::Object{};
      p["grant_expires_at"] = FormatRFC3339Nano(at);
      send("renew_grant", randomId(), p);
    } else if (word == "disconnect") {
      disconnect();
    } else if (word == "close-input") {
      closeInput();
    } else if (word == "hold") {
      answering_ = false;
    } else if (word == "answer") {
      answering_ = true;
    } else if (word == "send") {
      writeLine(arg);
    } else if (!word.empty()) {
      note("unknown command " + word);
    }
  }

  void note(const std::string& text) {
    json::Value e = event("note");
    e["text"] = text;
    emit(e);
  }

  void closeInput() {
    if (toHelper_ >= 0) ::close(toHelper_);
    toHelper_ = -1;
  }

  // Splits complete lines off buf.
  template <class F>
  static void lines(std::string& buf, F f) {
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      f(line);
    }
  }

  int loop() {
    bool stdinOpen = true;
    std::string outBuf, inBuf, errText;
    int signals = 0;
    while (fromHelper_ >= 0 || helperErr_ >= 0) {
      pollfd fds[4] = {{fromHelper_, POLLIN, 0}, {helperErr_, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0},
                       {signalPipe[0], POLLIN, 0}};
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      char buf[8192];
      if (fds[3].revents & POLLIN) {
        (void)!::read(signalPipe[0], buf, sizeof buf);
        if (++signals == 1) {
          disconnect();
        } else {
          ::kill(pid_, SIGKILL);
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(fromHelper_, buf, sizeof buf);
        if (n <= 0) {
          ::close(fromHelper_);
          fromHelper_ = -1;
        } else {
          outBuf.append(buf, static_cast<std::size_t>(n));
          lines(outBuf, [this](const std::string& l) { helperLine(l); });
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(helperErr_, buf, sizeof buf);
        if (n <= 0) {
          ::close(helperErr_);
          helperErr_ = -1;
        } else if (errText.size() < 65536) {
          errText.append(buf, static_cast<std::size_t>(n));
        }
      }
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
          stdinOpen = false;
          disconnect();
        } else {
          inBuf.append(buf, static_cast<std::size_t>(n));
          lines(inBuf, [this](const std::string& l) { command(l); });
        }
      }
    }
    closeInput();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    json::Value e = event("exit");
    e["code"] = code;
    e["stderr"] = errText;
    emit(e);
    return code;
  }

  Options o_;
  pid_t pid_ = -1;
  int toHelper_ = -1, fromHelper_ = -1, helperErr_ = -1;
  bool answering_ = true;
  bool disconnected_ = false;
};

}  // namespace

int RunController(const std::vector<std::string>& args) {
  Result<Options> o = parse(args);
  if (!o) return fail(o.error());
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Errorf("pipe: %s", std::strerror(errno)));
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  Controller c(std::move(*o));
  return c.Run();
}

}  // namespace vexil::devbridge
