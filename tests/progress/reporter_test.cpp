#include "progress/reporter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/json.hpp"

namespace vexil::progress {
namespace {

using std::chrono::nanoseconds;

// Collects whole lines written by a Reporter.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  Writer writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A clock that returns the given readings in turn (the last one repeats).
Clock Script(std::vector<Time> readings) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [readings = std::move(readings), next] {
    const std::size_t i = next->fetch_add(1);
    return readings[std::min(i, readings.size() - 1)];
  };
}

const Time kStart = Time::Date(2024, 5, 1, 10, 20, 30, 123000000);

TEST(ReporterTest, ConsoleAndJsonLines) {
  Capture console;
  Capture jsonl;
  Reporter reporter(console.writer(), nullptr,
                    Script({kStart, kStart.Add(nanoseconds(1999900)), kStart.Add(std::chrono::seconds(2)),
                            kStart.Add(nanoseconds(-1500000))}));
  reporter.AttachJSONL(jsonl.writer());
  reporter.Event("bootstrap", "redeeming code");
  reporter.Event("relay", "connected <ok>", Fields{{"zone", "eu"}, {"addr", "10.0.0.1:443"}});
  reporter.Event("ssh", "empty fields", Fields{});
  reporter.Event("clock", "went back");
  EXPECT_EQ(console.get(), (std::vector<std::string>{
                               "2024-05-01T10:20:30Z +0ms  bootstrap  redeeming code\n",
                               "2024-05-01T10:20:30Z +1ms  relay  connected <ok> addr=10.0.0.1:443 zone=eu\n",
                               "2024-05-01T10:20:32Z +2000ms  ssh  empty fields\n",
                               "2024-05-01T10:20:30Z +-1ms  clock  went back\n",
                           }));
  EXPECT_EQ(jsonl.get(),
            (std::vector<std::string>{
                R"({"ts":"2024-05-01T10:20:30.123Z","elapsed_ms":0,"stage":"bootstrap","message":"redeeming code"})"
                "\n",
                R"({"ts":"2024-05-01T10:20:30.1249999Z","elapsed_ms":1,"stage":"relay","message":"connected \u003cok\u003e","fields":{"addr":"10.0.0.1:443","zone":"eu"}})"
                "\n",
                R"({"ts":"2024-05-01T10:20:32.123Z","elapsed_ms":2000,"stage":"ssh","message":"empty fields"})"
                "\n",
                R"({"ts":"2024-05-01T10:20:30.1215Z","elapsed_ms":-1,"stage":"clock","message":"went back"})"
                "\n",
            }));
}

TEST(ReporterTest, EverythingIsRedacted) {
  auto redactor = std::make_shared<Redactor>();
  redactor->Add({"hunter2-password", "S3SSION"});  // the second is too short to register
  Capture console;
  Capture jsonl;
  Reporter reporter(console.writer(), redactor, Script({kStart}));
  reporter.AttachJSONL(jsonl.writer());
  reporter.Event("stage hunter2-password", "using vexil-rescue-ABCDEFGHIJKLMNOPQRSTUV.exe S3SSION",
                 Fields{{"k-hunter2-password", "late"},
                        {"k-[redacted]", "early"},
                        {"v", "tskey-abc and hunter2-password"}});
  ASSERT_EQ(console.get().size(), 1u);
  EXPECT_EQ(console.get()[0],
            "2024-05-01T10:20:30Z +0ms  stage [redacted]  using [redacted].exe S3SSION "
            "k-[redacted]=late v=[redacted] and [redacted]\n");
  ASSERT_EQ(jsonl.get().size(), 1u);
  json::Value record;
  ASSERT_FALSE(json::Decode(jsonl.get()[0], record));
  EXPECT_EQ(*record.Find("stage")->String(), "stage [redacted]");
  EXPECT_EQ(*record.Find("fields")->Find("k-[redacted]")->String(), "late");
  EXPECT_EQ(record.Find("fields")->GetObject()->size(), 2u);
  EXPECT_EQ(reporter.Redact("x hunter2-password"), "x [redacted]");
  EXPECT_EQ(&reporter.redactor(), redactor.get());
}

TEST(ReporterTest, ErrorfAndSinkInterface) {
  Capture console;
  Reporter reporter(console.writer(), nullptr, Script({kStart}));
  reporter.Errorf("cleanup", Error());
  EXPECT_TRUE(console.get().empty());
  const Error cause = Error::New("disk full");
  reporter.Errorf("cleanup", Errorf("remove session: %w", cause), Fields{{"path", "x"}});
  EventSink& sink = reporter;
  sink.Event("ssh", "via sink", std::nullopt);
  EXPECT_EQ(console.get(), (std::vector<std::string>{
                               "2024-05-01T10:20:30Z +0ms  cleanup  error: remove session: disk full path=x\n",
                               "2024-05-01T10:20:30Z +0ms  ssh  via sink\n",
                           }));
  // No console, no JSONL writer: events are simply dropped.
  Reporter silent(nullptr);
  silent.Event("a", "b");
}

TEST(ReporterTest, WritesJsonLinesToARealFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vexil-progress-" + std::to_string(::getpid()) + ".jsonl");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  Reporter reporter(nullptr, nullptr, Script({kStart, kStart.Add(std::chrono::milliseconds(5))}));
  reporter.AttachJSONL(FileWriter(file));
  reporter.Event("one", "first");
  reporter.DetachJSONL();
  std::fclose(file);  // the owner closes after detaching
  reporter.Event("two", "not written");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  EXPECT_EQ(text.str(),
            R"({"ts":"2024-05-01T10:20:30.123Z","elapsed_ms":0,"stage":"one","message":"first"})"
            "\n");
}

TEST(ReporterTest, DetachWaitsForEventInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  std::atomic<bool> detached{false};
  std::atomic<bool> detachedDuringWrite{false};
  auto bounded = [&](std::unique_lock<std::mutex>& lock, auto pred) {
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  };
  // The console writer parks the first event until the test lets it go.
  std::atomic<int> consoleCalls{0};
  Writer console = [&](std::string_view) {
    if (consoleCalls.fetch_add(1) != 0) return;
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    bounded(lock, [&] { return release; });
  };
  Capture jsonl;
  Writer jsonlWriter = [&](std::string_view line) {
    if (detached.load()) detachedDuringWrite = true;
    jsonl.writer()(line);
  };
  Reporter reporter(console);
  reporter.AttachJSONL(jsonlWriter);

  std::thread eventThread([&] { reporter.Event("busy", "first"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(bounded(lock, [&] { return inside; }));
  }
  std::thread detachThread([&] {
    reporter.DetachJSONL();
    detached = true;
  });
  // Whether or not the detaching thread has reached the lock yet, it cannot finish first.
  EXPECT_FALSE(detached.load());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  eventThread.join();
  detachThread.join();
  EXPECT_FALSE(detachedDuringWrite.load());
  EXPECT_EQ(jsonl.get().size(), 1u);  // the event in progress kept its writer
  reporter.Event("after", "detach");
  EXPECT_EQ(jsonl.get().size(), 1u);  // the next one has none
}

TEST(ReporterTest, ConcurrentEventsKeepLinesWhole) {
  std::string console;  // written only under the reporter's mutex
  std::string jsonl;
  Reporter reporter([&](std::string_view line) { console += line; });
  reporter.AttachJSONL([&](std::string_view line) { jsonl += line; });
  constexpr int kThreads = 4;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        reporter.Event("t" + std::to_string(t), "event " + std::to_string(i),
                       Fields{{"i", std::to_string(i)}});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(jsonl);
  std::string line;
  int count = 0;
  int firstElapsedZero = 0;
  while (std::getline(lines, line)) {
    json::Value v;
    ASSERT_FALSE(json::DecodeStrict(line, v)) << line;
    ++count;
    if (*v.Find("elapsed_ms")->Int() == 0) ++firstElapsedZero;
  }
  EXPECT_EQ(count, kThreads * kEvents);
  EXPECT_GE(firstElapsedZero, 1);
  std::istringstream consoleLines(console);
  count = 0;
  while (std::getline(consoleLines, line)) {
    EXPECT_NE(line.find("ms  t"), std::string::npos) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEvents);
}

}  // namespace
}  // namespace vexil::progress
