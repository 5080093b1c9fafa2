#pragma once
// Test support for the SFTP engine: a byte stream over file descriptors (pipes, socket pairs),
// a program runner with a time limit, temporary directories and files.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "net/stream.hpp"

namespace vexil::sftp::testing {

// A net::Stream that reads one descriptor and writes another (they may be the same socket).
// Takes ownership of both.
class DescriptorStream final : public net::Stream, public std::enable_shared_from_this<DescriptorStream> {
 public:
  static std::shared_ptr<DescriptorStream> New(boost::asio::any_io_executor ex, int readFd, int writeFd);

  boost::asio::any_io_executor GetExecutor() const override { return ex_; }
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Error> Write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<Error> Close() override;
  void Abort() override;
  std::string RemoteAddress() const override { return {}; }

 private:
  DescriptorStream(boost::asio::any_io_executor ex, int readFd, int writeFd);
  boost::asio::any_io_executor ex_;
  boost::asio::posix::stream_descriptor in_;
  boost::asio::posix::stream_descriptor out_;
  bool closed_ = false;
};

struct HeldFileWorkState;

// A file-work executor (Options::fileExecutor) on a pool of two threads that can hold one job
// back, so that a test decides when one request's file work finishes:
//
//   HeldFileWork files;
//   files.HoldNext();              // the next job posted waits
//   ... send request A ...;  files.WaitHeld();
//   ... send requests B, C ...;  files.WaitCompleted(2);   // B and C ran meanwhile
//   files.Release();               // A runs
class HeldFileWork {
 public:
  HeldFileWork();
  // Releases a held job and waits for the jobs posted to finish.
  ~HeldFileWork();

  class Executor {
   public:
    explicit Executor(std::shared_ptr<HeldFileWorkState> s) : s_(std::move(s)) {}
    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept;
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    Executor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
    template <class F>
    void execute(F f) const {
      const bool hold = take();
      boost::asio::post(pool(), [s = s_, hold, f = std::move(f)]() mutable {
        if (hold) waitReleased(*s);
        f();
        completed(*s);
      });
    }
    bool operator==(const Executor& o) const noexcept { return s_ == o.s_; }
    bool operator!=(const Executor& o) const noexcept { return s_ != o.s_; }

   private:
    bool take() const;
    boost::asio::thread_pool& pool() const;
    static void waitReleased(HeldFileWorkState& s);
    static void completed(HeldFileWorkState& s);
    std::shared_ptr<HeldFileWorkState> s_;
  };

  Executor GetExecutor() const { return Executor(state_); }
  // The next job posted is held until Release.
  void HoldNext();
  // Waits (bounded: 30 s) until the held job has been posted; false when it was not.
  bool WaitHeld();
  // Waits (bounded: 30 s) until `n` jobs have run since HoldNext.
  bool WaitCompleted(std::size_t n);
  void Release();

 private:
  std::shared_ptr<HeldFileWorkState> state_;
};

struct HeldFileWorkState {
  boost::asio::thread_pool pool{2};
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;      // the next job is to be held
  bool holding = false;    // a job is held
  bool released = true;
  std::size_t completed = 0;  // jobs run since HoldNext
};

struct ProcessOutput {
  int exitCode = -1;  // -1: killed or not started
  std::string out;
  std::string err;
};
// Runs argv[0] (looked up in PATH) with `input` on standard input; kills it after the timeout.
ProcessOutput RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view data, int mode = 0644);
std::string ReadFile(const std::string& path);
std::string RandomBytes(std::size_t n);

}  // namespace vexil::sftp::testing
