#include "observability/event.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace vexil::observability {
namespace {

TEST(EventNew, VersionIsKeptOnlyWhenValid) {
  struct Case {
    std::string version, want;
  } cases[] = {
      {"1.2", "1.2"},         {"1.2.3", "1.2.3"},     {"1.2.3.4", "1.2.3.4"}, {"1.2.3.4.5", "0.0.0"},
      {"v1.2.3", "0.0.0"},    {"1", "0.0.0"},         {"", "0.0.0"},          {"123456789.1", "0.0.0"},
      {"1..2", "0.0.0"},      {"1.2.", "0.0.0"},      {"12345678.12345678.12345678.1234567", "0.0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(New(c.version, "exec", "started", "ok", {}, "").Version, c.want) << c.version;
  }
}

TEST(EventNew, DurationIsWholeMillisecondsClampedAndOmittedWhenZero) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::int64_t want;
  } cases[] = {
      {std::chrono::seconds(90), 90000},
      {std::chrono::microseconds(1999), 1},
      {std::chrono::seconds(-5), 0},
      {std::chrono::hours(25), kMaxDurationMs},
  };
  for (const Case& c : cases) {
    Event e = New("1.2.3", "exec", "succeeded", "ok", c.duration, "");
    EXPECT_EQ(e.DurationMs, c.want);
    EXPECT_TRUE(Valid(e));
    Result<std::string> text = json::Encode(e);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("\"duration_ms\"") == std::string::npos, c.want == 0) << *text;
    EXPECT_EQ(text->find("\"count\""), std::string::npos) << *text;
  }
}

TEST(EventNew, FillsTheFixedMembersAndTheSeverityFromTheOutcome) {
  struct Case {
    std::string outcome, severity;
  } cases[] = {{"started", "info"},   {"succeeded", "info"}, {"recovered", "info"},
               {"failed", "error"},   {"retrying", "warning"}, {"dropped", "warning"}};
  for (const Case& c : cases) {
    Event e = New("1.2.3", "exec", c.outcome, "ok", {}, "");
    EXPECT_EQ(e.Severity, c.severity) << c.outcome;
    EXPECT_EQ(e.Component, "daemon");
    EXPECT_EQ(e.Platform, "linux");
    EXPECT_FALSE(e.OccurredAt.IsZero());
    EXPECT_TRUE(Valid(e)) << c.outcome;
  }
}

TEST(EventIDs, IdIsALowercaseVersion4UUIDAndCorrelationKeepsOnlyValidIds) {
  for (int i = 0; i < 32; ++i) {
    const std::string id = ID();
    ASSERT_TRUE(ValidUUID(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
  }
  const std::string good = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Correlation(good), good);
  for (const std::string& bad : {std::string(32, '0'), std::string("0123456789ABCDEF0123456789ABCDEF"),
                                std::string("0123456789abcdef"), std::string(""), good + "0"}) {
    const std::string fresh = Correlation(bad);
    EXPECT_NE(fresh, bad);
    EXPECT_EQ(Correlation(fresh), fresh) << "a fresh identifier is itself valid";
  }
  EXPECT_NE(Correlation(""), Correlation(""));
}

TEST(EventValid, EachRuleOfTheRecord) {
  const Event base = New("1.2.3", "exec", "started", "ok", {}, "");
  ASSERT_TRUE(Valid(base));
  struct Case {
    std::string name;
    std::function<void(Event&)> change;
    bool valid;
  } cases[] = {
      {"operation shell", [](Event& e) { e.Operation = "shell"; }, false},
      {"unknown code", [](Event& e) { e.Code = "oops"; }, false},
      {"unknown outcome", [](Event& e) { e.Outcome = "done"; }, false},
      {"unknown severity", [](Event& e) { e.Severity = "debug"; }, false},
      {"component", [](Event& e) { e.Component = "agent"; }, false},
      {"platform unknown", [](Event& e) { e.Platform = "unknown"; }, true},
      {"platform other", [](Event& e) { e.Platform = "macos"; }, false},
      {"zero event id", [](Event& e) { e.EventID = "00000000-0000-0000-0000-000000000000"; }, false},
      {"upper-case event id", [](Event& e) { e.EventID = "0123ABCD-0000-4000-8000-00000000000F"; }, true},
      {"event id without dashes", [](Event& e) { e.EventID = "0123abcd000040008000000000000000f000"; }, false},
      {"zero time", [](Event& e) { e.OccurredAt = Time(); }, false},
      {"upper-case correlation", [](Event& e) { e.CorrelationID = "0123456789ABCDEF0123456789ABCDEF"; }, false},
      {"zero correlation", [](Event& e) { e.CorrelationID = std::string(32, '0'); }, false},
      {"duration max", [](Event& e) { e.DurationMs = kMaxDurationMs; }, true},
      {"duration over", [](Event& e) { e.DurationMs = kMaxDurationMs + 1; }, false},
      {"negative duration", [](Event& e) { e.DurationMs = -1; }, false},
      {"count max", [](Event& e) { e.Count = kMaxCount; }, true},
      {"count over", [](Event& e) { e.Count = kMaxCount + 1; }, false},
      {"version with letters", [](Event& e) { e.Version = "1.2.3-beta"; }, false},
  };
  for (const Case& c : cases) {
    Event e = base;
    c.change(e);
    EXPECT_EQ(Valid(e), c.valid) << c.name;
  }
}

TEST(EventObserve, NothingWithoutARecorderAndNewOtherwise) {
  struct Collect : Recorder {
    std::vector<Event> got;
    void Emit(Event e) override { got.push_back(std::move(e)); }
  } collect;
  Observe(nullptr, "1.2.3", "exec", "started", {}, "ok", "");
  const std::string corr = Correlation("");
  Observe(&collect, "1.2.3", "exec", "failed", std::chrono::milliseconds(1500), "io_failed", corr);
  ASSERT_EQ(collect.got.size(), 1u);
  EXPECT_EQ(collect.got[0].CorrelationID, corr);
  EXPECT_EQ(collect.got[0].DurationMs, 1500);
  EXPECT_EQ(collect.got[0].Severity, "error");
  EXPECT_EQ(collect.got[0].Code, "io_failed");
}

}  // namespace
}  // namespace vexil::observability
