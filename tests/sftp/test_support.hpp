#pragma once
// Test support for the SFTP engine: a byte stream over file descriptors (pipes, socket pairs),
// a program runner with a time limit, temporary directories and files.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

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
