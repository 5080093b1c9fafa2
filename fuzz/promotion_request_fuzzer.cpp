// libFuzzer target: the promotion request on a Rescue session's "vexil-control" channel, read and
// answered by the handler over an in-memory stream.
//
// Byte 0 chooses the size of the pieces the rest arrives in (1 + its value: 1 to 256 bytes) and
// whether the stream ends after it (bit 7 of byte 1 clear) or stays open. Checks:
//   - The handler answers once: one line of JSON that decodes strictly as a Response of version 1
//     whose type ends in ".result"; "ok" exactly when an operation was called, with a result and
//     without an error code; otherwise an error code and a message.
//   - It reads no more than 65,536 bytes, and never past a complete request on an open stream.
//   - Fed whole or in pieces, the answer is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "promotion/handler.hpp"
#include "support/scripted_stream.hpp"

namespace {

using namespace vexil;
namespace asio = boost::asio;

const std::string kFingerprint = "SHA256:fuzz";

class countingOperations final : public promotion::Operations {
 public:
  asio::awaitable<Result<promotion::Result>> Preflight(Context) override {
    ++calls;
    co_return promotion::Result{};
  }
  asio::awaitable<Result<promotion::Result>> Commit(Context, std::string, SecretString code) override {
    ++calls;
    code.Clear();
    co_return promotion::Result{.DeviceID = "d", .TenantID = "t", .AlreadyEnrolled = false, .ServiceReady = true};
  }
  int calls = 0;
};

struct Outcome {
  std::string answer;
  int calls = 0;
};

Outcome serve(std::string_view input, std::size_t piece, bool heldOpen) {
  asio::io_context io;
  // An open stream answers a read past the input with EOF, so that the handler's answer is checked
  // either way; the read itself is what counts.
  testing::StreamScript script{.heldOpen = heldOpen, .readPastEnd = net::ErrEOF};
  for (std::size_t at = 0; at < input.size(); at += piece) script.chunks.emplace_back(input.substr(at, piece));
  auto stream = std::make_shared<testing::ScriptedStream>(io.get_executor(), std::move(script));
  auto ops = std::make_shared<countingOperations>();
  promotion::Handler handler(kFingerprint, ops);
  transport::ConnectionContext cc{Context::Background(), nullptr, std::nullopt};
  std::optional<Error> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await handler.Handle(cc, stream); }, asio::detached);
  io.run();
  if (!result || *result) abort();
  if (stream->bytesRead > promotion::kMaxRequestBytes) abort();
  if (stream->readsPastEnd > 0 && ops->calls > 0) abort();  // a served request was complete before the end
  return {stream->written, ops->calls};
}

void check(const Outcome& o) {
  if (o.answer.empty() || o.answer.back() != '\n') abort();
  promotion::Response r;
  if (json::DecodeStrict(std::string_view(o.answer).substr(0, o.answer.size() - 1), r)) abort();
  if (r.Version != 1 || !r.Type.ends_with(".result")) abort();
  if (r.OK != (o.calls == 1) || o.calls > 1) abort();
  if (r.OK && (!r.Result || !r.ErrorCode.empty() || !r.Message.empty())) abort();
  if (!r.OK && (r.Result || r.ErrorCode.empty() || r.Message.empty())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0];
  const bool heldOpen = (data[1] & 0x80) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const Outcome whole = serve(input, input.size() + 1, heldOpen);
  check(whole);
  const Outcome pieces = serve(input, piece, heldOpen);
  if (pieces.answer != whole.answer || pieces.calls != whole.calls) abort();
  return 0;
}
