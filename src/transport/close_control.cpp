#include "transport/close_control.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "transport/fields.hpp"

namespace vexil::transport {

namespace {

constexpr std::chrono::nanoseconds kDefaultTTL = std::chrono::minutes(10);

CloseOutcome reply(const CloseResponse& response, int exitCode, bool committed = false) {
  return {EncodeCloseResponse(response), exitCode, committed};
}

}  // namespace

std::vector<std::string_view> splitFields(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string EncodeCloseResponse(const CloseResponse& response) {
  auto text = json::Encode(response);
  if (!text) return "{\"status\":\"error\",\"error\":\"encode_failed\"}\n";
  return *text + "\n";
}

Result<std::string> randomNonce() {
  Bytes raw = RandomBytes(16);
  std::string nonce = encoding::Hex(raw);
  SecureWipe(raw);
  return nonce;
}

CloseController::CloseController(CloseControllerOptions options)
    : ttl_(options.ttl > std::chrono::nanoseconds::zero() ? options.ttl : kDefaultTTL),
      now_(options.now ? std::move(options.now) : [] { return Time::Now(); }),
      newNonce_(options.newNonce ? std::move(options.newNonce) : [] { return randomNonce(); }),
      cleanup_(std::move(options.cleanup)),
      persist_(std::move(options.persist)) {}

std::string CloseController::Stage() const {
  std::lock_guard lock(mu_);
  return stage_;
}

CloseOutcome CloseController::Handle(const ConnectionContext& cc, std::string_view commandLine) {
  auto fields = splitFields(commandLine);
  std::string_view sub = fields.size() > 1 ? fields[1] : std::string_view{};
  if (sub == "prepare") return prepare();
  if (sub == "status") return status();
  if (sub == "commit") {
    if (fields.size() != 3) {
      std::lock_guard lock(mu_);
      return reply({.status = "error", .stage = stage_, .error = "missing_nonce"}, 2);
    }
    return commit(cc, fields[2]);
  }
  std::lock_guard lock(mu_);
  return reply({.status = "error", .stage = stage_, .error = "unknown_close_command"}, 2);
}

bool CloseController::expired() const { return !now_().Before(preparedAt_.Add(ttl_)); }

std::string CloseController::expiresAt() const { return FormatRFC3339(preparedAt_.Add(ttl_)); }

CloseResponse CloseController::prepared() const {
  return {.status = "prepared",
          .stage = std::string(kStagePrepared),
          .nonce = nonce_,
          .prepare_expires_at = expiresAt(),
          .message = "commit with: vexil-rescue-close commit <nonce>"};
}

CloseOutcome CloseController::prepare() {
  std::lock_guard lock(mu_);
  if (stage_ == kStageCommitted) {
    return reply({.status = "committed", .stage = stage_, .message = "cleanup already committed"}, 0);
  }
  if (stage_ == kStagePrepared && !expired()) return reply(prepared(), 0);
  auto nonce = newNonce_();
  if (!nonce) return reply({.status = "error", .stage = stage_, .error = "nonce_unavailable"}, 6);
  stage_ = kStagePrepared;
  nonce_ = std::move(*nonce);
  preparedAt_ = now_();
  if (persist_ && persist_(kStagePrepared)) {
    stage_ = kStageOpen;
    nonce_.clear();
    preparedAt_ = Time();
    return reply({.status = "error", .stage = stage_, .error = "persist_prepared_failed"}, 7);
  }
  return reply(prepared(), 0);
}

CloseOutcome CloseController::commit(const ConnectionContext& cc, std::string_view nonce) {
  {
    std::lock_guard lock(mu_);
    if (stage_ == kStageCommitted) {
      if (cleanupErr_) {
        return reply({.status = "error", .stage = stage_, .message = "cleanup already committed",
                      .error = cleanupErr_.Message()},
                     7);
      }
      return reply({.status = "committed", .stage = stage_, .message = "cleanup already committed"}, 0, true);
    }
    if (stage_ == kStageOpen) return reply({.status = "error", .stage = stage_, .error = "not_prepared"}, 3);
    if (expired()) {
      stage_ = kStageOpen;
      nonce_.clear();
      if (persist_ && persist_(kStageOpen)) {
        return reply({.status = "error", .stage = stage_, .error = "persist_open_failed"}, 7);
      }
      return reply({.status = "error", .stage = stage_, .error = "prepare_expired"}, 5);
    }
    if (nonce != nonce_) return reply({.status = "error", .stage = stage_, .error = "nonce_mismatch"}, 4);
    std::string saved = std::move(nonce_);
    stage_ = kStageCommitted;
    nonce_.clear();
    if (persist_ && persist_(kStageCommitted)) {
      stage_ = kStagePrepared;
      nonce_ = std::move(saved);
      return reply({.status = "error", .stage = stage_, .error = "persist_committed_failed"}, 7);
    }
  }
  // The clean-up runs without the lock: status and prepare are answered meanwhile.
  Error err = cleanup_ ? cleanup_(cc, "close_committed") : Error();
  {
    std::lock_guard lock(mu_);
    cleanupErr_ = err;
  }
  if (err) return reply({.status = "error", .stage = std::string(kStageCommitted), .error = err.Message()}, 7);
  return reply({.status = "committed",
                .stage = std::string(kStageCommitted),
                .message = "cleanup commit accepted; host shutdown is in progress"},
               0, true);
}

CloseOutcome CloseController::status() {
  std::lock_guard lock(mu_);
  CloseResponse r{.status = "ok", .stage = stage_};
  if (stage_ == kStagePrepared) r.prepare_expires_at = expiresAt();
  return reply(r, 0);
}

}  // namespace vexil::transport
