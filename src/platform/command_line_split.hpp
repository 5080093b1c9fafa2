#pragma once
// A registered service's command line split into its words the way the service manager splits
// it before starting the program, so that a caller can check exactly what would run.
//
//   auto words = platform::SplitServiceCommandLine(config.commandLine);
//   if (words && words->size() == 2 && (*words)[1] == "service") ...
//
// Windows: CommandLineToArgvW (an empty line gives no words, not the running program's name).
// Linux: the quoting of a systemd unit's ExecStart (splitUnitCommandLine). Failures (a line the
// manager would refuse) read "split service command line: <reason>".
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vexil::platform {

Result<std::vector<std::string>> SplitServiceCommandLine(std::string_view commandLine);

// systemd's splitting of an ExecStart value: words are separated by blanks (space, tab, new
// line); a word that begins with a double or single quotation mark runs to the matching mark,
// which must be followed by a blank or the end; C escapes (\a \b \f \n \r \t \v \\ \" \' \s,
// \xHH, \NNN in octal) are read in and out of quotes; "%%" stands for "%" and "$$" for "$". A
// missing closing mark, a trailing backslash or an unknown escape is an error. Portable, so that
// both systems test it.
Result<std::vector<std::string>> splitUnitCommandLine(std::string_view line);

}  // namespace vexil::platform
