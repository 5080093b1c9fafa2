// The event pump against the real development Bridge over TLS: batches, acknowledgments, the
// Bridge's injected faults, a second pump, and a pump process killed with events spooled.
#include "observability/pump.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "net/http.hpp"
#include "platform/file_io.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"
#include "support/devbridge_enrollment.hpp"
#include "support/run_process.hpp"

extern char** environ;

namespace vexil::observability {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// What the Bridge kept, as its admin interface shows it.
struct SeenEvent {
  std::string device_id;
  std::string batch_id;
  Event event;
};
struct SeenBatch {
  std::string device_id;
  std::string batch_id;
  std::int64_t count = 0;
  int status = 0;
  std::int64_t accepted_count = 0;
};
struct Seen {
  std::vector<SeenEvent> events;
  std::vector<SeenBatch> batches;
  std::int64_t repeated = 0;
};

}  // namespace
}  // namespace vexil::observability

namespace vexil::json {
using namespace vexil::observability;
template <>
inline constexpr auto kFields<SeenEvent> = Fields(Field("device_id", &SeenEvent::device_id),
                                                  Field("batch_id", &SeenEvent::batch_id),
                                                  Field("event", &SeenEvent::event));
template <>
inline constexpr auto kFields<SeenBatch> =
    Fields(Field("device_id", &SeenBatch::device_id), Field("batch_id", &SeenBatch::batch_id),
           Field("count", &SeenBatch::count), Field("status", &SeenBatch::status),
           Field("accepted_count", &SeenBatch::accepted_count));
template <>
inline constexpr auto kFields<Seen> = Fields(Field("events", &Seen::events), Field("batches", &Seen::batches),
                                             Field("repeated", &Seen::repeated));
}  // namespace vexil::json

namespace vexil::observability {
namespace {

constexpr auto kWaitBound = std::chrono::seconds(60);

// Warnings as the pump gave them.
struct Warnings {
  std::mutex mu;
  std::vector<std::string> codes;
  void Add(std::string_view code) {
    std::lock_guard lock(mu);
    codes.emplace_back(code);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return codes;
  }
};

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    Error err = bridge_.Start(testing::DevBridgeOptions{.port = 0, .admin_port = 0});
    ASSERT_FALSE(err) << err.Message();
    Result<std::string> tmp = platform::MakeTempDir("vexil-pump-");
    ASSERT_TRUE(tmp);
    root_ = *tmp;
    dir_ = root_ + "/observability/t-events";
    credential_ = enroll();
    ASSERT_FALSE(credential_.empty());
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A device credential from a real consume.
  std::string enroll() {
    auto code = testing::NewEnrollmentCode(bridge_, "t-events");
    EXPECT_TRUE(code) << code.error().Message();
    if (!code) return {};
    std::string credential;
    testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      net::HttpClient client({.timeout = std::chrono::seconds(10)});
      net::Request req{.method = "POST", .url = bridge_.URL() + "/api/v1/device-enrollments/consume"};
      req.headers.Set("Content-Type", "application/json");
      req.body = R"({"enrollment_code":")" + code->code +
                 R"(","platform":"linux-x64","transport_capabilities":["relay-v1"],"host_version":"1.2.3"})";
      Result<net::Response> res = co_await client.Do(Context::Background(), req);
      EXPECT_TRUE(res && res->status_code == 201) << (res ? res->body : res.error().Message());
      if (!res) co_return;
      json::Value v;
      if (json::Decode(res->body, v)) co_return;
      if (const json::Value* c = v.Find("device_credential"); c && c->String()) credential = *c->String();
    }());
    return credential;
  }

  Config config(Warnings* warnings = nullptr) {
    Config c;
    c.Directory = dir_;
    c.Version = "1.2.3";
    c.BridgeURL = bridge_.URL() + "/";
    c.Credential = credential_;
    c.Tick = std::chrono::milliseconds(100);
    if (warnings) c.Warn = [warnings](std::string_view code) { warnings->Add(code); };
    return c;
  }

  Seen seen() {
    auto r = bridge_.Admin("GET", "/admin/v1/events");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
    Seen s;
    if (r) {
      EXPECT_FALSE(json::Decode(r->body, s));
    }
    return s;
  }

  void fault(const std::string& body) {
    auto r = bridge_.Admin("POST", "/admin/v1/event-faults", body);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
  }

  // Runs the loop (so that the pump works) until `done` holds; false when the bound passed.
  bool runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < limit) {
      if (done()) return true;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  void close(const std::shared_ptr<Pump>& pump) {
    testing::RunCo(io_, [pump]() -> asio::awaitable<void> { co_await pump->Close(); }());
  }

  SpoolState spoolFile() {
    Result<std::string> bytes = platform::ReadWholeFile(dir_ + "/events.json", kMaxSpoolBytes);
    if (!bytes) return {};
    Result<SpoolState> s = DecodeSpool(*bytes);
    return s ? *s : SpoolState{};
  }

  std::vector<Event> emit(Pump& pump, int n, std::string_view operation = "exec") {
    std::vector<Event> events;
    for (int i = 0; i < n; ++i) {
      events.push_back(New("1.2.3", operation, "started", "ok", {}, ""));
      pump.Emit(events.back());
    }
    return events;
  }

  testing::DevBridge bridge_;
  asio::io_context io_;
  std::string root_, dir_, credential_;
};

TEST_F(PumpTest, ABatchIsDeliveredAcknowledgedAndLeavesTheSpool) {
  auto pump = Pump::Start(io_.get_executor(), config());
  const std::vector<Event> sent = emit(*pump, 3);
  ASSERT_TRUE(runUntil([&] { return seen().events.size() == 3 && spoolFile().events.empty() && fs::exists(dir_ + "/events.json"); }));
  close(pump);
  Seen s = seen();
  ASSERT_EQ(s.batches.size(), 1u);
  EXPECT_EQ(s.batches[0].status, 200);
  EXPECT_EQ(s.batches[0].count, 3);
  EXPECT_EQ(s.batches[0].accepted_count, 3);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(s.events[i].event, sent[i]) << "in order, unchanged";
    EXPECT_EQ(s.events[i].batch_id, s.batches[0].batch_id);
  }
  EXPECT_EQ(s.repeated, 0);
}

// Answers that leave the batch pending are retried with the same batch id; the Bridge sees every
// event once, and the one warning of the episode is followed by "recovered".
TEST_F(PumpTest, AShortAcknowledgmentOrAFailedDeliveryIsRetriedWithTheSameBatch) {
  struct Case {
    std::string fault;
    int firstStatus;
    std::int64_t repeated;  // the first answer took the events in
  } cases[] = {
      {R"({"short":true})", 200, 2},
      {R"({"status":503})", 503, 0},
      {R"({"status":500})", 500, 0},
      {R"({"status":401})", 401, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    fs::remove_all(dir_);
    const std::size_t before = seen().batches.size();
    const std::size_t eventsBefore = seen().events.size();
    const std::int64_t repeatedBefore = seen().repeated;
    fault(c.fault);
    Warnings warnings;
    auto pump = Pump::Start(io_.get_executor(), config(&warnings));
    const std::vector<Event> sent = emit(*pump, 2);
    ASSERT_TRUE(runUntil([&] {
      Seen s = seen();
      return s.batches.size() >= before + 2 && s.batches.back().status == 200 && spoolFile().events.empty();
    }));
    close(pump);
    Seen s = seen();
    ASSERT_EQ(s.batches.size(), before + 2);
    const SeenBatch& first = s.batches[before];
    const SeenBatch& second = s.batches[before + 1];
    EXPECT_EQ(first.status, c.firstStatus);
    if (c.firstStatus == 200) {
      EXPECT_EQ(first.accepted_count, 1);
    }
    EXPECT_EQ(second.batch_id, first.batch_id) << "retried with the same batch_id";
    EXPECT_EQ(second.count, 2);
    EXPECT_EQ(second.accepted_count, 2);
    ASSERT_EQ(s.events.size(), eventsBefore + 2) << "each event counted once";
    EXPECT_EQ(s.events[eventsBefore].event, sent[0]);
    EXPECT_EQ(s.events[eventsBefore + 1].event, sent[1]);
    EXPECT_EQ(s.repeated - repeatedBefore, c.repeated);
    EXPECT_EQ(warnings.Get(), (std::vector<std::string>{"delivery_failed", "recovered"}));
  }
}

TEST_F(PumpTest, A413DropsTheBatchAndReportsOneCoverageGapWithTheCount) {
  fault(R"({"status":413})");
  Warnings warnings;
  auto pump = Pump::Start(io_.get_executor(), config(&warnings));
  emit(*pump, 3);
  ASSERT_TRUE(runUntil([&] { return !seen().events.empty() && spoolFile().events.empty(); }));
  // More events after the loss go out normally.
  const std::vector<Event> later = emit(*pump, 1, "upload");
  ASSERT_TRUE(runUntil([&] { return seen().events.size() == 2 && spoolFile().events.empty(); }));
  close(pump);
  Seen s = seen();
  ASSERT_EQ(s.batches.size(), 3u);
  EXPECT_EQ(s.batches[0].status, 413);
  EXPECT_EQ(s.batches[0].count, 3);
  ASSERT_EQ(s.events.size(), 2u) << "the rejected events never arrive";
  const Event& gap = s.events[0].event;
  EXPECT_EQ(gap.Operation, "telemetry");
  EXPECT_EQ(gap.Outcome, "dropped");
  EXPECT_EQ(gap.Code, "coverage_gap");
  EXPECT_EQ(gap.Count, 3);
  EXPECT_EQ(gap.Version, "1.2.3");
  EXPECT_EQ(s.events[1].event, later[0]);
  EXPECT_EQ(warnings.Get(), (std::vector<std::string>{"ingest_rejected", "recovered"}));
}

TEST_F(PumpTest, InvalidEventsAndEventsAfterStopAreCountedAsDropped) {
  auto pump = Pump::Start(io_.get_executor(), config());
  emit(*pump, 2, "shell");
  ASSERT_TRUE(runUntil([&] { return seen().events.size() == 1; }));
  close(pump);
  emit(*pump, 1);
  Seen s = seen();
  EXPECT_EQ(s.events[0].event.Code, "coverage_gap");
  EXPECT_EQ(s.events[0].event.Count, 2);
  EXPECT_EQ(spoolFile().dropped, 0) << "nothing reaches the spool once stopped";
}

TEST_F(PumpTest, ASecondPumpOnTheSameSpoolWarnsStorageUnavailableOnce) {
  auto first = Pump::Start(io_.get_executor(), config());
  emit(*first, 1);
  ASSERT_TRUE(runUntil([&] { return seen().events.size() == 1; }));
  Warnings warnings;
  auto other = Pump::Start(io_.get_executor(), config(&warnings));
  emit(*other, 1);
  ASSERT_TRUE(runUntil([&] { return !warnings.Get().empty(); }));
  // The first pump goes on delivering while the second keeps failing quietly.
  const std::vector<Event> sent = emit(*first, 1);
  ASSERT_TRUE(runUntil([&] { return seen().events.size() == 2; }));
  EXPECT_EQ(seen().events[1].event, sent[0]);
  close(other);
  close(first);
  EXPECT_EQ(warnings.Get(), (std::vector<std::string>{"storage_unavailable"}));
}

TEST_F(PumpTest, ASpoolReachedThroughASymbolicLinkIsNeverOpened) {
  fs::create_directories(root_ + "/real");
  fs::create_symlink(root_ + "/real", root_ + "/observability");
  Warnings warnings;
  auto pump = Pump::Start(io_.get_executor(), config(&warnings));
  emit(*pump, 1);
  ASSERT_TRUE(runUntil([&] { return !warnings.Get().empty(); }));
  close(pump);
  EXPECT_EQ(warnings.Get(), (std::vector<std::string>{"storage_unavailable"}));
  EXPECT_TRUE(fs::is_empty(root_ + "/real")) << "nothing was created behind the link";
  Result<std::unique_ptr<Spool>> direct = Spool::Open(dir_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "operational state cannot follow links");
}

// The Bridge side on its own: who may post, what it takes in, what its faults and admin commands do.
TEST_F(PumpTest, TheBridgeEndpointAuthenticatesChecksAndCountsEachEventOnce) {
  const std::string port = std::to_string(bridge_.AdminPort());
  auto admin = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"admin", "--admin-port", port});
    return testing::RunProcess(VEXIL_DEVBRIDGE_PATH, args);
  };
  auto post = [&](const std::string& authorization, const std::string& body) {
    std::optional<net::Response> out;
    testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      net::HttpClient client({.timeout = std::chrono::seconds(10)});
      net::Request req{.method = "POST", .url = bridge_.URL() + std::string(kEventsPath)};
      if (!authorization.empty()) req.headers.Set("Authorization", authorization);
      req.headers.Set("Content-Type", "application/json");
      req.body = body;
      Result<net::Response> res = co_await client.Do(Context::Background(), req);
      EXPECT_TRUE(res) << res.error().Message();
      if (res) out = *res;
    }());
    return out ? *out : net::Response{};
  };
  const Event good = New("1.2.3", "exec", "started", "ok", {}, "");
  const Event shell = New("1.2.3", "shell", "started", "ok", {}, "");
  const std::string batchID = ID();
  auto batch = [&](const std::vector<Event>& events, std::int64_t schema = 1) {
    Batch b{schema, batchID, events};
    return *json::Encode(b);
  };
  const std::string bearer = "Bearer " + credential_;
  const std::string ack = R"({"schema_version":1,"batch_id":")" + batchID + R"(","accepted_count":1})";
  const std::string shortAck = R"({"schema_version":1,"batch_id":")" + batchID + R"(","accepted_count":0})";

  struct Case {
    std::string name;
    std::vector<std::string> command;  // an admin command run first, when not empty
    std::string authorization;
    std::string body;
    int status;
    std::string answer;  // the body of a 200
  } cases[] = {
      {"no credential", {}, "", batch({good}), 401, ""},
      {"unknown credential", {}, "Bearer nobody", batch({good}), 401, ""},
      {"not JSON", {}, bearer, "{", 400, ""},
      {"unknown member", {}, bearer, R"({"schema_version":1,"batch_id":")" + batchID + R"(","events":[],"x":1})", 400, ""},
      {"schema 2", {}, bearer, batch({good}, 2), 400, ""},
      {"invalid event", {}, bearer, batch({shell}), 422, ""},
      {"injected 413", {"event-fault", "--status", "413", "--count", "2"}, bearer, batch({good}), 413, ""},
      {"second 413", {}, bearer, batch({good}), 413, ""},
      {"accepted", {}, bearer, batch({good}), 200, ack},
      {"injected 401", {"event-fault", "--status", "401"}, bearer, batch({good}), 401, ""},
      {"short", {"event-fault", "--short"}, bearer, batch({good}), 200, shortAck},
      {"cleared", {"event-fault", "--status", "503"}, bearer, batch({good}), 200, ack},
  };
  for (const Case& c : cases) {
    if (!c.command.empty()) {
      testing::ProcessResult r = admin(c.command);
      ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
      if (c.name == "cleared") {
        r = admin({"clear-event-faults"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
      }
    }
    net::Response res = post(c.authorization, c.body);
    EXPECT_EQ(res.status_code, c.status) << c.name << ": " << res.body;
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.answer + "\n") << c.name;
    }
  }
  Seen s = seen();
  ASSERT_EQ(s.events.size(), 1u) << "the event is kept once";
  EXPECT_EQ(s.events[0].event, good);
  EXPECT_EQ(s.repeated, 2);
  EXPECT_EQ(s.batches.size(), std::size(cases));

  testing::ProcessResult listed = admin({"events"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(good.EventID), std::string::npos);
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"event-fault"}, {"event-fault", "--status", "200"}, {"event-fault", "--short", "--status", "503"}}) {
    EXPECT_EQ(admin(bad).exitCode, 1) << bad.size();
  }
}

// A child process that runs a pump; killed with SIGKILL.
class PumpChild {
 public:
  ~PumpChild() { Kill(); }
  Error Start(const std::vector<std::string>& args) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return Errorf("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{VEXIL_PUMP_CHILD_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
    if (rc != 0) return Errorf("spawn %s failed", all[0]);
    return {};
  }
  // Lines until "emitted".
  std::vector<std::string> ReadIds() {
    std::vector<std::string> ids;
    std::string buffer;
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c != '\n') {
        buffer.push_back(c);
        continue;
      }
      if (buffer == "emitted") break;
      ids.push_back(buffer);
      buffer.clear();
    }
    return ids;
  }
  // SIGKILL and reap; true when it died by that signal.
  bool Kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::close(out_);
    ::close(in_);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
};

TEST_F(PumpTest, APumpKilledWithEventsSpooledLosesNoneOfThem) {
  // Every delivery fails until the child is gone: its events stay spooled, a batch in flight.
  fault(R"({"status":503,"count":100})");
  PumpChild child;
  ASSERT_FALSE(child.Start({dir_, bridge_.URL(), credential_, "60"}));
  const std::vector<std::string> ids = child.ReadIds();
  ASSERT_EQ(ids.size(), 60u);
  SpoolState spooled;
  ASSERT_TRUE(runUntil([&] {
    spooled = spoolFile();
    return spooled.events.size() == 60 && spooled.attempts >= 1;
  }));
  ASSERT_TRUE(child.Kill());
  ASSERT_FALSE(bridge_.Admin("DELETE", "/admin/v1/event-faults").error());
  ASSERT_TRUE(seen().events.empty());

  auto pump = Pump::Start(io_.get_executor(), config());
  ASSERT_TRUE(runUntil([&] { return seen().events.size() == 60 && spoolFile().events.empty(); }));
  close(pump);
  Seen s = seen();
  std::set<std::string> delivered;
  for (const SeenEvent& e : s.events) delivered.insert(e.event.EventID);
  EXPECT_EQ(delivered, std::set<std::string>(ids.begin(), ids.end())) << "every spooled event, each once";
  EXPECT_EQ(s.repeated, 0);
  EXPECT_EQ(s.events.front().batch_id, spooled.pending_id) << "the batch in flight is resent with its id";
}

}  // namespace
}  // namespace vexil::observability
