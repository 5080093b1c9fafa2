// The two-phase close: every subcommand and stage, with an injected clock and hooks.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "transport/close_control.hpp"

namespace vexil::transport {
namespace {

struct Harness {
  Time now = Time::Date(2026, 12, 15, 10, 0, 0, 123456789);
  int nonces = 0;
  bool nonceFails = false;
  std::vector<std::string> persisted;
  std::string failPersistOn;  // stage whose persist fails
  int cleanups = 0;
  Error cleanupError;
  CloseController controller{CloseControllerOptions{
      .ttl = {},
      .now = [this] { return now; },
      .newNonce = [this]() -> Result<std::string> {
        if (nonceFails) return Error::New("no randomness");
        return "nonce" + std::to_string(++nonces);
      },
      .cleanup = [this](const ConnectionContext&, std::string_view reason) {
        EXPECT_EQ(reason, "close_committed");
        ++cleanups;
        return cleanupError;
      },
      .persist = [this](std::string_view stage) {
        if (stage == failPersistOn) return Error::New("disk full");
        persisted.emplace_back(stage);
        return Error();
      }}};

  struct Reply {
    json::Value doc;
    int exitCode;
    bool committed;
    std::string raw;
  };
  Reply Run(std::string_view line) {
    auto out = controller.Handle(ConnectionContext{}, line);
    json::Value doc;
    EXPECT_FALSE(json::Decode(out.reply, doc)) << out.reply;
    EXPECT_EQ(out.reply.back(), '\n');
    return {doc, out.exitCode, out.committed, out.reply};
  }
};

std::string member(const json::Value& doc, const std::string& key) {
  const json::Value* v = doc.Find(key);
  if (!v) return "<absent>";
  const std::string* s = v->String();
  return s ? *s : "<not a string>";
}

TEST(CloseControllerTest, CommandLinesThatAreNotCommands) {
  struct Case {
    std::string line;
    std::string error;
    int exitCode;
  };
  const Case cases[] = {
      {"vexil-rescue-close", "unknown_close_command", 2},
      {"vexil-rescue-close shutdown", "unknown_close_command", 2},
      {"vexil-rescue-close commit", "missing_nonce", 2},
      {"vexil-rescue-close commit a b", "missing_nonce", 2},
      {"vexil-rescue-close commit nonce1", "not_prepared", 3},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.Run(c.line);
    EXPECT_EQ(member(r.doc, "status"), "error") << c.line;
    EXPECT_EQ(member(r.doc, "stage"), "open") << c.line;
    EXPECT_EQ(member(r.doc, "error"), c.error) << c.line;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.line;
    EXPECT_FALSE(r.committed);
    EXPECT_TRUE(h.persisted.empty());
  }
}

TEST(CloseControllerTest, PrepareIsRepeatableWithinItsLifetimeAndPersistedOnce) {
  Harness h;
  auto first = h.Run("vexil-rescue-close prepare extra fields ignored");
  EXPECT_EQ(first.raw,
            R"({"status":"prepared","stage":"prepared","nonce":"nonce1","prepare_expires_at":"2026-12-15T10:10:00Z",)"
            R"("message":"commit with: vexil-rescue-close commit \u003cnonce\u003e"})"
            "\n");
  EXPECT_EQ(first.exitCode, 0);
  h.now = h.now.Add(std::chrono::minutes(9));
  auto second = h.Run("vexil-rescue-close   prepare");
  EXPECT_EQ(member(second.doc, "nonce"), "nonce1");
  EXPECT_EQ(h.persisted, std::vector<std::string>{"prepared"});
  auto status = h.Run("vexil-rescue-close status");
  EXPECT_EQ(status.raw, R"({"status":"ok","stage":"prepared","prepare_expires_at":"2026-12-15T10:10:00Z"})" "\n");
  EXPECT_EQ(h.controller.Stage(), "prepared");
}

TEST(CloseControllerTest, ExpiryIsAtExactlyTheLifetime) {
  Harness h;
  h.Run("vexil-rescue-close prepare");
  h.now = h.now.Add(std::chrono::minutes(10));
  // Status does not expire a preparation.
  EXPECT_EQ(member(h.Run("vexil-rescue-close status").doc, "stage"), "prepared");
  auto late = h.Run("vexil-rescue-close commit nonce1");
  EXPECT_EQ(member(late.doc, "error"), "prepare_expired");
  EXPECT_EQ(member(late.doc, "stage"), "open");
  EXPECT_EQ(late.exitCode, 5);
  EXPECT_EQ(h.persisted, (std::vector<std::string>{"prepared", "open"}));
  auto again = h.Run("vexil-rescue-close prepare");
  EXPECT_EQ(member(again.doc, "nonce"), "nonce2");
  EXPECT_EQ(h.cleanups, 0);

  // An expired preparation is replaced by a new prepare.
  Harness r;
  r.Run("vexil-rescue-close prepare");
  r.now = r.now.Add(std::chrono::minutes(11));
  EXPECT_EQ(member(r.Run("vexil-rescue-close prepare").doc, "nonce"), "nonce2");
}

TEST(CloseControllerTest, CommitChecksTheNonceExactlyThenCleansUpOnce) {
  Harness h;
  h.Run("vexil-rescue-close prepare");
  auto upper = h.Run("vexil-rescue-close commit NONCE1");
  EXPECT_EQ(member(upper.doc, "error"), "nonce_mismatch");
  EXPECT_EQ(upper.exitCode, 4);
  EXPECT_EQ(h.controller.Stage(), "prepared");

  auto ok = h.Run("vexil-rescue-close commit nonce1");
  EXPECT_EQ(ok.raw,
            R"({"status":"committed","stage":"committed","message":"cleanup commit accepted; host shutdown is in progress"})"
            "\n");
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_TRUE(ok.committed);
  EXPECT_EQ(h.cleanups, 1);
  EXPECT_EQ(h.persisted, (std::vector<std::string>{"prepared", "committed"}));

  // Later commits and prepares see the final stage; the shutdown flow may run again.
  auto again = h.Run("vexil-rescue-close commit whatever");
  EXPECT_EQ(member(again.doc, "message"), "cleanup already committed");
  EXPECT_TRUE(again.committed);
  EXPECT_EQ(h.Run("vexil-rescue-close prepare").raw,
            R"({"status":"committed","stage":"committed","message":"cleanup already committed"})" "\n");
  EXPECT_EQ(h.cleanups, 1);
}

TEST(CloseControllerTest, FailedHooksLeaveTheStageAsItWas) {
  {
    Harness h;
    h.failPersistOn = "prepared";
    auto r = h.Run("vexil-rescue-close prepare");
    EXPECT_EQ(member(r.doc, "error"), "persist_prepared_failed");
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(h.controller.Stage(), "open");
    EXPECT_EQ(member(h.Run("vexil-rescue-close commit nonce1").doc, "error"), "not_prepared");
  }
  {
    Harness h;
    h.failPersistOn = "committed";
    h.Run("vexil-rescue-close prepare");
    auto r = h.Run("vexil-rescue-close commit nonce1");
    EXPECT_EQ(member(r.doc, "error"), "persist_committed_failed");
    EXPECT_EQ(member(r.doc, "stage"), "prepared");
    EXPECT_EQ(h.cleanups, 0);
    h.failPersistOn.clear();
    EXPECT_TRUE(h.Run("vexil-rescue-close commit nonce1").committed);
  }
  {
    Harness h;
    h.Run("vexil-rescue-close prepare");
    h.now = h.now.Add(std::chrono::hours(1));
    h.failPersistOn = "open";
    auto r = h.Run("vexil-rescue-close commit nonce1");
    EXPECT_EQ(member(r.doc, "error"), "persist_open_failed");
    EXPECT_EQ(r.exitCode, 7);
  }
  {
    Harness h;
    h.nonceFails = true;
    auto r = h.Run("vexil-rescue-close prepare");
    EXPECT_EQ(member(r.doc, "error"), "nonce_unavailable");
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(h.controller.Stage(), "open");
  }
  {
    // A failed clean-up keeps the stage committed, is reported to every later commit, and
    // never lets the Host shut down.
    Harness h;
    h.cleanupError = Error::New("listener stuck");
    h.Run("vexil-rescue-close prepare");
    auto r = h.Run("vexil-rescue-close commit nonce1");
    EXPECT_EQ(r.raw, R"({"status":"error","stage":"committed","error":"listener stuck"})" "\n");
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_FALSE(r.committed);
    auto again = h.Run("vexil-rescue-close commit nonce1");
    EXPECT_EQ(member(again.doc, "error"), "listener stuck");
    EXPECT_EQ(member(again.doc, "message"), "cleanup already committed");
    EXPECT_FALSE(again.committed);
    EXPECT_EQ(h.cleanups, 1);
  }
}

TEST(CloseControllerTest, DefaultNoncesAreFreshHexAndDefaultLifetimeIsTenMinutes) {
  CloseController controller;
  json::Value a;
  ASSERT_FALSE(json::Decode(controller.Handle({}, "vexil-rescue-close prepare").reply, a));
  const std::string nonce = member(a, "nonce");
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto expires = ParseRFC3339(member(a, "prepare_expires_at"));
  ASSERT_TRUE(expires.ok());
  auto left = expires->Sub(Time::Now());
  EXPECT_GT(left, std::chrono::minutes(9));
  EXPECT_LE(left, std::chrono::minutes(10));
  auto other = randomNonce();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, nonce);
}

}  // namespace
}  // namespace vexil::transport
