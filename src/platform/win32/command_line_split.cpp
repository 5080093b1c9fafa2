#include "platform/command_line_split.hpp"

#include "platform/win32/text.hpp"
// After windows.h (through text.hpp), which it needs.
#include <shellapi.h>

namespace vexil::platform {

Result<std::vector<std::string>> SplitServiceCommandLine(std::string_view commandLine) {
  // CommandLineToArgvW reads an empty line as the running program's name.
  if (commandLine.empty()) return std::vector<std::string>{};
  auto wide = win32::Utf8ToWide(commandLine);
  if (!wide) return Errorf("split service command line: %w", wide.error());
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(wide->c_str(), &count);
  if (argv == nullptr) return Errorf("split service command line: %w", win32::LastError());
  std::vector<std::string> words;
  for (int i = 0; i < count; ++i) words.push_back(win32::WideToUtf8(argv[i]));
  ::LocalFree(argv);
  return words;
}

}  // namespace vexil::platform
