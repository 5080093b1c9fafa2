// The supervisor's reading of a worker's output: which lines reach the supervisor, in what form,
// and what happens to output that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.hpp"
#include "hostsupervisor/worker_output.hpp"
#include "platform/command_process.hpp"

namespace vexil::hostsupervisor {
namespace {

namespace asio = boost::asio;

std::string encode(const WorkerMessage& m) {
  Result<std::string> text = json::Encode(m);
  return text.ok() ? *text : text.error().Message();
}

std::vector<std::string> filterLines(const std::vector<std::string>& lines) {
  WorkerOutputFilter filter;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (auto m = filter.Line(line)) out.push_back(encode(*m));
  }
  return out;
}

const std::string kSynthesised =
    R"({"supervisor_type":"worker_failure","version":"unknown","failure":{"stage":"worker","code":"worker_failed"}})";

TEST(WorkerOutputFilter, WhatReachesTheSupervisor) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  const std::string failure =
      R"({"supervisor_type":"worker_failure","version":"0.16.3","failure":{"stage":"worker","code":"version_mismatch"}})";
  const std::string notice =
      R"({"supervisor_type":"update_notice","notice":{"release_id":"r1","version":"0.17.0","package_url":"https://b/p","sha256":"ab","publisher":"CN=V"}})";
  const Case cases[] = {
      {"a failure line, then the result line: one failure",
       {failure, R"({"error":"Host worker failed","ok":false})"},
       {failure}},
      {"only the result line: a synthesised failure", {R"({"error":"Host worker failed","ok":false})"}, {kSynthesised}},
      {"two result lines: the second is skipped",
       {R"({"ok":false})", R"({"ok":false,"error":"again"})"},
       {kSynthesised}},
      {"a successful or incomplete result line is skipped",
       {R"({"ok":true})", R"({"error":"x"})", R"({"ok":"false"})"},
       {}},
      {"progress events never reach the supervisor",
       {R"({"fields":null,"message":"connected","stage":"channel"})",
        R"({"fields":{"supervisor_type":"health_ack"},"message":"m","stage":"s"})"},
       {}},
      {"undecodable lines are skipped", {"not json", "", "[1,2]", R"({"supervisor_type":5})", "{"}, {}},
      {"unknown stage and code",
       {R"({"supervisor_type":"worker_failure","version":"0.16.3","failure":{"stage":"mars","code":"exploded"}})"},
       {R"({"supervisor_type":"worker_failure","version":"0.16.3","failure":{"stage":"worker","code":"operation_failed"}})"}},
      {"exit codes at and beyond the bounds",
       {R"({"supervisor_type":"worker_failure","version":"0.16.3","failure":{"stage":"worker_exit","code":"unexpected_exit","exit_code":4294967296}})",
        R"({"supervisor_type":"worker_failure","version":"0.16.3","failure":{"stage":"worker_exit","code":"unexpected_exit","exit_code":-1}})",
        R"({"supervisor_type":"worker_failure","version":"0.16.3","failure":{"stage":"worker_exit","code":"unexpected_exit","exit_code":4294967295}})"},
       {R"({"supervisor_type":"worker_failure","version":"0.16.3","failure":{"stage":"worker_exit","code":"unexpected_exit"}})",
        R"({"supervisor_type":"worker_failure","version":"0.16.3","failure":{"stage":"worker_exit","code":"unexpected_exit","exit_code":-1}})",
        R"({"supervisor_type":"worker_failure","version":"0.16.3","failure":{"stage":"worker_exit","code":"unexpected_exit","exit_code":4294967295}})"}},
      {"a failure without failure and with free text keeps only the category",
       {R"({"supervisor_type":"worker_failure","version":"0.016.3","reason":"secret","release_id":"r","notice":{"release_id":"x"}})"},
       {R"({"supervisor_type":"worker_failure","version":"unknown","failure":{"stage":"worker","code":"operation_failed"}})"}},
      {"other kinds pass unchanged, unknown ones included",
       {notice, R"({"supervisor_type":"health_ack","release_id":"r1","version":"0.17.0"})",
        R"({"supervisor_type":"device_revoked"})", R"({"supervisor_type":"from_the_future","reason":"r"})"},
       {notice, R"({"supervisor_type":"health_ack","release_id":"r1","version":"0.17.0"})",
        R"({"supervisor_type":"device_revoked"})", R"({"supervisor_type":"from_the_future","reason":"r"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filterLines(c.lines), c.want) << c.name;
}

// Runs ReadWorkerOutput to its end over `read`; returns the encoded messages handed over.
std::vector<std::string> readAll(WorkerOutputRead read, std::size_t acceptAtMost = SIZE_MAX) {
  asio::io_context io;
  std::vector<std::string> got;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ReadWorkerOutput(std::move(read), [&](WorkerMessage m) -> asio::awaitable<bool> {
          got.push_back(encode(m));
          co_return got.size() < acceptAtMost;
        });
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  return got;
}

// A byte source over `text` that hands out at most `piece` bytes per read, then the end
// (ErrPipeEnded, or 0 when `zeroAtEnd`). Counts how many bytes were taken.
struct TextSource {
  std::string text;
  std::size_t piece = 7;
  bool zeroAtEnd = false;
  std::shared_ptr<std::size_t> taken = std::make_shared<std::size_t>(0);

  WorkerOutputRead Func() const {
    return [*this](std::span<std::uint8_t> buf) -> asio::awaitable<Result<std::size_t>> {
      std::size_t left = text.size() - *taken;
      if (left == 0) co_return zeroAtEnd ? Result<std::size_t>(std::size_t{0}) : Result<std::size_t>(platform::ErrPipeEnded);
      std::size_t n = std::min({left, piece, buf.size()});
      std::copy_n(text.data() + *taken, n, buf.data());
      *taken += n;
      co_return n;
    };
  }
};

const std::string kAck = R"({"supervisor_type":"health_ack","version":"0.16.3"})";
const std::string kReadFailed =
    R"({"supervisor_type":"worker_failure","failure":{"stage":"worker_output","code":"output_read_failed"}})";

TEST(ReadWorkerOutput, LinesInPiecesInOrder) {
  struct Case {
    std::string name;
    std::string text;
    bool zeroAtEnd;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lines split across reads", kAck + "\n" + R"({"ok":false})" + "\n", false, {kAck, kSynthesised}},
      {"a final line without a line feed", kAck + "\n" + kAck, true, {kAck, kAck}},
      {"carriage returns before line feeds", kAck + "\r\n\r\n", false, {kAck}},
      {"empty output", "", false, {}},
  };
  for (const auto& c : cases) {
    TextSource source{.text = c.text, .zeroAtEnd = c.zeroAtEnd};
    EXPECT_EQ(readAll(source.Func()), c.want) << c.name;
  }
}

TEST(ReadWorkerOutput, LineLengthLimit) {
  // A line of kMaxWorkerLine bytes with its line feed is read; one byte more is an error, after
  // which the rest is drained and nothing more is handed over.
  std::string longest = R"({"supervisor_type":"health_ack","reason":")";
  longest += std::string(kMaxWorkerLine - 1 - longest.size() - 2, 'x') + "\"}";
  ASSERT_EQ(longest.size() + 1, kMaxWorkerLine);
  std::string tooLong = longest;
  tooLong.insert(tooLong.size() - 2, "x");

  TextSource fits{.text = longest + "\n" + kAck + "\n", .piece = 100000};
  std::vector<std::string> got = readAll(fits.Func());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), longest.size());
  EXPECT_EQ(got[1], kAck);

  TextSource over{.text = kAck + "\n" + tooLong + "\n" + kAck + "\n" + std::string(3'000'000, 'y'), .piece = 100000};
  EXPECT_EQ(readAll(over.Func()), (std::vector<std::string>{kAck, kReadFailed}));
  EXPECT_EQ(*over.taken, over.text.size());  // drained to the end
}

TEST(ReadWorkerOutput, ReadErrorReportsOnceAndDrains) {
  int calls = 0;
  auto read = [&calls](std::span<std::uint8_t> buf) -> asio::awaitable<Result<std::size_t>> {
    ++calls;
    if (calls == 1) {
      std::copy(kAck.begin(), kAck.end(), buf.begin());
      buf[kAck.size()] = '\n';
      co_return kAck.size() + 1;
    }
    if (calls == 2) co_return Errorf("read |0: input/output error");
    if (calls < 5) co_return std::size_t{10};  // more output after the failure: thrown away
    co_return platform::ErrPipeEnded;
  };
  EXPECT_EQ(readAll(read), (std::vector<std::string>{kAck, kReadFailed}));
  EXPECT_EQ(calls, 5);
}

TEST(ReadWorkerOutput, StoppingSupervisorEndsTheReading) {
  TextSource source{.text = kAck + "\n" + kAck + "\n" + kAck + "\n"};
  EXPECT_EQ(readAll(source.Func(), 1), (std::vector<std::string>{kAck}));
  EXPECT_LT(*source.taken, source.text.size());
}

TEST(ReadWorkerOutput, RealWorkerNeverBlocksOnAFullPipe) {
  // A child that writes a line, a 2 MB line and then 8 MB more: it can finish (and exit) only if
  // the reader goes on reading after the too-long line.
  asio::io_context io;
  platform::CommandOptions opts{
      .program = "/bin/sh",
      .args = {"-c", "printf '%s\\n' '" + kAck + "'; head -c 2000000 /dev/zero | tr '\\0' a; printf '\\n'; "
                     "head -c 8000000 /dev/zero; printf '\\n%s\\n' '" + kAck + "'"}};
  auto proc = platform::CommandProcess::Start(io.get_executor(), opts);
  ASSERT_TRUE(proc.ok()) << proc.error().Message();
  std::vector<std::string> got;
  Result<int> exit = Errorf("not waited");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ReadWorkerOutput([&](std::span<std::uint8_t> buf) { return (*proc)->ReadStdout(buf); },
                                  [&](WorkerMessage m) -> asio::awaitable<bool> {
                                    got.push_back(encode(m));
                                    co_return true;
                                  });
        exit = co_await (*proc)->Wait();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{kAck, kReadFailed}));
  ASSERT_TRUE(exit.ok()) << exit.error().Message();
  EXPECT_EQ(*exit, 0);
}

}  // namespace
}  // namespace vexil::hostsupervisor
