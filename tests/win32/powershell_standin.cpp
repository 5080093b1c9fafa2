// Stands in for powershell.exe where Wine has none: the Wine Rescue session test puts it where
// the command runner looks for PowerShell. It takes the runner's arguments
// (... -EncodedCommand <base64 of UTF-16LE>), decodes the command and answers:
//
//   standard output  "powershell stand-in ran: <command>" and a line feed
//   standard error   "stand-in stderr" and a line feed
//   exit status      N when the command ends in "exit N", else 0
//
// Arguments it does not know, or a command that does not decode, end it with status 64.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "platform/win32/text.hpp"
#include "platform/win32/windows.hpp"

#include <shellapi.h>

namespace {

constexpr int kUsage = 64;

int exitStatusOf(std::string_view command) {
  const std::size_t at = command.rfind("exit ");
  if (at == std::string_view::npos) return 0;
  const std::string_view digits = command.substr(at + 5);
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return std::atoi(std::string(digits).c_str());
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return kUsage;
  std::string encoded;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring_view(argv[i]) == L"-EncodedCommand") encoded = vexil::platform::win32::WideToUtf8(argv[i + 1]);
  }
  ::LocalFree(argv);
  vexil::Result<vexil::Bytes> raw = vexil::encoding::DecodeBase64Std(encoded);
  if (encoded.empty() || !raw || raw->size() % 2 != 0) {
    std::fprintf(stderr, "powershell stand-in: no -EncodedCommand it can decode\n");
    return kUsage;
  }
  std::wstring units;
  for (std::size_t i = 0; i < raw->size(); i += 2) {
    units.push_back(static_cast<wchar_t>((*raw)[i] | ((*raw)[i + 1] << 8)));
  }
  const std::string command = vexil::platform::win32::WideToUtf8(units);
  std::printf("powershell stand-in ran: %s\n", command.c_str());
  std::fprintf(stderr, "stand-in stderr\n");
  std::fflush(stdout);
  return exitStatusOf(command);
}
