#pragma once
// Windows' Authenticode query, asked through PowerShell: the signature status and signer subject
// of one file. The Windows verifier is this query; it lives in portable code so that the Linux
// tests drive it with a stand-in "powershell.exe" on PATH.
//
//   Result<std::string> signer = QueryAuthenticode(path);   // blocks up to 45 s
//
// The script, passed with -EncodedCommand (UTF-16LE in standard base64), is
//
//   $s=Get-AuthenticodeSignature -LiteralPath '<path>'; [pscustomobject]@{Status=[string]$s.Status;
//   Subject=[string]$s.SignerCertificate.Subject}|ConvertTo-Json -Compress
//
// on one line, the path inside a single-quoted PowerShell literal with each of its single quotes
// doubled (the only character such a literal escapes). PowerShell reads the typographic single
// quotes U+2018, U+2019, U+201A and U+201B as quotes too, so they are doubled as well; otherwise
// a path holding one would end the literal early. The program is "powershell.exe" looked up on
// PATH, started with "-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass
// -EncodedCommand <script>", standard input on the null device, no console window.
//
// Errors, in the order they are decided:
// - PowerShell cannot start: "start powershell.exe: <system text>";
// - it runs past the time-out: it is killed (with everything in its job / process group) and the
//   result is "powershell.exe did not finish within <n>s: context deadline exceeded"
//   (ErrDeadlineExceeded);
// - it exits with another status than 0: "exit status <n>";
// - its standard output is not exactly one JSON object (white space around it aside), or is
//   over 64 KiB: "decode Authenticode result: <cause>";
// - the status is not "Valid", or the subject is empty: "Authenticode status is <status>".
// Standard error is read and dropped. Member names are matched without regard to letter case;
// other members are ignored.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/signature_verifier.hpp"

namespace vexil::platform {

// The bound on the query's standard output; one status and one subject fit many times over.
inline constexpr std::size_t kAuthenticodeOutputLimit = 64 * 1024;

Result<std::string> QueryAuthenticode(const std::string& path,
                                      std::chrono::milliseconds timeout = kSignatureCheckTimeout);

// The pieces, shared with tests.
std::string authenticodeScript(std::string_view path);
std::vector<std::string> authenticodeArguments(std::string_view path);
// Reads the query's standard output: the signer subject, or the decoding or status error.
Result<std::string> decodeAuthenticodeResult(std::string_view output);

}  // namespace vexil::platform
