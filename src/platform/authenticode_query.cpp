#include "platform/authenticode_query.hpp"

#include <memory>
#include <optional>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/utf16.hpp"
#include "platform/command_run.hpp"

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
  CommandOptions options{.program = std::string(kProgram), .args = authenticodeArguments(path)};
  Result<CommandOutput> ran = RunCommand(options, timeout, kAuthenticodeOutputLimit);
  if (!ran) return ran.error();
  if (ran->exitCode != 0) return Errorf("exit status %d", ran->exitCode);
  if (ran->outTruncated) {
    return Errorf("decode Authenticode result: %w",
                  Errorf("output is larger than %d bytes", kAuthenticodeOutputLimit));
  }
  return decodeAuthenticodeResult(ran->out);
}

}  // namespace vexil::platform
