#include "promotion/handler.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/scope_exit.hpp"
#include "base/text.hpp"

namespace vexil::promotion {

namespace asio = boost::asio;

namespace {

bool isJSONSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where the first JSON value of the bytes read so far ends, without waiting for the end of
// the stream: the technician's tools send one request and then wait for the answer. It follows
// strings and brackets only; the full syntax is checked by the decoder once the value is complete.
// A top-level value that is not an object or array, or a closing bracket that does not match, is
// settled at once (it can never become a request).
class valueScanner {
 public:
  enum class State { kIncomplete, kComplete, kMalformed };

  // Looks at the bytes after those seen by earlier calls.
  State Scan(std::span<const std::uint8_t> bytes) {
    for (; pos_ < bytes.size(); ++pos_) {
      const std::uint8_t c = bytes[pos_];
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
        }
        continue;
      }
      if (stack_.empty()) {
        if (isJSONSpace(c)) continue;
        if (c != '{' && c != '[') return State::kMalformed;
        stack_.push_back(c);
        continue;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        stack_.push_back(c);
      } else if (c == '}' || c == ']') {
        if (stack_.back() != (c == '}' ? '{' : '[')) return State::kMalformed;
        stack_.pop_back();
        if (stack_.empty()) {
          end_ = ++pos_;
          return State::kComplete;
        }
      }
    }
    return State::kIncomplete;
  }
  // The end of the value once Scan reported kComplete.
  std::size_t End() const { return end_; }

 private:
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::vector<std::uint8_t> stack_;
  bool inString_ = false;
  bool escaped_ = false;
};

// Reads one request from the stream into buffer and decodes it. Returns false when the request
// is invalid; the fields read before the problem stay in `request`.
asio::awaitable<bool> readRequest(net::Stream& stream, std::vector<std::uint8_t>& buffer, Request& request) {
  valueScanner scanner;
  std::size_t filled = 0;
  for (;;) {
    const valueScanner::State state = scanner.Scan(std::span<const std::uint8_t>(buffer.data(), filled));
    if (state == valueScanner::State::kMalformed) co_return false;
    if (state == valueScanner::State::kComplete) break;
    if (filled == buffer.size()) co_return false;  // no end within the limit
    vexil::Result<std::size_t> n = co_await stream.ReadSome(std::span<std::uint8_t>(buffer).subspan(filled));
    if (!n) co_return false;  // the end of the stream (or a broken one) before a whole request
    filled += *n;
  }
  // What follows the request on the channel is not the request's: whether any of it has arrived
  // yet depends on how the bytes travelled, so it is left unread.
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()), scanner.End());
  co_return !json::DecodeStrict(text, request);
}

Response refusal(const Request& request, std::string_view code, std::string_view message) {
  Response r;
  r.Type = request.Type + std::string(kResultSuffix);
  r.RequestID = request.RequestID;
  r.ErrorCode = std::string(code);
  r.Message = std::string(message);
  return r;
}

Response outcome(const Request& request, vexil::Result<Result> result) {
  if (!result) {
    Response r = refusal(request, kCodePromotionFailed, result.error().Message());
    r.Recoverable = true;
    return r;
  }
  Response r;
  r.Type = request.Type + std::string(kResultSuffix);
  r.RequestID = request.RequestID;
  r.OK = true;
  r.Result = std::move(*result);
  return r;
}

}  // namespace

asio::awaitable<vexil::Result<Result>> errorOperations::Preflight(Context) { co_return err_; }

asio::awaitable<vexil::Result<Result>> errorOperations::Commit(Context, std::string, SecretString code) {
  code.Clear();
  co_return err_;
}

asio::awaitable<Response> Handler::answer(Context ctx, Request& request, bool decoded) {
  if (!decoded) co_return refusal(request, kCodeInvalidRequest, kMessageInvalidRequest);
  if (request.Version != kProtocolVersion || request.RequestID.empty()) {
    co_return refusal(request, kCodeUnsupportedProtocol, kMessageUnsupportedProtocol);
  }
  if (!ConstantTimeEqual(std::string_view(request.SessionFingerprint), std::string_view(fingerprint_))) {
    co_return refusal(request, kCodeSessionMismatch, kMessageSessionMismatch);
  }
  if (request.Type == kTypeCommit) {
    if (TrimSpace(request.BridgeURL).empty()) {
      co_return refusal(request, kCodeInvalidRequest, kMessageBridgeURLRequired);
    }
    // The commit owns the code from here; the request keeps no copy.
    SecretString code(std::move(request.EnrollmentCode));
    vexil::Result<Result> committed = co_await operations_->Commit(ctx, request.BridgeURL, std::move(code));
    co_return outcome(request, std::move(committed));
  }
  if (request.Type == kTypePreflight) {
    vexil::Result<Result> found = co_await operations_->Preflight(ctx);
    co_return outcome(request, std::move(found));
  }
  co_return refusal(request, kCodeUnsupportedRequest, kMessageUnsupportedRequest);
}

asio::awaitable<Error> Handler::Handle(const transport::ConnectionContext& cc, std::shared_ptr<net::Stream> stream) {
  if (!operations_ || fingerprint_.empty() || !stream) co_return Errorf("promotion handler is not configured");
  const Context ctx = cc.ctx;
  std::vector<std::uint8_t> buffer(kMaxRequestBytes);
  Request request;
  // The request may carry the enrollment code: neither the bytes nor the decoded field outlive it.
  ScopeExit wipe([&] {
    SecureWipe(std::span<std::uint8_t>(buffer));
    SecureWipe(request.EnrollmentCode);
  });
  const bool decoded = co_await readRequest(*stream, buffer, request);
  Response response = co_await answer(ctx, request, decoded);
  vexil::Result<std::string> text = json::Encode(response);
  if (!text) co_return Errorf("write promotion response: %w", text.error());
  text->push_back('\n');
  if (Error err = co_await stream->Write(AsBytes(*text))) co_return Errorf("write promotion response: %w", err);
  co_return Error{};
}

}  // namespace vexil::promotion
