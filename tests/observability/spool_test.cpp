#include "observability/spool.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support/crash_points.hpp"

namespace vexil::observability {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> tmp = platform::MakeTempDir("vexil-spool-");
    ASSERT_TRUE(tmp);
    root_ = *tmp;
    dir_ = root_ + "/observability/tenant-1";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<Spool> open(Spool::Options options = {}) {
    Result<std::unique_ptr<Spool>> s = Spool::Open(dir_, std::move(options));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  void writeState(const std::string& text) {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    std::ofstream(dir_ + "/events.json") << text;
    fs::permissions(dir_ + "/events.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  std::string root_, dir_;
};

Event event(std::string_view operation = "exec") { return New("1.2.3", operation, "started", "ok", {}, ""); }

TEST_F(SpoolTest, SavedStateLoadsAgainWithTheBatchInFlight) {
  auto spool = open();
  ASSERT_TRUE(spool);
  spool->Append({event(), event(), event()});
  std::optional<Batch> batch = spool->NextBatch(Time::Now());
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events.size(), 3u);
  ASSERT_FALSE(spool->Save());
  const SpoolState saved = spool->State();
  ASSERT_FALSE(spool->Close());
  spool.reset();

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State(), saved);
  std::optional<Batch> resent = again->NextBatch(Time::Now());
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->batch_id, batch->batch_id) << "a pending batch keeps its id across restarts";
  EXPECT_EQ(resent->events, batch->events);
}

TEST_F(SpoolTest, AppendDropsInvalidSkipsKnownIdsAndHoldsAtMost2500) {
  auto spool = open();
  ASSERT_TRUE(spool);
  Event known = event();
  spool->Append({event("shell"), known, known});
  EXPECT_EQ(spool->State().events.size(), 1u);
  EXPECT_EQ(spool->State().dropped, 1) << "an invalid event is only counted";
  std::vector<Event> many;
  for (std::size_t i = 0; i < kMaxHeldEvents + 5; ++i) many.push_back(event());
  spool->Append(std::move(many));
  EXPECT_EQ(spool->State().events.size(), kMaxHeldEvents);
  EXPECT_EQ(spool->State().dropped, 1 + 6);
  EXPECT_FALSE(spool->ReportLoss(Time::Now(), "1.2.3")) << "no room for the report while the spool is full";
}

TEST_F(SpoolTest, RetriesBackOffExponentiallyUpTo300SecondsWithTheSameBatch) {
  auto spool = open();
  ASSERT_TRUE(spool);
  spool->Append({event()});
  Time now = Time::Now();
  std::optional<Batch> first = spool->NextBatch(now);
  ASSERT_TRUE(first);
  const std::int64_t want[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    spool->Settle(Delivery::kRetry, now);
    EXPECT_EQ(spool->State().retry_at, now.Add(std::chrono::seconds(want[i]))) << "failure " << i + 1;
    EXPECT_EQ(spool->State().attempts, std::min<std::int64_t>(i + 1, kMaxAttempts));
    EXPECT_FALSE(spool->NextBatch(now.Add(std::chrono::seconds(want[i] - 1)))) << "no batch before retry_at";
    now = now.Add(std::chrono::seconds(want[i]));
    std::optional<Batch> again = spool->NextBatch(now);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->batch_id, first->batch_id);
  }
}

TEST_F(SpoolTest, SettlingRemovesTheBatchAndARejectionCountsItsEventsOnce) {
  struct Case {
    Delivery delivery;
    std::int64_t dropped;
  } cases[] = {{Delivery::kAccepted, 0}, {Delivery::kRejected, 50}};
  for (const Case& c : cases) {
    auto spool = open();
    ASSERT_TRUE(spool);
    std::vector<Event> events;
    for (int i = 0; i < 60; ++i) events.push_back(event());
    spool->Append(events);
    const Time now = Time::Now();
    std::optional<Batch> batch = spool->NextBatch(now);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->events.size(), 50u) << "at most 50 events a batch";
    spool->Settle(Delivery::kRetry, now);
    spool->Settle(c.delivery, now);
    EXPECT_EQ(spool->State().events.size(), 10u);
    EXPECT_EQ(spool->State().events.front(), events[50]);
    EXPECT_EQ(spool->State().dropped, c.dropped);
    EXPECT_TRUE(spool->State().pending_id.empty());
    EXPECT_EQ(spool->State().attempts, 0);
    EXPECT_TRUE(spool->State().retry_at.IsZero());
    std::optional<Batch> next = spool->NextBatch(now);
    ASSERT_TRUE(next);
    EXPECT_NE(next->batch_id, batch->batch_id);
    spool->Append(batch->events);
    EXPECT_EQ(spool->State().events.size(), 60u) << "settled ids may come again";
    ASSERT_FALSE(spool->Close());
  }
}

TEST_F(SpoolTest, LossIsReportedOnceAnHourAsOneCoverageGap) {
  auto spool = open();
  ASSERT_TRUE(spool);
  const Time now = Time::Now();
  EXPECT_FALSE(spool->ReportLoss(now, "1.2.3")) << "nothing lost";
  spool->AddDropped(7);
  ASSERT_TRUE(spool->ReportLoss(now, "1.2.3"));
  ASSERT_EQ(spool->State().events.size(), 1u);
  const Event& gap = spool->State().events[0];
  EXPECT_EQ(gap.Operation, "telemetry");
  EXPECT_EQ(gap.Outcome, "dropped");
  EXPECT_EQ(gap.Code, "coverage_gap");
  EXPECT_EQ(gap.Severity, "warning");
  EXPECT_EQ(gap.Count, 7);
  EXPECT_EQ(spool->State().dropped, 0);
  spool->AddDropped(2 * kMaxDropped);
  EXPECT_EQ(spool->State().dropped, kMaxDropped);
  EXPECT_FALSE(spool->ReportLoss(now.Add(std::chrono::minutes(59)), "1.2.3"));
  EXPECT_TRUE(spool->ReportLoss(now.Add(std::chrono::hours(1)), "1.2.3"));
  EXPECT_EQ(spool->State().events.back().Count, kMaxDropped);
}

TEST_F(SpoolTest, EventsOutsideTheAgeWindowAreDroppedWhenABatchIsFormed) {
  auto spool = open();
  ASSERT_TRUE(spool);
  const Time now = Time::Now();
  Event old = event(), ahead = event(), edge = event(), fine = event();
  old.OccurredAt = now.Add(-std::chrono::hours(13 * 24) - std::chrono::seconds(1));
  ahead.OccurredAt = now.Add(std::chrono::minutes(30) + std::chrono::seconds(1));
  edge.OccurredAt = now.Add(std::chrono::minutes(30));
  spool->Append({old, ahead, edge, fine});
  std::optional<Batch> batch = spool->NextBatch(now);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->events.size(), 2u);
  EXPECT_EQ(batch->events[0], edge);
  EXPECT_EQ(batch->events[1], fine);
  EXPECT_EQ(spool->State().dropped, 2);

  auto only = [&] {
    spool->Settle(Delivery::kAccepted, now);
    spool->Append({old});
    return spool->NextBatch(now);
  };
  EXPECT_FALSE(only()) << "nothing left to send";
}

TEST_F(SpoolTest, AStateFileBreakingARuleIsRefused) {
  const std::string e = [] {
    Result<std::string> t = json::Encode(New("1.2.3", "exec", "started", "ok", {}, ""));
    return *t;
  }();
  const std::string bad = [] {
    Result<std::string> t = json::Encode(New("1.2.3", "shell", "started", "ok", {}, ""));
    return *t;
  }();
  auto events = [&](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
      Event ev = New("1.2.3", "exec", "started", "ok", {}, "");
      s += (i ? "," : "") + *json::Encode(ev);
    }
    return s + "]";
  };
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"minimal", R"({"events":[],"pending_id":"","pending_count":0,"attempts":0})", true},
      {"one event pending", R"({"events":[)" + e + R"(],"pending_id":"b","pending_count":1,"attempts":9})", true},
      {"unknown member", R"({"events":[],"pending_id":"","pending_count":0,"extra":1})", false},
      {"duplicate member", R"({"events":[],"attempts":0,"attempts":1})", false},
      {"pending_count 51", R"({"events":)" + events(51) + R"(,"pending_id":"b","pending_count":51})", false},
      {"pending_count over the events", R"({"events":[)" + e + R"(],"pending_id":"b","pending_count":2})", false},
      {"pending id without count", R"({"events":[)" + e + R"(],"pending_id":"b","pending_count":0})", false},
      {"count without pending id", R"({"events":[)" + e + R"(],"pending_id":"","pending_count":1})", false},
      {"negative count", R"({"events":[],"pending_id":"b","pending_count":-1})", false},
      {"attempts 10", R"({"events":[],"attempts":10})", false},
      {"negative dropped", R"({"events":[],"dropped":-1})", false},
      {"dropped over the cap", R"({"events":[],"dropped":1000001})", false},
      {"invalid event", R"({"events":[)" + bad + R"(]})", false},
      {"unknown event member", R"({"events":[{"event_id":"x","color":"red"}]})", false},
      {"trailing data", R"({"events":[]} {})", false},
      {"not an object", R"([])", false},
      {"3001 events", R"({"events":)" + events(3001) + "}", false},
  };
  for (const Case& c : cases) {
    writeState(c.text);
    Result<std::unique_ptr<Spool>> s = Spool::Open(dir_);
    EXPECT_EQ(s.ok(), c.ok) << c.name << (s ? "" : ": " + s.error().Message());
    if (!s) {
      EXPECT_EQ(s.error().Message(), "operational queue invalid") << c.name;
      EXPECT_TRUE(Is(s.error(), ErrQueueInvalid)) << c.name;
    }
  }
  writeState("{}");
  auto after = open();
  EXPECT_TRUE(after) << "a refused file released the lock";
}

TEST_F(SpoolTest, ASecondHolderOfTheDirectoryGetsTheLockFailure) {
  auto first = open();
  ASSERT_TRUE(first);
  Result<std::unique_ptr<Spool>> second = Spool::Open(dir_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), platform::ErrLockHeld)) << second.error().Message();
  ASSERT_FALSE(first->Close());
  EXPECT_TRUE(Spool::Open(dir_)) << "free again once released";
}

TEST_F(SpoolTest, SymbolicLinksAnywhereOnThePathAreRefused) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& root)> arrange;  // returns the directory to open
  } cases[] = {
      {"the directory",
       [](const std::string& root) {
         fs::create_directories(root + "/real");
         fs::create_symlink(root + "/real", root + "/link");
         return root + "/link";
       }},
      {"a parent",
       [](const std::string& root) {
         fs::create_directories(root + "/real/observability");
         fs::create_symlink(root + "/real", root + "/parent");
         return root + "/parent/observability/t";
       }},
      {"queue.lock",
       [](const std::string& root) {
         fs::create_directories(root + "/d");
         fs::create_symlink(root + "/elsewhere", root + "/d/queue.lock");
         return root + "/d";
       }},
      {"events.json",
       [](const std::string& root) {
         fs::create_directories(root + "/e");
         std::ofstream(root + "/target") << "{}";
         fs::create_symlink(root + "/target", root + "/e/events.json");
         return root + "/e";
       }},
  };
  for (const Case& c : cases) {
    const std::string dir = c.arrange(root_);
    Result<std::unique_ptr<Spool>> s = Spool::Open(dir);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), "operational state cannot follow links") << c.name;
    EXPECT_TRUE(Is(s.error(), ErrFollowsLinks)) << c.name;
  }
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere")) << "the lock never followed the link";
}

TEST_F(SpoolTest, TheDirectoryAndFilesAreOwnerOnly) {
  auto spool = open();
  ASSERT_TRUE(spool);
  spool->Append({event()});
  ASSERT_FALSE(spool->Save());
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ + "/events.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ + "/queue.lock").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  EXPECT_EQ(testing::FilesIn(dir_), (std::vector<std::string>{"events.json", "queue.lock"}));
}

// A save killed at each durable step leaves the old or the new state whole, and the next save of
// a restarted spool succeeds (a temporary file left behind does not block it).
TEST_F(SpoolTest, ASaveKilledAtAnyStepLeavesTheOldOrTheNewStateWhole) {
  for (platform::WriteStep step : platform::kWriteSteps) {
    fs::remove_all(dir_);
    SpoolState before;
    {
      auto spool = open();
      ASSERT_TRUE(spool);
      spool->Append({event()});
      ASSERT_FALSE(spool->Save());
      before = spool->State();
    }
    const Event added1 = event(), added2 = event();
    ASSERT_TRUE(testing::CrashWriteAt({"events.json", step}, [&](const platform::WriteStepHook& hook) -> Error {
      Result<std::unique_ptr<Spool>> s = Spool::Open(dir_, {.onStep = hook});
      if (!s) return s.error();
      (*s)->Append({added1, added2});
      (void)(*s)->NextBatch(Time::Now());
      return (*s)->Save();
    }));
    auto spool = open();
    ASSERT_TRUE(spool) << platform::WriteStepName(step);
    const SpoolState& after = spool->State();
    if (step >= platform::WriteStep::kRenamed) {
      ASSERT_EQ(after.events.size(), 3u) << platform::WriteStepName(step);
      EXPECT_EQ(after.events[1], added1);
      EXPECT_EQ(after.events[2], added2);
      EXPECT_EQ(after.pending_count, 3);
    } else {
      EXPECT_EQ(after, before) << platform::WriteStepName(step);
    }
    spool->Append({event()});
    EXPECT_FALSE(spool->Save()) << platform::WriteStepName(step);
    EXPECT_EQ(testing::FilesIn(dir_), (std::vector<std::string>{"events.json", "queue.lock"}))
        << platform::WriteStepName(step);
  }
}

}  // namespace
}  // namespace vexil::observability
