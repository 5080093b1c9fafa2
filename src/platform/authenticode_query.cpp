#include "platform/authenticode_query.hpp"

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/utf16.hpp"
#include "platform/command_process.hpp"

namespace vexil::platform {
namespace {

constexpr std::string_view kProgram = "powershell.exe";

// The query's answer; PowerShell writes both members as strings.
struct AuthenticodeResult {
  std::string Status;
  std::string Subject;
};

}  // namespace
}  // namespace vexil::platform

template <>
inline constexpr auto vexil::json::kFields<vexil::platform::AuthenticodeResult> =
    vexil::json::Fields(vexil::json::Field("Status", &vexil::platform::AuthenticodeResult::Status),
                        vexil::json::Field("Subject", &vexil::platform::AuthenticodeResult::Subject));

namespace vexil::platform {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// True for the characters PowerShell's tokenizer takes as a single quote: the ASCII apostrophe
// and the typographic quotes U+2018..U+201B (E2 80 98..9B in UTF-8).
std::size_t singleQuoteAt(std::string_view text, std::size_t i) {
  if (text[i] == '\'') return 1;
  if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
      static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto third = static_cast<unsigned char>(text[i + 2]);
    if (third >= 0x98 && third <= 0x9B) return 3;
  }
  return 0;
}

// What one output pipe delivered: up to the limit, and whether more came.
struct Collected {
  std::string text;
  bool overflow = false;
};

asio::awaitable<Collected> collect(CommandProcess& proc, bool errStream, std::size_t limit) {
  Collected out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    // (Not a conditional expression around co_await: g++ 12 miscompiles that.)
    Result<std::size_t> n = std::size_t{0};
    if (errStream) {
      n = co_await proc.ReadStderr(buf);
    } else {
      n = co_await proc.ReadStdout(buf);
    }
    if (!n) co_return out;
    const std::size_t room = limit - out.text.size();
    const std::size_t take = std::min(room, *n);
    out.text.append(reinterpret_cast<const char*>(buf.data()), take);
    if (take < *n) out.overflow = true;
  }
}

struct QueryOutcome {
  Error failure;  // start, time-out or exit status
  Collected output;
};

asio::awaitable<QueryOutcome> runQuery(std::string path, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  CommandOptions options;
  options.program = std::string(kProgram);
  options.args = authenticodeArguments(path);
  auto started = CommandProcess::Start(ex, options);
  if (!started) co_return QueryOutcome{started.error(), {}};
  std::shared_ptr<CommandProcess> proc = std::move(*started);

  // At the time-out the process (its job, its group) is killed; its pipes then end and the
  // waits below finish on their own, so nothing here relies on cancelling a read.
  struct Watch {
    asio::steady_timer timer;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>(Watch{asio::steady_timer(ex, timeout)});
  watch->timer.async_wait([watch, proc](boost::system::error_code ec) {
    if (ec) return;
    watch->fired = true;
    proc->Kill();
  });
  auto [out, err, code] =
      co_await (collect(*proc, false, kAuthenticodeOutputLimit) && collect(*proc, true, 0) && proc->Wait());
  watch->timer.cancel();
  (void)err;
  if (watch->fired) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    co_return QueryOutcome{Errorf("%s did not finish within %ds: %w", kProgram, seconds, ErrDeadlineExceeded), {}};
  }
  if (!code) co_return QueryOutcome{code.error(), {}};
  if (*code != 0) co_return QueryOutcome{Errorf("exit status %d", *code), {}};
  co_return QueryOutcome{Error(), std::move(out)};
}

}  // namespace

std::string authenticodeScript(std::string_view path) {
  std::string script = "$s=Get-AuthenticodeSignature -LiteralPath '";
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t quote = singleQuoteAt(path, i);
    if (quote == 0) {
      script.push_back(path[i++]);
      continue;
    }
    // Doubled with itself: inside the literal a quote followed by a quote reads as the second.
    const std::string_view q = path.substr(i, quote);
    script.append(q).append(q);
    i += quote;
  }
  script +=
      "'; [pscustomobject]@{Status=[string]$s.Status;Subject=[string]$s.SignerCertificate.Subject}|"
      "ConvertTo-Json -Compress";
  return script;
}

std::vector<std::string> authenticodeArguments(std::string_view path) {
  return {"-NoLogo",         "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
          encoding::Base64Std(encoding::Utf16LE(authenticodeScript(path)))};
}

Result<std::string> decodeAuthenticodeResult(std::string_view output) {
  AuthenticodeResult result;
  if (Error err = json::Decode(output, result)) return Errorf("decode Authenticode result: %w", err);
  return signerFromStatus(result.Status, std::move(result.Subject));
}

Result<std::string> QueryAuthenticode(const std::string& path, std::chrono::milliseconds timeout) {
  // A loop of its own: the query blocks its caller's thread and never touches the caller's loop.
  asio::io_context io;
  std::optional<QueryOutcome> outcome;
  asio::co_spawn(io, runQuery(path, timeout), [&](std::exception_ptr failed, QueryOutcome result) {
    if (failed) {
      outcome = QueryOutcome{Error::New("Authenticode query failed unexpectedly"), {}};
    } else {
      outcome = std::move(result);
    }
  });
  io.run();
  if (!outcome) return Error::New("Authenticode query failed unexpectedly");
  if (outcome->failure) return outcome->failure;
  if (outcome->output.overflow) {
    return Errorf("decode Authenticode result: %w",
                  Errorf("output is larger than %d bytes", kAuthenticodeOutputLimit));
  }
  return decodeAuthenticodeResult(outcome->output.text);
}

}  // namespace vexil::platform
