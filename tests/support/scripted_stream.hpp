#pragma once
// Test support: the peer's end of a net::Stream held in memory. Reads hand out a script of chunks
// in order; writes are recorded (or fail, when the script says so).
//
//   testing::StreamScript script{.chunks = {request}, .maxRead = 7, .heldOpen = true};
//   auto stream = std::make_shared<testing::ScriptedStream>(io.get_executor(), std::move(script));
//   ... serve it ...
//   EXPECT_EQ(stream->written, answer);
//   EXPECT_EQ(stream->readsPastEnd, 0);
//
// A read hands out at most what is left of the current chunk, so a chunk boundary is always a read
// boundary; empty chunks are dropped. The chunks are wiped when the stream ends, so a secret in them
// leaves no copy behind. Header-only: the fuzz targets use it too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "net/stream.hpp"

namespace vexil::testing {

struct StreamScript {
  // What the reads hand out, in order.
  std::vector<std::string> chunks;
  // The most bytes one read hands out; 0 means no limit but the reader's buffer.
  std::size_t maxRead = 0;
  // After the chunks: false ends the stream (ErrEOF); true keeps it open, and a read past the
  // chunks (a read a real peer would leave waiting) is counted and answered with readPastEnd.
  bool heldOpen = false;
  Error readPastEnd = Errorf("read past the end of the script");
  // When set, every write fails with it and nothing is recorded.
  Error writeFailure;
};

class ScriptedStream final : public net::Stream {
 public:
  ScriptedStream(boost::asio::any_io_executor ex, StreamScript script) : ex_(std::move(ex)), script_(std::move(script)) {
    std::erase_if(script_.chunks, [](const std::string& c) { return c.empty(); });
  }
  ~ScriptedStream() override {
    for (std::string& chunk : script_.chunks) SecureWipe(chunk);
  }
  ScriptedStream(const ScriptedStream&) = delete;
  ScriptedStream& operator=(const ScriptedStream&) = delete;

  boost::asio::any_io_executor GetExecutor() const override { return ex_; }

  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    ++reads;
    if (chunk_ == script_.chunks.size()) {
      if (!script_.heldOpen) co_return net::ErrEOF;
      ++readsPastEnd;
      co_return script_.readPastEnd;
    }
    const std::string& chunk = script_.chunks[chunk_];
    std::size_t n = std::min(buffer.size(), chunk.size() - at_);
    if (script_.maxRead != 0) n = std::min(n, script_.maxRead);
    std::copy_n(chunk.data() + at_, n, buffer.data());
    bytesRead += n;
    at_ += n;
    if (at_ == chunk.size()) {
      ++chunk_;
      at_ = 0;
    }
    co_return n;
  }

  boost::asio::awaitable<Error> Write(std::span<const std::uint8_t> data) override {
    if (script_.writeFailure) co_return script_.writeFailure;
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Error{};
  }

  boost::asio::awaitable<Error> Close() override { co_return Error{}; }
  void Abort() override {}
  std::string RemoteAddress() const override { return {}; }

  // What was written, all writes in order.
  std::string written;
  // Calls of ReadSome, of them those past the chunks of a held-open stream, and the bytes handed out.
  int reads = 0;
  int readsPastEnd = 0;
  std::size_t bytesRead = 0;

 private:
  boost::asio::any_io_executor ex_;
  StreamScript script_;
  std::size_t chunk_ = 0;  // the chunk the next read hands out from
  std::size_t at_ = 0;     // how much of it was handed out
};

}  // namespace vexil::testing
